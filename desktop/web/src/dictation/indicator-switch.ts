// The indicator's own switch, kept by the backend: shown on until it answers,
// changed at once on a click and put back when the backend refuses.
import { useCallback, useEffect, useRef, useState } from "react";
import { hasPageApi, invoke } from "../shell";

export function useDictationIndicatorSwitch(): { enabled: boolean; set(on: boolean): void } {
  const [enabled, setEnabled] = useState(true);
  const touched = useRef(false);
  useEffect(() => {
    if (!hasPageApi()) return;
    let live = true;
    invoke("get_dictation_indicator_enabled").then(
      (on) => {
        if (live && !touched.current) setEnabled(on !== false);
      },
      (e: unknown) => console.error("Could not read the dictation indicator switch:", e),
    );
    return () => {
      live = false;
    };
  }, []);
  const set = useCallback((on: boolean) => {
    touched.current = true;
    setEnabled(on);
    invoke("set_dictation_indicator_enabled", { enabled: on }).catch((e: unknown) => {
      console.error("Could not change the dictation indicator switch:", e);
      setEnabled(!on);
    });
  }, []);
  return { enabled, set };
}
