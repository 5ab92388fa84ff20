import { beforeEach, describe, expect, it, vi } from "vitest";
import { catalogueLocale, LOCALE_STORAGE_KEY, resetCatalogueForTests } from "../i18n/catalogue";
import { MockBackend } from "../shell/mock";
import { bridgeFor, settle } from "../test/mock-window";
import { LEGACY_KEYS, MIGRATION_VERSION_KEY, settingsMigrations } from "./migrations";

async function migrated(store: Record<string, unknown>, legacy: Record<string, string>) {
  const backend = new MockBackend({ stores: { "app_config.json": store } });
  for (const [k, v] of Object.entries(legacy)) localStorage.setItem(k, v);
  const bridge = bridgeFor(backend.pageApi("main"));
  await bridge.open();
  settingsMigrations(bridge);
  await settle();
  return { backend, bridge, file: backend.storeContents() };
}

// Every legacy local-storage key and the settings key it moves to.
const LEGACY: [string, string][] = [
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

beforeEach(() => {
  localStorage.clear();
  resetCatalogueForTests();
});

describe("settings migrations", () => {
  it("copy every legacy key once, parsed, and never over a present key", async () => {
    const legacy = Object.fromEntries(LEGACY.map(([k], i) => [k, JSON.stringify({ row: i })]));
    legacy.prefs_theme = '"dark"';
    legacy.prefs_no_gpu = "true";
    const { file } = await migrated({ "model.noGpu": false, "transcript.tab": null }, legacy);
    expect(LEGACY_KEYS).toHaveLength(37);
    const expected: Record<string, unknown> = Object.fromEntries(LEGACY.map(([, key], i) => [key, { row: i }]));
    expected["general.theme"] = "dark";
    expected["model.noGpu"] = false;
    expected["transcript.tab"] = null;
    expected["summarize.llm"] = { row: 33, claudeApiKey: "", openaiApiKey: "" };
    expect(file).toEqual(expected);
    expect(file["ui.homeTab"]).toEqual({ row: 36 });
    // The legacy entries stay.
    expect(localStorage.getItem("prefs_theme")).toBe('"dark"');
    expect(localStorage.getItem(MIGRATION_VERSION_KEY)).toBe("4");
  });

  it("skip an unreadable legacy value with a warning and go on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { file } = await migrated({}, { prefs_theme: "dark", prefs_home_tab: '"link"' });
    expect("general.theme" in file).toBe(false);
    expect(file["ui.homeTab"]).toBe("link");
    expect(warn).toHaveBeenCalledWith("skipping unreadable setting during config migration:", "prefs_theme");
  });

  it("carry the legacy AI record over with both API keys blanked, leaving local storage as it was", async () => {
    const record = { platform: "openai", model: "m", claudeApiKey: "sk-ant-secret", openaiApiKey: "sk-secret", enabled: true };
    const { file } = await migrated({}, { prefs_llm_config: JSON.stringify(record) });
    expect(file["summarize.llm"]).toEqual({ ...record, claudeApiKey: "", openaiApiKey: "" });
    expect(JSON.stringify(file)).not.toContain("secret");
    expect(JSON.parse(localStorage.getItem("prefs_llm_config") ?? "null")).toEqual(record);
  });

  it("run only the migrations above the stored version", async () => {
    const { file } = await migrated({}, { [MIGRATION_VERSION_KEY]: "4", prefs_theme: '"dark"' });
    expect(file).toEqual({});
  });

  it.each(["2.5", "abc", "-1", ""])("treat the version %j as 0 and run all four", async (version) => {
    const { file } = await migrated({ "recording.customPath": "/x" }, { [MIGRATION_VERSION_KEY]: version, prefs_theme: '"dark"' });
    expect(file).toEqual({ "general.theme": "dark" });
    expect(localStorage.getItem(MIGRATION_VERSION_KEY)).toBe("4");
  });

  it("remove the obsolete recording location", async () => {
    const { file } = await migrated(
      { "recording.storeInDocuments": true, "recording.customPath": "/rec", "general.theme": "light" },
      { prefs_store_record_in_documents: "true", prefs_custom_recording_path: '"/rec"' },
    );
    expect(file).toEqual({ "general.theme": "light" });
    expect(localStorage.getItem("prefs_store_record_in_documents")).toBeNull();
    expect(localStorage.getItem("prefs_custom_recording_path")).toBeNull();
  });

  it.each([
    [0.4, 0],
    [0.40000001, 0.40000001],
    ["0.4", "0.4"],
    [0.2, 0.2],
  ])("temperature %j becomes %j", async (before, after) => {
    const { file } = await migrated({ "transcription.modelOptions": { lang: "fr", temperature: before } }, {});
    expect(file["transcription.modelOptions"]).toEqual({ lang: "fr", temperature: after });
  });

  it.each([
    ["no remembered locale", null, '"fr-FR"', "fr-FR"],
    ["the base locale remembered", "en-US", '"tr-TR"', "tr-TR"],
    ["an unknown locale remembered", "xx-YY", '"ar-SA"', "ar-SA"],
    ["a chosen locale remembered", "it-IT", '"fr-FR"', "it-IT"],
    ["a legacy value of another case", null, '"fr-fr"', "en-US"],
    ["unreadable JSON", null, "fr-FR", "en-US"],
  ])("switch the catalogue to the legacy display language with %s", async (_what, remembered, legacy, expected) => {
    if (remembered !== null) localStorage.setItem(LOCALE_STORAGE_KEY, remembered);
    await migrated({}, { prefs_display_language: legacy });
    expect(catalogueLocale()).toBe(expected);
  });

  it("give the same result when two windows run them at once", async () => {
    const backend = new MockBackend();
    localStorage.setItem("prefs_theme", '"dark"');
    localStorage.setItem("prefs_llm_config", '{"claudeApiKey":"k"}');
    const [a, b] = [bridgeFor(backend.pageApi("main")), bridgeFor(backend.pageApi("meeting-prompt"))];
    await Promise.all([a.open(), b.open()]);
    settingsMigrations(a);
    localStorage.removeItem(MIGRATION_VERSION_KEY);
    settingsMigrations(b);
    await settle();
    expect(backend.storeContents()).toEqual({ "general.theme": "dark", "summarize.llm": { claudeApiKey: "", openaiApiKey: "" } });
  });
});
