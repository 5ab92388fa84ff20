// While "general.preventSleep" is on, the main window holds the "background"
// keep-awake tag (idle only); it is released when the setting goes off or the page ends.
import { useEffect } from "react";
import { invoke } from "../shell";
import { configBridge, type ConfigBridge } from "./bridge";
import { useSetting } from "./use-setting";

const TAG = "background";

export function usePreventSleep(bridge: ConfigBridge = configBridge): void {
  const [on] = useSetting("general.preventSleep", undefined, bridge);
  useEffect(() => {
    if (on !== true) return;
    invoke("keepawake_start", { tag: TAG, flags: { display: false, idle: true } }).catch((e: unknown) => console.error("Keep awake failed: ", e));
    return () => {
      invoke("keepawake_stop", { tag: TAG }).catch((e: unknown) => console.error("Keep awake failed: ", e));
    };
  }, [on]);
}
