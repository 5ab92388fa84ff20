import { useCallback, useRef, useSyncExternalStore } from "react";
import { configBridge, type ConfigBridge } from "./bridge";
import { settingDefault, type SettingKey, type SettingTypes } from "./keys";

export type Setter<T> = (value: T | ((current: T) => T)) => void;

// A view's binding to one key: redrawn on every change of that key. The default
// given on the first use holds for the view's whole life.
export function useSetting<K extends SettingKey>(
  key: K,
  fallback?: SettingTypes[K],
  bridge: ConfigBridge = configBridge,
): [SettingTypes[K], Setter<SettingTypes[K]>] {
  const initialDefault = useRef<{ v: SettingTypes[K] } | null>(null);
  initialDefault.current ??= { v: fallback !== undefined ? fallback : settingDefault(key) };
  const def = initialDefault.current.v;
  const subscribe = useCallback((cb: () => void) => bridge.subscribe(key, cb), [bridge, key]);
  // The mirror hands out the same object until the key changes, so this snapshot is stable.
  const value = useSyncExternalStore(subscribe, () => bridge.get(key, def));
  const set = useCallback<Setter<SettingTypes[K]>>(
    (next) => {
      const current = bridge.get(key, def);
      bridge.set(key, typeof next === "function" ? (next as (c: SettingTypes[K]) => SettingTypes[K])(current) : next);
    },
    [bridge, key, def],
  );
  return [value, set];
}
