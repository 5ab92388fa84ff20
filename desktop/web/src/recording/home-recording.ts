// The home's recording: the device choice, start and stop from the Record
// panel, and every non-dictation recording's end turned into a saved project.
import { useCallback, useEffect, useRef, useState } from "react";
import { jobDisplayName } from "../export/names";
import { keepAwakeStart, keepAwakeStop } from "../flow/services";
import { catalogueText } from "../i18n/catalogue";
import { notifyTranscriptsChanged, projectStore, type ProjectStore } from "../projects/store";
import type { TranscriptionQueueEngine } from "../queue/run";
import { emit, hasPageApi, invoke, listen, type AudioDevice, type Events } from "../shell";
import type { ConfigBridge } from "../settings/bridge";
import { baseName, errorText } from "../shared/values";
import { toast } from "../views/toast";
import { deviceWarning, resolveDevice } from "./devices";
import { dictationFlag } from "./dictation-flag";
import type { RecordingShortcutValue } from "./shortcut";

export interface RecordingControls {
  devices: AudioDevice[];
  setDevices(devices: AudioDevice[]): void;
  inputDevice: AudioDevice | null;
  outputDevice: AudioDevice | null;
  setInputDevice(device: AudioDevice | null): void;
  setOutputDevice(device: AudioDevice | null): void;
  isRecording: boolean;
  setIsRecording(recording: boolean): void;
  startRecord(): Promise<void>;
  stopRecord(): Promise<void>;
}

interface Options {
  bridge: ConfigBridge;
  panel: string;
  setPanel(panel: "none" | "record"): void;
  engine: TranscriptionQueueEngine;
  openErrorModal(message: string): void;
  shortcut: RecordingShortcutValue | null;
  store?: ProjectStore;
}

// The stored device's name for a warning, else its id.
function storedName(bridge: ConfigBridge, input: boolean, id: string): string {
  return bridge.get<string | null>(input ? "recording.inputDeviceName" : "recording.outputDeviceName", null) ?? id;
}

