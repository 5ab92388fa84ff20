// Which audio device a stored choice means, and the notice for a device that
// is not there.
import { catalogueText } from "../i18n/catalogue";
import type { AudioDevice } from "../shell";
import { toast } from "../views/toast";

export interface ResolvedDevice {
  device: AudioDevice | null;
  // The stored id named a device that is not listed; `device` is then the default.
  missing: boolean;
}

// null (never chosen) and ids of only digits mean the default of that
// direction, "" means none, any other id that device or, when it is gone, the default.
export function resolveDevice(devices: readonly AudioDevice[], storedId: string | null, input: boolean): ResolvedDevice {
  const ofDirection = devices.filter((d) => d.isInput === input);
  const fallback = ofDirection.find((d) => d.isDefault) ?? null;
  if (storedId === "") return { device: null, missing: false };
  if (storedId === null || /^\d+$/.test(storedId)) return { device: fallback, missing: false };
  const chosen = ofDirection.find((d) => d.id === storedId);
  return chosen ? { device: chosen, missing: false } : { device: fallback, missing: true };
}

export const DEVICE_WARNING_MS = 10_000;

// Keys already warned about since the page loaded.
const warnedKeys = new Set<string>();

// A key warns once per page; without a key the warning is always shown.
export function deviceWarning(name: string, fallback: string | null, key?: string): void {
  if (key !== undefined) {
    if (warnedKeys.has(key)) return;
    warnedKeys.add(key);
  }
  toast.warning(catalogueText("recordingDeviceMissingTitle"), {
    description: fallback ? catalogueText("recordingDeviceMissing", { name, fallback }) : name,
    duration: DEVICE_WARNING_MS,
  });
}

// For tests: a fresh page warns again.
export function resetDeviceWarningsForTests(): void {
  warnedKeys.clear();
}
