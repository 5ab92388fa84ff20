// Every settings key of "app_config.json" with its type and its default when absent.
import { LOCALES, type Locale, platformLanguages, systemLanguage } from "../i18n/locales";
import { isObject } from "../shared/values";

export interface ModelOptions {
  init_prompt: string;
  verbose: boolean;
  lang: string;
  n_threads: number;
  temperature: number;
  max_text_ctx?: number;
  word_timestamps: boolean;
  max_sentence_len?: number;
  sampling_strategy: "beam search" | "greedy";
  best_of: number;
  beam_size: number;
  translate?: boolean;
}

export interface FfmpegOptions {
  normalize_loudness: boolean;
  custom_command: string | null;
}

export interface AdvancedOptions {
  includeSubFolders: boolean;
  saveNextToAudioFile: boolean;
  skipIfExists: boolean;
}

export interface AutoExportSettings {
  enabled: boolean;
  formats: string[];
  destination: "beside" | "projects" | "folder";
  folder: string | null;
  replace: boolean;
}

export interface ExportOptions {
  format: string;
  content: string;
  theme: "light" | "dark";
  showTimestamps: boolean;
  showSpeakers: boolean;
}

export type Theme = "auto" | "light" | "dark";
type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface SettingTypes {
  "general.displayLanguage": Locale;
  "general.theme": Theme;
  "general.firstRun": boolean;
  "general.skippedSetup": boolean;
  "general.closeToTray": boolean;
  "general.preventSleep": boolean;
  analytics_enabled: boolean;
  "model.path": string | null;
  "model.displayNames": Record<string, string>;
  "model.gpuDevice": number | null;
  "model.noGpu": boolean;
  "model.gpuOutOfMemoryModels": string[];
  "model.unloadTimeoutMinutes": number;
  "model.downloadPromptDismissed": boolean;
  "server.cpuVariant": "auto" | "avx2" | "baseline" | "sse";
  "transcription.modelOptions": ModelOptions;
  "transcription.ffmpegOptions": FfmpegOptions;
  "transcription.advancedOptions": AdvancedOptions;
  "transcription.recentLanguages": { code: string; ts: number }[];
  "transcription.recognizeSpeakers": boolean;
  "transcription.stableTimestamps": boolean;
  "transcription.soundOnFinish": boolean;
  "transcription.focusOnFinish": boolean;
  "transcription.saveTranscripts": boolean;
  "transcription.projectsPath": string | null;
  "transcription.autoExport": AutoExportSettings;
  "recording.inputDeviceId": string | null;
  "recording.outputDeviceId": string | null;
  "recording.inputDeviceName": string | null;
  "recording.outputDeviceName": string | null;
  "recording.shortcutEnabled": boolean;
  "recording.shortcut": string;
  "recording.meetingDetectionEnabled": boolean;
  "recording.autoDaverizeziAfterRecording": boolean;
  "transcript.textDirection": "ltr" | "rtl";
  "transcript.textSize": "sm" | "md" | "lg";
  "transcript.showTimestamps": boolean;
  "transcript.showSpeakers": boolean;
  "transcript.lines": "original" | "sentences" | "paragraphs";
  "transcript.exportOptions": ExportOptions;
  "transcript.exportFormat": string;
  "transcript.summaryExportFormat": string;
  "transcript.tab": string | undefined;
  "player.playbackRate": 1 | 1.5 | 2;
  "dictation.enabled": boolean;
  "dictation.shortcut": string;
  "dictation.outputMode": "clipboard" | "type";
  "dictation.activationMode": "push-to-talk" | "toggle";
  "dictation.normalizeOutput": boolean;
  // Shaped by the AI settings; derived from the legacy keys when absent.
  ai: { [key: string]: Json } | undefined;
  "summarize.llm": { [key: string]: Json } | undefined;
  "summarize.autoOnFinish": boolean;
  "api.baseUrl": string | undefined;
  "tools.ytDlpVersion": string | null;
  "tools.checkYtDlpUpdates": boolean;
  "tools.ytDlpLastUpdateCheck": number;
  "tools.ytDlpDeclinedVersion": string | null;
  "ui.homeTab": "file" | "record" | "link";
  models_folder: string | undefined;
  dictation_indicator_enabled: boolean;
}

export type SettingKey = keyof SettingTypes;

// What a value of the key looks like, for checks at the edges and the tests.
export type Kind =
  | { type: "boolean" | "string" | "number" | "integer" | "object" | "array" }
  | { type: "enum"; values: readonly (string | number)[] };

export interface KeyInfo<K extends SettingKey> {
  kind: Kind;
  nullable?: true;
  // undefined: no default, the key reads as absent.
  default: () => SettingTypes[K];
}

export const DEFAULT_MODEL_OPTIONS: ModelOptions = {
  init_prompt: "",
  verbose: false,
  lang: "en",
  n_threads: 4,
  temperature: 0,
  word_timestamps: false,
  sampling_strategy: "beam search",
  best_of: 5,
  beam_size: 5,
};

// The options a transcription runs with: what is stored over the defaults. The
// settings pages show this and the queue sends it, so the two cannot drift apart.
// A stored null reads as absent.
export function modelOptionsOf(stored: unknown): ModelOptions {
  const given = isObject(stored) ? Object.entries(stored).filter(([, v]) => v !== null && v !== undefined) : [];
  return { ...DEFAULT_MODEL_OPTIONS, ...(Object.fromEntries(given) as Partial<ModelOptions>) };
}

export const DEFAULT_EXPORT_OPTIONS: ExportOptions = {
  format: "pdf",
  content: "transcript",
  theme: "light",
  showTimestamps: false,
  showSpeakers: true,
};

