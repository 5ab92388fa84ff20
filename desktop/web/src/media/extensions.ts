// The media files the program accepts: intake, file picker, job and export
// names. The list is a data file because the backend's error-text sanitizer
// builds from the same one.
import lists from "./extensions.json";

export const VIDEO_EXTENSIONS: readonly string[] = lists.video;
export const AUDIO_EXTENSIONS: readonly string[] = lists.audio;
export const MEDIA_EXTENSIONS: readonly string[] = [...VIDEO_EXTENSIONS, ...AUDIO_EXTENSIONS];

// The lower-cased extension of a file name when it is a media one ("clip.MP4" -> "mp4").
export function mediaExtension(name: string): string | undefined {
  const dot = name.lastIndexOf(".");
  if (dot < 1) return undefined;
  const ext = name.slice(dot + 1).toLowerCase();
  return MEDIA_EXTENSIONS.includes(ext) ? ext : undefined;
}
