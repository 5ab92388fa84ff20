// The media files the interface accepts: intake, file picker, job and export names.
export const VIDEO_EXTENSIONS = ["mp4", "mkv", "avi", "mov", "wmv", "webm", "mxf"] as const;
export const AUDIO_EXTENSIONS = ["mp3", "wav", "aac", "flac", "oga", "ogg", "opus", "m4a", "m4b", "wma"] as const;
export const MEDIA_EXTENSIONS: readonly string[] = [...VIDEO_EXTENSIONS, ...AUDIO_EXTENSIONS];

// The lower-cased extension of a file name when it is a media one ("clip.MP4" -> "mp4").
export function mediaExtension(name: string): string | undefined {
  const dot = name.lastIndexOf(".");
  if (dot < 1) return undefined;
  const ext = name.slice(dot + 1).toLowerCase();
  return MEDIA_EXTENSIONS.includes(ext) ? ext : undefined;
}
