// The global recording shortcut, and the meeting prompt's Record button, which
// asks this window over an event: both start a recording outside the home's
// Record panel and stop whatever recording runs.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { catalogueText } from "../i18n/catalogue";
import { emit, globalShortcut, hasPageApi, invoke, listen, type AudioDevice, type ShortcutEvent } from "../shell";
import { useConfigBridge } from "../settings/provider";
import { useSetting } from "../settings/use-setting";
import { errorText } from "../shared/values";
import { toast } from "../views/toast";
import { deviceWarning, resolveDevice } from "./devices";
import { dictationFlag, useDictationRecording } from "./dictation-flag";

export interface RecordingShortcutValue {
  recordingShortcutEnabled: boolean;
  setRecordingShortcutEnabled(enabled: boolean): void;
  recordingShortcut: string;
  setRecordingShortcut(shortcut: string): void;
  // The shortcut recorder captures keys: the registered shortcut stands aside meanwhile.
  setRecordingShortcutCapturing(capturing: boolean): void;
  // The home's own recording runs: a press stops it, and nothing else starts.
  setNormalRecordingActive(active: boolean): void;
  isShortcutRecording: boolean;
}

const RecordingShortcutContext = createContext<RecordingShortcutValue | null>(null);

export function useRecordingShortcut(): RecordingShortcutValue {
  const value = useContext(RecordingShortcutContext);
  if (!value) throw new Error("useRecordingShortcut must be used inside <RecordingShortcutProvider>");
  return value;
}

// For the home, which also runs without the provider (in its own tests).
export function useOptionalRecordingShortcut(): RecordingShortcutValue | null {
  return useContext(RecordingShortcutContext);
}

export interface StartOptions {
  microphone: boolean;
  systemAudio: boolean;
}

