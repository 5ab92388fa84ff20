// Global dictation in the main window: mounted for the window's whole life, it
// keeps the shortcut registered after the settings and runs each dictation.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { hasPageApi, listen } from "../shell";
import { useConfigBridge } from "../settings/provider";
import { useSetting, type Setter } from "../settings/use-setting";
import { defaultCleanUp } from "./clean-up";
import { DictationController, type ActivationMode, type DictationServices, type OutputMode, type RegistrationResult } from "./controller";
import { shellDictationServices } from "./services";

export interface DictationValue {
  hotkeyEnabled: boolean;
  setHotkeyEnabled: Setter<boolean>;
  hotkeyShortcut: string;
  setHotkeyShortcut: Setter<string>;
  hotkeyShortcutRegistered: boolean;
  hotkeyShortcutError: string | null;
  setHotkeyCapturing(capturing: boolean): void;
  hotkeyOutputMode: OutputMode;
  setHotkeyOutputMode: Setter<OutputMode>;
  hotkeyActivationMode: ActivationMode;
  setHotkeyActivationMode: Setter<ActivationMode>;
  hotkeyNormalizeOutput: boolean;
  setHotkeyNormalizeOutput: Setter<boolean>;
  isDictationRecording: boolean;
}

const DictationContext = createContext<DictationValue | null>(null);

// For the settings section, which also opens without the provider (in its own tests).
export function useOptionalDictation(): DictationValue | null {
  return useContext(DictationContext);
}

export function DictationProvider({
  children,
  cleanUp = defaultCleanUp,
  services,
}: {
  children: ReactNode;
  cleanUp?: (text: string) => Promise<string>;
  // The tests hand in their own; the program's are built from the shell.
  services?: (setRecording: (recording: boolean) => void) => DictationServices;
}) {
  const bridge = useConfigBridge();
  const [enabled, setEnabled] = useSetting("dictation.enabled", undefined, bridge);
  const [shortcut, setShortcut] = useSetting("dictation.shortcut", undefined, bridge);
  const [outputMode, setOutputMode] = useSetting("dictation.outputMode", undefined, bridge);
  const [activationMode, setActivationMode] = useSetting("dictation.activationMode", undefined, bridge);
  const [normalize, setNormalize] = useSetting("dictation.normalizeOutput", undefined, bridge);
  const [capturing, setCapturing] = useState(false);
  const [recording, setRecording] = useState(false);
  const [result, setResult] = useState<RegistrationResult | null>(null);
  const live = hasPageApi() || services !== undefined;

  const latestCleanUp = useRef(cleanUp);
  latestCleanUp.current = cleanUp;
  const controller = useRef<DictationController | null>(null);
  useEffect(() => {
    if (!live) return;
    const s = services ? services(setRecording) : shellDictationServices(bridge, (t) => latestCleanUp.current(t), setRecording);
    const c = new DictationController(s);
    controller.current = c;
    const offResult = c.onRegistration(setResult);
    return () => {
      offResult();
      controller.current = null;
      void c.dispose();
    };
    // The services are fixed for the provider's life.
  }, [bridge, live]);

  useEffect(() => {
    void controller.current?.configure({ enabled, shortcut, activationMode, capturing });
  }, [enabled, shortcut, activationMode, capturing, bridge, live]);

  useEffect(() => {
    if (!hasPageApi() || services !== undefined) return;
    let on = true;
    const stops: (() => void)[] = [];
    const listening = [
      listen("record_finish", (p) => void controller.current?.onRecordFinish(p)),
      listen("record_error", (p) => controller.current?.onRecordError(p)),
    ];
    for (const p of listening)
      p.then(
        (off) => (on ? stops.push(off) : off()),
        (e: unknown) => console.error("failed to listen for the dictation's recording:", e),
      );
    return () => {
      on = false;
      stops.forEach((off) => off());
    };
  }, [services]);

  const current = result !== null && result.shortcut === shortcut && enabled && !capturing ? result : null;
  const value = useMemo<DictationValue>(
    () => ({
      hotkeyEnabled: enabled,
      setHotkeyEnabled: setEnabled,
      hotkeyShortcut: shortcut,
      setHotkeyShortcut: setShortcut,
      hotkeyShortcutRegistered: current !== null && current.error === null,
      hotkeyShortcutError: current?.error ?? null,
      setHotkeyCapturing: setCapturing,
      hotkeyOutputMode: outputMode,
      setHotkeyOutputMode: setOutputMode,
      hotkeyActivationMode: activationMode,
      setHotkeyActivationMode: setActivationMode,
      hotkeyNormalizeOutput: normalize,
      setHotkeyNormalizeOutput: setNormalize,
      isDictationRecording: recording,
    }),
    [enabled, setEnabled, shortcut, setShortcut, current, outputMode, setOutputMode, activationMode, setActivationMode, normalize, setNormalize, recording],
  );
  return <DictationContext.Provider value={value}>{children}</DictationContext.Provider>;
}