const bool = (v: boolean) => ({ kind: { type: "boolean" } as Kind, default: () => v });
const oneOf = <T extends string | number>(values: readonly T[], v: T) => ({
  kind: { type: "enum", values } as Kind,
  default: () => v,
});
const nullableText = { kind: { type: "string" } as Kind, nullable: true as const, default: () => null };
const absentText = { kind: { type: "string" } as Kind, default: () => undefined };
const obj = <T,>(v: () => T) => ({ kind: { type: "object" } as Kind, default: v });
const list = <T,>(v: () => T) => ({ kind: { type: "array" } as Kind, default: v });

function platformIsMac(): boolean {
  return typeof navigator !== "undefined" && (navigator.platform ?? "").toUpperCase().includes("MAC");
}

export const KEYS: { [K in SettingKey]: KeyInfo<K> } = {
  "general.displayLanguage": { kind: { type: "enum", values: LOCALES }, default: () => systemLanguage(platformLanguages()) },
  "general.theme": oneOf(["auto", "light", "dark"] as const, "auto"),
  "general.firstRun": bool(true),
  "general.skippedSetup": bool(false),
  "general.closeToTray": bool(false),
  "general.preventSleep": bool(false),
  analytics_enabled: bool(true),
  "model.path": nullableText,
  "model.displayNames": obj(() => ({})),
  "model.gpuDevice": { kind: { type: "integer" }, nullable: true, default: () => null },
  "model.noGpu": bool(false),
  "model.gpuOutOfMemoryModels": list(() => []),
  "model.unloadTimeoutMinutes": { kind: { type: "integer" }, default: () => 5 },
  "model.downloadPromptDismissed": bool(false),
  "server.cpuVariant": oneOf(["auto", "avx2", "baseline", "sse"] as const, "auto"),
  "transcription.modelOptions": obj(() => ({ ...DEFAULT_MODEL_OPTIONS })),
  "transcription.ffmpegOptions": obj(() => ({ normalize_loudness: false, custom_command: null })),
  "transcription.advancedOptions": obj(() => ({ includeSubFolders: false, saveNextToAudioFile: true, skipIfExists: true })),
  "transcription.recentLanguages": list(() => []),
  "transcription.recognizeSpeakers": bool(false),
  "transcription.stableTimestamps": bool(false),
  "transcription.soundOnFinish": bool(true),
  "transcription.focusOnFinish": bool(true),
  "transcription.saveTranscripts": bool(true),
  "transcription.projectsPath": nullableText,
  "transcription.autoExport": obj(() => ({ enabled: false, formats: ["vtt"], destination: "beside" as const, folder: null, replace: false })),
  "recording.inputDeviceId": nullableText,
  "recording.outputDeviceId": nullableText,
  "recording.inputDeviceName": nullableText,
  "recording.outputDeviceName": nullableText,
  "recording.shortcutEnabled": bool(false),
  "recording.shortcut": { kind: { type: "string" }, default: () => "CmdOrCtrl+Shift+R" },
  "recording.meetingDetectionEnabled": bool(false),
  "recording.autoDaverizeziAfterRecording": bool(false),
  "transcript.textDirection": oneOf(["ltr", "rtl"] as const, "ltr"),
  "transcript.textSize": oneOf(["sm", "md", "lg"] as const, "md"),
  "transcript.showTimestamps": bool(true),
  "transcript.showSpeakers": bool(true),
  "transcript.lines": oneOf(["original", "sentences", "paragraphs"] as const, "original"),
  "transcript.exportOptions": obj(() => ({ ...DEFAULT_EXPORT_OPTIONS })),
  "transcript.exportFormat": { kind: { type: "string" }, default: () => "pdf" },
  "transcript.summaryExportFormat": { kind: { type: "string" }, default: () => "md" },
  "transcript.tab": absentText,
  "player.playbackRate": oneOf([1, 1.5, 2] as const, 1),
  "dictation.enabled": bool(false),
  "dictation.shortcut": { kind: { type: "string" }, default: () => (platformIsMac() ? "Alt+Space" : "Ctrl+Space") },
  "dictation.outputMode": oneOf(["clipboard", "type"] as const, "clipboard"),
  "dictation.activationMode": oneOf(["push-to-talk", "toggle"] as const, "push-to-talk"),
  "dictation.normalizeOutput": bool(true),
  ai: obj(() => undefined),
  "summarize.llm": obj(() => undefined),
  "summarize.autoOnFinish": bool(false),
  "api.baseUrl": absentText,
  "tools.ytDlpVersion": nullableText,
  "tools.checkYtDlpUpdates": bool(true),
  "tools.ytDlpLastUpdateCheck": { kind: { type: "integer" }, default: () => 0 },
  "tools.ytDlpDeclinedVersion": nullableText,
  "ui.homeTab": oneOf(["file", "record", "link"] as const, "file"),
  models_folder: absentText,
  dictation_indicator_enabled: bool(true),
};

export function settingDefault<K extends SettingKey>(key: K): SettingTypes[K] {
  return KEYS[key].default();
}

// Whether a value has the key's type (null only where the key allows it).
export function matchesKind(key: SettingKey, value: unknown): boolean {
  const info = KEYS[key] as KeyInfo<SettingKey>;
  if (value === null) return info.nullable === true;
  const k = info.kind;
  switch (k.type) {
    case "boolean":
    case "string":
    case "number":
      return typeof value === k.type;
    case "integer":
      return Number.isInteger(value);
    case "object":
      return typeof value === "object" && !Array.isArray(value);
    case "array":
      return Array.isArray(value);
    case "enum":
      return k.values.includes(value as string | number);
  }
}
