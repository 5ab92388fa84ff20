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

beforeEach(() => {
  localStorage.clear();
  resetCatalogueForTests();
});

describe("settings migrations", () => {
  it("copy every legacy key once, parsed, and never over a present key", async () => {
    const legacy = Object.fromEntries(LEGACY_KEYS.map(([k], i) => [k, JSON.stringify({ row: i })]));
    legacy.prefs_theme = '"dark"';
    legacy.prefs_no_gpu = "true";
    const { file } = await migrated({ "model.noGpu": false, "transcript.tab": null }, legacy);
    expect(LEGACY_KEYS).toHaveLength(37);
    expect(file["general.theme"]).toBe("dark");
    expect(file["model.noGpu"]).toBe(false);
    expect(file["transcript.tab"]).toBeNull();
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
