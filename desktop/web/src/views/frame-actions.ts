// What any view may ask of the main window's frame, as window events the frame
// listens for. No imports: the frame and the views inside it both depend on this.

export const OPEN_SETTINGS = "nembrosa:open-settings";
export const TOGGLE_SIDEBAR = "nembrosa:toggle-sidebar";

export function openSettings(scrollTo: string): void {
  window.dispatchEvent(new CustomEvent(OPEN_SETTINGS, { detail: { scrollTo } }));
}
