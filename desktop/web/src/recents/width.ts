// The sidebar's stored width and the limits a drag keeps to.
export const WIDTH_KEY = "nembrosa_sidebar_width";
export const DEFAULT_WIDTH = 256;
export const MIN_WIDTH = 248;
export const MAX_WIDTH = 380;
// A pointer this close to the window's start edge folds the sidebar away.
export const COLLAPSE_EDGE = 56;

export function clampWidth(width: number): number {
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, width));
}

export function readWidth(): number {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(WIDTH_KEY);
  } catch {
    return DEFAULT_WIDTH;
  }
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  return Number.isFinite(n) && n > 0 ? clampWidth(n) : DEFAULT_WIDTH;
}

export function storeWidth(width: number): void {
  try {
    localStorage.setItem(WIDTH_KEY, String(width));
  } catch {
    // The width still holds for this page.
  }
}
