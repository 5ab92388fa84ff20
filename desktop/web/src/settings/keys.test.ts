import { describe, expect, it } from "vitest";
import { KEYS, matchesKind, settingDefault, type SettingKey } from "./keys";

describe("settings keys", () => {
  it.each<[SettingKey, unknown]>([
    ["general.theme", "auto"],
    ["general.firstRun", true],
    ["analytics_enabled", true],
    ["model.path", null],
    ["model.gpuDevice", null],
    ["model.unloadTimeoutMinutes", 5],
    ["server.cpuVariant", "auto"],
    ["transcription.modelOptions", { init_prompt: "", verbose: false, lang: "en", n_threads: 4, temperature: 0, word_timestamps: false, sampling_strategy: "beam search", best_of: 5, beam_size: 5 }],
    ["transcription.ffmpegOptions", { normalize_loudness: false, custom_command: null }],
    ["transcription.advancedOptions", { includeSubFolders: false, saveNextToAudioFile: true, skipIfExists: true }],
    ["transcription.autoExport", { enabled: false, formats: ["vtt"], destination: "beside", folder: null, replace: false }],
    ["recording.shortcut", "CmdOrCtrl+Shift+R"],
    ["recording.inputDeviceId", null],
    ["transcript.textSize", "md"],
    ["transcript.exportOptions", { format: "pdf", content: "transcript", theme: "light", showTimestamps: false, showSpeakers: true }],
    ["transcript.summaryExportFormat", "md"],
    ["transcript.tab", undefined],
    ["player.playbackRate", 1],
    ["dictation.shortcut", "Ctrl+Space"],
    ["dictation.activationMode", "push-to-talk"],
    ["tools.ytDlpLastUpdateCheck", 0],
    ["ui.homeTab", "file"],
    ["dictation_indicator_enabled", true],
    ["models_folder", undefined],
  ])("%s defaults to %j", (key, value) => {
    expect(settingDefault(key)).toEqual(value);
  });

  it("every default has its key's type, and defaults are fresh objects", () => {
    for (const key of Object.keys(KEYS) as SettingKey[]) {
      const v = settingDefault(key);
      if (v !== undefined) expect(matchesKind(key, v), key).toBe(true);
    }
    const a = settingDefault("transcription.modelOptions");
    a.lang = "fr";
    expect(settingDefault("transcription.modelOptions").lang).toBe("en");
  });

  it.each<[SettingKey, unknown, boolean]>([
    ["general.theme", "dark", true],
    ["general.theme", "sepia", false],
    ["general.displayLanguage", "ar-SA", true],
    ["general.displayLanguage", "pt-BR", false],
    ["model.gpuDevice", 1, true],
    ["model.gpuDevice", 1.5, false],
    ["model.gpuDevice", null, true],
    ["transcript.textSize", null, false],
    ["player.playbackRate", 1.5, true],
    ["model.gpuOutOfMemoryModels", {}, false],
  ])("%s accepts %j: %s", (key, value, ok) => {
    expect(matchesKind(key, value)).toBe(ok);
  });
});
