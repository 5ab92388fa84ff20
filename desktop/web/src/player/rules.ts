// The player bar's small rules: speeds, the clock, seek targets and the names
// of the media file's folder and extension.
export const PLAYBACK_RATES = [1, 1.5, 2] as const;
export type PlaybackRate = (typeof PLAYBACK_RATES)[number];

export function isPlaybackRate(value: unknown): value is PlaybackRate {
  return PLAYBACK_RATES.includes(value as PlaybackRate);
}

export function nextPlaybackRate(rate: PlaybackRate): PlaybackRate {
  return PLAYBACK_RATES[(PLAYBACK_RATES.indexOf(rate) + 1) % PLAYBACK_RATES.length] ?? 1;
}

// Whole minutes, ":" and two-digit seconds; "--:--" while unknown.
export function formatClock(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds)) return "--:--";
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// A known duration bounds the target both ways; before the metadata only 0 does.
export function clampSeek(target: number, duration: number | null): number {
  const low = Math.max(0, target);
  return duration === null ? low : Math.min(low, duration);
}

// The duration as the media reports it, or null while none is usable.
export function knownDuration(value: number): number | null {
  return Number.isFinite(value) && value > 0 ? value : null;
}

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
}

// What "Show in folder" opens: the folder part, the path itself without one,
// and the root for a file right in it.
export function folderOf(path: string): string {
  const at = lastSeparator(path);
  if (at < 0) return path;
  return at === 0 ? path.slice(0, 1) : path.slice(0, at);
}

// A path in two parts for showing: the folder with its last separator, and the file's name.
export function pathFolderPart(path: string): string {
  return path.slice(0, lastSeparator(path) + 1);
}
export function pathNamePart(path: string): string {
  return path.slice(lastSeparator(path) + 1);
}

// The extension of the file's name; none for ".bashrc", "a." or "notes".
export function extensionOf(path: string): string | null {
  const name = path.slice(lastSeparator(path) + 1);
  const dot = name.lastIndexOf(".");
  if (dot < 1 || dot === name.length - 1) return null;
  return name.slice(dot + 1);
}
