// The dictation's services in the program: the backend's commands and events,
// the shell's shortcut, clipboard and notifications, and the page-wide flag.
import { showNotification, trackUsageEvent } from "../flow/services";
import { readAiSettings } from "../ai/settings";
import { catalogueText } from "../i18n/catalogue";
import { readMetadata } from "../models/downloads";
import { dictationFlag } from "../recording/dictation-flag";
import type { ConfigBridge } from "../settings/bridge";
import { clipboard, emit, globalShortcut, invoke } from "../shell";
import type { DictationServices } from "./controller";

// A random version-4 UUID; the page is not always a secure context, so no randomUUID.
export function uuidV4(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function shellDictationServices(
  bridge: ConfigBridge,
  cleanUp: (text: string) => Promise<string>,
  setProviderRecording: (recording: boolean) => void,
): DictationServices {
  return {
    setting: (key, fallback) => bridge.get(key, fallback),
    listDevices: () => invoke("get_audio_devices"),
    startRecord: (devices) => invoke("start_record", { devices, recordingName: null }),
    stopRecord: () => emit("stop_record", null),
    loadModel: (args) => invoke("load_model", args),
    modelMetadata: (modelPath) => readMetadata(modelPath, "failed to read the model's capabilities:"),
    modelsFolder: () => invoke("get_models_folder"),
    daverizezi: (options, transcriptionId) => invoke("daverizezi", { options, transcriptionId }),
    typeText: (text) => invoke("type_text", { text }),
    writeClipboard: (text) => clipboard.writeText(text),
    notify: showNotification,
    showIndicator: (state) => invoke("show_dictation_indicator", { state }),
    hideIndicator: (sessionId) => invoke("hide_dictation_indicator", { sessionId }),
    track: (name, props) => void trackUsageEvent(name, props),
    cleanUpEnabled: () => readAiSettings(bridge).tasks.dictation.enabled,
    cleanUp,
    text: (key) => catalogueText(key),
    uuid: uuidV4,
    now: () => Date.now(),
    shortcut: globalShortcut,
    setRecording: (recording) => {
      dictationFlag.set(recording);
      setProviderRecording(recording);
    },
    log: console,
  };
}
