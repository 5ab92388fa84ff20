// The level meter's motion: levels arrive about every 100 ms, the meter is
// redrawn every 60 ms and eases towards the last level.
export const LEVEL_TICK_MS = 60;
// No level for this long: the target decays, so a stalled stream falls silent.
const STALE_MS = 160;
const STALE_DECAY = 0.6;
const RISE = 0.7;
const FALL = 0.3;
const SNAP = 0.004;
// Quieter than this is not sound.
const SOUND_THRESHOLD = 0.03;
const DIM_AFTER_MS = 1000;

export const BAR_WEIGHTS = [0.5, 0.78, 1, 0.78, 0.5] as const;
const BAR_MIN_PX = 6;
const BAR_RANGE_PX = 14;

export class LevelSmoother {
  target = 0;
  shown = 0;
  dimmed = false;
  private lastLevelAt: number;
  private lastSoundAt: number;

  constructor(now: number) {
    this.lastLevelAt = now;
    this.lastSoundAt = now;
  }

  level(value: unknown, now: number): void {
    const v = typeof value === "number" && Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
    this.target = v;
    this.lastLevelAt = now;
    if (v > SOUND_THRESHOLD) this.lastSoundAt = now;
  }

  tick(now: number): void {
    if (now - this.lastLevelAt > STALE_MS) this.target *= STALE_DECAY;
    const gap = this.target - this.shown;
    if (Math.abs(gap) < SNAP) this.shown = this.target;
    else this.shown += gap * (gap > 0 ? RISE : FALL);
    this.dimmed = now - this.lastSoundAt > DIM_AFTER_MS;
  }

  // Bar heights in pixels, left to right.
  bars(): number[] {
    return BAR_WEIGHTS.map((w) => (this.dimmed ? BAR_MIN_PX : BAR_MIN_PX + this.shown * w * BAR_RANGE_PX));
  }
}