export function useHomeRecording({ bridge, panel, setPanel, engine, openErrorModal, shortcut, store = projectStore }: Options): {
  recording: RecordingControls;
  recordElapsed: number;
} {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [inputDevice, setInput] = useState<AudioDevice | null>(null);
  const [outputDevice, setOutput] = useState<AudioDevice | null>(null);
  const [isRecording, setIsRecording] = useState(false);
  const latest = useRef({ openErrorModal, setPanel, engine, store });
  latest.current = { openErrorModal, setPanel, engine, store };

  const setNormal = shortcut?.setNormalRecordingActive;
  useEffect(() => setNormal?.(isRecording), [setNormal, isRecording]);

  // The list, each time the Record panel shows.
  useEffect(() => {
    if (panel !== "record" || !hasPageApi()) return;
    let live = true;
    invoke("get_audio_devices").then(
      (list) => {
        if (!live) return;
        const pick = (input: boolean) => {
          const key = input ? "recording.inputDeviceId" : "recording.outputDeviceId";
          const stored = bridge.get<string | null>(key, null);
          const r = resolveDevice(list, stored, input);
          if (r.missing && stored !== null)
            deviceWarning(storedName(bridge, input, stored), r.device?.name ?? null, `${input ? "in" : "out"}:${stored}`);
          return r.device;
        };
        setDevices(list);
        setInput(pick(true));
        setOutput(pick(false));
      },
      (e: unknown) => console.error("failed to list the audio devices:", e),
    );
    return () => {
      live = false;
    };
  }, [panel, bridge]);

  const choose = useCallback(
    (input: boolean, device: AudioDevice | null) => {
      (input ? setInput : setOutput)(device);
      bridge.set(input ? "recording.inputDeviceId" : "recording.outputDeviceId", device ? device.id : "");
      bridge.set(input ? "recording.inputDeviceName" : "recording.outputDeviceName", device ? device.name : null);
    },
    [bridge],
  );
  const setInputDevice = useCallback((d: AudioDevice | null) => choose(true, d), [choose]);
  const setOutputDevice = useCallback((d: AudioDevice | null) => choose(false, d), [choose]);

  const startRecord = useCallback(async () => {
    void keepAwakeStart("record", { display: true, idle: true });
    setPanel("record");
    setIsRecording(true);
    try {
      const chosen = [inputDevice, outputDevice].filter((d): d is AudioDevice => d !== null);
      const reply = await invoke("start_record", { devices: chosen, recordingName: null });
      for (const f of reply.deviceFallbacks) deviceWarning(f.requested, f.used);
    } catch (e) {
      void keepAwakeStop("record");
      setIsRecording(false);
      console.error("startRecord error: ", e);
      latest.current.openErrorModal(errorText(e));
    }
  }, [inputDevice, outputDevice, setPanel]);

  const stopRecord = useCallback(async () => {
    try {
      await emit("stop_record", null);
    } catch (e) {
      void keepAwakeStop("record");
      setIsRecording(false);
      console.error("stopRecord error: ", e);
      latest.current.openErrorModal(errorText(e));
    }
  }, []);

  // The end of every recording but a dictation's.
  useEffect(() => {
    if (!hasPageApi()) return;
    const finished = (p: Events["record_finish"]) => {
      if (dictationFlag.get()) return;
      void keepAwakeStop("record");
      setIsRecording(false);
      latest.current.setPanel("none");
      if (p.warning) toast.warning(catalogueText("recordingRecoveredWarning"), p.warning);
      void saveRecording(bridge, p, latest.current.engine, latest.current.store);
    };
    const failed = (p: Events["record_error"] | string) => {
      if (dictationFlag.get()) return;
      void keepAwakeStop("record");
      const message = typeof p === "string" ? p : typeof p?.message === "string" ? p.message : catalogueText("error");
      setIsRecording(false);
      latest.current.setPanel("none");
      toast.error(catalogueText("error"), message);
      latest.current.openErrorModal(message);
    };
    let live = true;
    const stops: (() => void)[] = [];
    for (const p of [listen("record_finish", finished), listen("record_error", failed)])
      p.then(
        (off) => (live ? stops.push(off) : off()),
        (e: unknown) => console.error("failed to listen for the recording's end:", e),
      );
    return () => {
      live = false;
      stops.forEach((off) => off());
    };
  }, [bridge]);

  // Whole seconds since the running recording started.
  const shortcutRecording = shortcut?.isShortcutRecording ?? false;
  const anyRecording = isRecording || shortcutRecording;
  const [recordElapsed, setElapsed] = useState(0);
  useEffect(() => {
    setElapsed(0);
    if (!anyRecording) return;
    const started = Date.now();
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - started) / 1000)), 500);
    return () => clearInterval(timer);
  }, [anyRecording]);
  useEffect(() => {
    if (shortcutRecording) latest.current.setPanel("record");
  }, [shortcutRecording]);

  return {
    recording: {
      devices,
      setDevices,
      inputDevice,
      outputDevice,
      setInputDevice,
      setOutputDevice,
      isRecording: anyRecording,
      setIsRecording,
      startRecord,
      stopRecord,
    },
    recordElapsed,
  };
}

// A finished recording becomes a saved project, opened in the queue and,
// when asked for, transcribed at once.
export async function saveRecording(
  settings: Pick<ConfigBridge, "get">,
  finish: Events["record_finish"],
  engine: Pick<TranscriptionQueueEngine, "hydrate" | "daverizeziJob">,
  store: Pick<ProjectStore, "saveProject">,
  now: Date = new Date(),
): Promise<string | null> {
  const name = jobDisplayName(finish.name ?? baseName(finish.path), "record");
  const options = settings.get<{ lang?: unknown } | null>("transcription.modelOptions", null);
  const language = typeof options?.lang === "string" ? options.lang : null;
  const modelPath = settings.get<string | null>("model.path", null);
  const saved = await store.saveProject({
    name,
    sourcePath: finish.path,
    projectsPath: settings.get<string | null>("transcription.projectsPath", null),
    moveSourceMedia: true,
    segments: [],
    language,
    modelPath,
    createdAt: now,
  });
  if (!saved) {
    console.error("failed to save the recording as a project:", finish.path);
    toast.error(catalogueText("error"), catalogueText("recordingSaveFailed", { path: finish.path }));
    return null;
  }
  const mediaPath = saved.mediaPath ?? finish.path;
  const id = engine.hydrate(
    { version: 1, name, sourcePath: mediaPath, createdAt: now.toISOString(), ...(language ? { language } : {}), modelPath, segments: [] },
    saved.recordPath,
    mediaPath,
    "record",
  );
  notifyTranscriptsChanged();
  if (settings.get<boolean>("recording.autoDaverizeziAfterRecording", false) && id) engine.daverizeziJob(id);
  return id;
}
