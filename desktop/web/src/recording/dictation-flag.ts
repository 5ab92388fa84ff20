// Set while a dictation records and until its end is handled: the home leaves
// the recording's end events to it, and the recording shortcut stands aside.
import { useSyncExternalStore } from "react";

let active = false;
const subscribers = new Set<() => void>();

export const dictationFlag = {
  get: (): boolean => active,
  set(value: boolean): void {
    if (active === value) return;
    active = value;
    for (const fn of Array.from(subscribers)) fn();
  },
  subscribe(fn: () => void): () => void {
    subscribers.add(fn);
    return () => subscribers.delete(fn);
  },
};

export function useDictationRecording(): boolean {
  return useSyncExternalStore(dictationFlag.subscribe, dictationFlag.get);
}
