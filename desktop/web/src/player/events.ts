// The player's window-level events: the transcript view asks it to seek or to
// play/pause, and it tells the view where playback is. They never leave the window.
export const PLAYER_SEEK = "nembrosa:player-seek";
export const PLAYER_TIME = "nembrosa:player-time";
export const PLAYER_TOGGLE = "nembrosa:player-toggle";

export interface PlayerSeekDetail {
  seconds: number;
}

export interface PlayerTimeDetail {
  seconds: number;
  playing: boolean;
}

export function requestPlayerSeek(seconds: number, target: Window = window): void {
  target.dispatchEvent(new CustomEvent<PlayerSeekDetail>(PLAYER_SEEK, { detail: { seconds } }));
}

export function requestPlayerToggle(target: Window = window): void {
  target.dispatchEvent(new CustomEvent(PLAYER_TOGGLE));
}

export function reportPlayerTime(seconds: number, playing: boolean, target: Window = window): void {
  target.dispatchEvent(new CustomEvent<PlayerTimeDetail>(PLAYER_TIME, { detail: { seconds, playing } }));
}