export function RecordingShortcutProvider({ children }: { children: ReactNode }) {
  const bridge = useConfigBridge();
  const [enabled, setEnabled] = useSetting("recording.shortcutEnabled", undefined, bridge);
  const [shortcut, setShortcut] = useSetting("recording.shortcut", undefined, bridge);
  const [capturing, setCapturing] = useState(false);
  const [isShortcutRecording, setIsShortcutRecording] = useState(false);
  const dictation = useDictationRecording();
  // Guards, not state: repeated presses and prompt requests read them at once.
  const marks = useRef({ starting: false, running: false, stopping: false, armed: true, normal: false });

  const start = useCallback(
    async ({ microphone, systemAudio }: StartOptions): Promise<boolean> => {
      const m = marks.current;
      if (m.starting || m.running || m.stopping || m.normal) return false;
      if (dictationFlag.get()) {
        toast.error(catalogueText("recordingAlreadyInProgress"));
        return false;
      }
      m.starting = true;
      try {
        const devices = await invoke("get_audio_devices");
        const storedId = bridge.get<string | null>("recording.inputDeviceId", null);
        const mic = microphone ? resolveDevice(devices, storedId, true) : null;
        const output = systemAudio ? (devices.find((d) => !d.isInput && d.isDefault) ?? null) : null;
        if (mic && !mic.device) throw new Error(catalogueText("noDefaultMicrophone"));
        if (systemAudio && !output) throw new Error(catalogueText("systemAudioPermissionInfo"));
        if (!mic && !output) throw new Error(catalogueText("noDefaultMicrophone"));
        const chosen = [mic?.device, output].filter((d): d is AudioDevice => !!d);
        const reply = await invoke("start_record", { devices: chosen, recordingName: null });
        if (mic?.missing && mic.device) {
          const name = bridge.get<string | null>("recording.inputDeviceName", null) ?? storedId ?? "";
          deviceWarning(name, mic.device.name);
        }
        for (const f of reply.deviceFallbacks) deviceWarning(f.requested, f.used);
        m.running = true;
        setIsShortcutRecording(true);
        return true;
      } catch (e) {
        console.error("Recording shortcut failed to start:", e);
        toast.error(catalogueText("recordingShortcutStartFailed"), errorText(e));
        return false;
      } finally {
        m.starting = false;
      }
    },
    [bridge],
  );

  const stop = useCallback(async () => {
    const m = marks.current;
    if (!(m.running || m.normal) || m.stopping) return;
    m.stopping = true;
    try {
      await emit("stop_record", null);
    } catch (e) {
      console.error("Recording shortcut failed to stop:", e);
      toast.error(catalogueText("recordingShortcutStopFailed"), errorText(e));
      m.stopping = false;
    }
  }, []);

  // A held key repeats nothing: only a release lets the next press count.
  const onKey = useCallback(
    (event: ShortcutEvent) => {
      const m = marks.current;
      if (event.state === "Released") {
        m.armed = true;
        return;
      }
      if (!m.armed) return;
      m.armed = false;
      if (m.running || m.normal) void stop();
      else void start({ microphone: true, systemAudio: false });
    },
    [start, stop],
  );
  const onKeyRef = useRef(onKey);
  onKeyRef.current = onKey;

  // Any recording's end clears the marks.
  useEffect(() => {
    if (!hasPageApi()) return;
    const clear = () => {
      const m = marks.current;
      m.running = false;
      m.stopping = false;
      setIsShortcutRecording(false);
    };
    return subscribe([listen("record_finish", clear), listen("record_error", clear)]);
  }, []);

  // The meeting prompt's Record button.
  useEffect(() => {
    if (!hasPageApi()) return;
    return subscribe([
      listen("meeting-prompt-start-recording", (p) => {
        void start({ microphone: p?.microphone === true, systemAudio: p?.systemAudio === true }).then((started) =>
          emit("meeting-prompt-recording-result", { started }).catch((e: unknown) =>
            console.error("failed to answer the meeting prompt:", e),
          ),
        );
      }),
    ]);
  }, [start]);

  // Registration, one change after the other, so an unregister never overtakes
  // the register it undoes.
  const chain = useRef<Promise<void>>(Promise.resolve());
  const registered = useRef<string | null>(null);
  useEffect(() => {
    if (!hasPageApi()) return;
    let cancelled = false;
    const wanted = enabled && !capturing && !dictation && shortcut !== "" ? shortcut : null;
    chain.current = chain.current.then(async () => {
      const previous = registered.current;
      if (previous !== null) {
        registered.current = null;
        try {
          if (await globalShortcut.isRegistered(previous)) await globalShortcut.unregister(previous);
        } catch (e) {
          console.error(capturing ? "Failed to release recording shortcut for capture:" : "Failed to unregister recording shortcut:", e);
        }
      }
      if (wanted === null || cancelled) return;
      try {
        await globalShortcut.register(wanted, (e) => onKeyRef.current(e));
        marks.current.armed = true;
        if (!cancelled) {
          registered.current = wanted;
          return;
        }
        await globalShortcut.unregister(wanted).catch((e: unknown) => console.error("Failed to unregister recording shortcut:", e));
      } catch (e) {
        console.error("Failed to register recording shortcut:", e);
        toast.error(catalogueText("recordingShortcutRegistrationFailed"), errorText(e));
      }
    });
    return () => {
      cancelled = true;
    };
  }, [enabled, shortcut, capturing, dictation]);

  // The window's page going away takes its shortcut along.
  useEffect(
    () => () => {
      chain.current = chain.current.then(async () => {
        const previous = registered.current;
        registered.current = null;
        if (previous !== null) await globalShortcut.unregister(previous).catch((e: unknown) => console.error("Failed to unregister recording shortcut:", e));
      });
    },
    [],
  );

  const setNormalRecordingActive = useCallback((active: boolean) => {
    marks.current.normal = active;
  }, []);
  const value = useMemo<RecordingShortcutValue>(
    () => ({
      recordingShortcutEnabled: enabled,
      setRecordingShortcutEnabled: setEnabled,
      recordingShortcut: shortcut,
      setRecordingShortcut: setShortcut,
      setRecordingShortcutCapturing: setCapturing,
      setNormalRecordingActive,
      isShortcutRecording,
    }),
    [enabled, setEnabled, shortcut, setShortcut, setNormalRecordingActive, isShortcutRecording],
  );
  return <RecordingShortcutContext.Provider value={value}>{children}</RecordingShortcutContext.Provider>;
}

// Listens while mounted; the returned cleanup stops every listener, also those still being set up.
function subscribe(listening: Promise<() => void>[]): () => void {
  let live = true;
  const stops: (() => void)[] = [];
  for (const p of listening)
    p.then(
      (off) => (live ? stops.push(off) : off()),
      (e: unknown) => console.error("failed to listen:", e),
    );
  return () => {
    live = false;
    stops.forEach((off) => off());
  };
}
