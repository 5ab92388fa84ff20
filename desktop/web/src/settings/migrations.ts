// Start-up migrations: carry the settings of older versions over from local storage.
// Each one gives the same result run twice, since two windows may run them at once.
import { LOCALE_STORAGE_KEY, setCatalogueLocale } from "../i18n/catalogue";
import { isLocale } from "../i18n/locales";
import type { ConfigBridge } from "./bridge";

export const MIGRATION_VERSION_KEY = "nembrosa:migration-version";

// Legacy local-storage key -> store key, in the order they are copied.
export const LEGACY_KEYS: readonly (readonly [string, string])[] = [
  ["prefs_display_language", "general.displayLanguage"],
  ["prefs_theme", "general.theme"],
  ["prefs_first_localstorage_read", "general.firstRun"],
  ["prefs_skipped_setup", "general.skippedSetup"],
  ["prefs_model_path", "model.path"],
  ["prefs_model_display_names", "model.displayNames"],
  ["prefs_gpu_device", "model.gpuDevice"],
  ["prefs_no_gpu", "model.noGpu"],
  ["prefs_unload_timeout_minutes", "model.unloadTimeoutMinutes"],
  ["nembrosa:model-download-prompt-dismissed", "model.downloadPromptDismissed"],
  ["prefs_modal_args", "transcription.modelOptions"],
  ["prefs_ffmpeg_options", "transcription.ffmpegOptions"],
  ["prefs_advanced_daverizezi_options", "transcription.advancedOptions"],
  ["prefs_recent_languages", "transcription.recentLanguages"],
  ["prefs_diarize_enabled", "transcription.recognizeSpeakers"],
  ["prefs_stable_timestamps_enabled", "transcription.stableTimestamps"],
  ["prefs_sound_on_finish", "transcription.soundOnFinish"],
  ["prefs_focus_on_finish", "transcription.focusOnFinish"],
  ["prefs_save_transcripts", "transcription.saveTranscripts"],
  ["prefs_input_device_id", "recording.inputDeviceId"],
  ["prefs_output_device_id", "recording.outputDeviceId"],
  ["prefs_textarea_direction", "transcript.textDirection"],
  ["prefs_transcript_text_size", "transcript.textSize"],
  ["prefs_transcript_show_timestamps", "transcript.showTimestamps"],
  ["prefs_transcript_show_speakers", "transcript.showSpeakers"],
  ["prefs_text_format_transcript", "transcript.exportFormat"],
  ["prefs_text_format_summary", "transcript.summaryExportFormat"],
  ["prefs_transcript_tab", "transcript.tab"],
  ["prefs_hotkey_enabled", "dictation.enabled"],
  ["prefs_hotkey_shortcut", "dictation.shortcut"],
  ["prefs_hotkey_output_mode", "dictation.outputMode"],
  ["prefs_hotkey_activation_mode", "dictation.activationMode"],
  ["prefs_hotkey_normalize_output", "dictation.normalizeOutput"],
  ["prefs_llm_config", "summarize.llm"],
  ["prefs_ytdlp_version", "tools.ytDlpVersion"],
  ["prefs_should_check_ytdlp_version", "tools.checkYtDlpUpdates"],
  ["prefs_home_tab", "ui.homeTab"],
];

// API keys belong in the credential store, never in the settings file in clear text;
// the legacy entry stays in local storage so they can be moved there.
const LEGACY_SECRET_FIELDS = ["claudeApiKey", "openaiApiKey"] as const;

function withoutSecrets(value: unknown): unknown {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return value;
  const copy: Record<string, unknown> = { ...(value as Record<string, unknown>) };
  for (const field of LEGACY_SECRET_FIELDS) copy[field] = "";
  return copy;
}

function readVersion(storage: Storage): number {
  const raw = storage.getItem(MIGRATION_VERSION_KEY);
  if (raw === null || !/^\d+$/.test(raw.trim())) return 0;
  return Number(raw.trim());
}

function migrateDisplayLanguage(storage: Storage): void {
  const raw = storage.getItem("prefs_display_language");
  if (raw === null) return;
  let legacy: unknown;
  try {
    legacy = JSON.parse(raw);
  } catch {
    return;
  }
  if (!isLocale(legacy)) return;
  const remembered = storage.getItem(LOCALE_STORAGE_KEY);
  if (legacy === remembered) return;
  // Only over a locale nobody chose: none yet, the base one, or an unreadable one.
  if (remembered === null || remembered === "en-US" || !isLocale(remembered)) setCatalogueLocale(legacy);
}

function migrateLegacyKeys(bridge: ConfigBridge, storage: Storage): void {
  for (const [legacyKey, storeKey] of LEGACY_KEYS) {
    const raw = storage.getItem(legacyKey);
    if (raw === null || bridge.has(storeKey)) continue;
    let value: unknown;
    try {
      value = JSON.parse(raw);
    } catch {
      console.warn("skipping unreadable setting during config migration:", legacyKey);
      continue;
    }
    bridge.set(storeKey, storeKey === "summarize.llm" ? withoutSecrets(value) : value);
  }
}

function migrateRecordingLocation(bridge: ConfigBridge, storage: Storage): void {
  bridge.remove("recording.storeInDocuments");
  bridge.remove("recording.customPath");
  storage.removeItem("prefs_store_record_in_documents");
  storage.removeItem("prefs_custom_recording_path");
}

function migrateTemperature(bridge: ConfigBridge): void {
  const options = bridge.get<unknown>("transcription.modelOptions", undefined);
  if (options === null || typeof options !== "object" || Array.isArray(options)) return;
  const o = options as Record<string, unknown>;
  if (o.temperature === 0.4) bridge.set("transcription.modelOptions", { ...o, temperature: 0 });
}

const MIGRATIONS: readonly ((bridge: ConfigBridge, storage: Storage) => void)[] = [
  (_b, s) => migrateDisplayLanguage(s),
  migrateLegacyKeys,
  migrateRecordingLocation,
  (b) => migrateTemperature(b),
];

export function settingsMigrations(bridge: ConfigBridge, storage: Storage = localStorage): void {
  const from = readVersion(storage);
  MIGRATIONS.forEach((migrate, i) => {
    const number = i + 1;
    if (number <= from) return;
    migrate(bridge, storage);
    // At once, so that a later failure does not repeat the earlier ones.
    storage.setItem(MIGRATION_VERSION_KEY, String(number));
  });
}
