import { beforeEach, describe, expect, it } from "vitest";
import { MockBackend } from "../shell/mock";
import { bridgeFor, settle } from "../test/mock-window";
import { presetPrompt } from "./presets";
import {
  aiSettingsWithKeys,
  defaultAiSettings,
  migrateLegacyAiSettings,
  moveAiKeysToStore,
  normalizeAiSettings,
  readAiSettings,
  saveAiKey,
  settleAiSettings,
  updateAiSettings,
  withPlatform,
  withPreset,
  withPrompt,
  type CredentialStore,
} from "./settings";

describe("migrateLegacyAiSettings", () => {
  it("gives the defaults for a value that is no object", () => {
    for (const v of [undefined, null, "x", 3, [1]]) expect(migrateLegacyAiSettings(v, true)).toEqual(defaultAiSettings());
  });

  it("turns a short instruction with %s into a custom prompt with {transcript}", () => {
    const s = migrateLegacyAiSettings({ prompt: "Summarize briefly: %s", enabled: false }, false);
    expect(s.tasks.summary).toEqual({ enabled: false, autoOnFinish: false, preset: "custom", prompt: "Summarize briefly: {transcript}" });
  });

  it("with enabled and the auto flag turns on automatic summaries and the dictation clean-up", () => {
    const s = migrateLegacyAiSettings({ enabled: true }, true);
    expect(s.tasks.summary.enabled).toBe(true);
    expect(s.tasks.summary.autoOnFinish).toBe(true);
    expect(s.tasks.dictation).toEqual({ enabled: true, preset: "punctuation", prompt: presetPrompt("punctuation") });
    expect(migrateLegacyAiSettings({ enabled: false }, true).tasks.summary.autoOnFinish).toBe(false);
    expect(migrateLegacyAiSettings({ enabled: true }, false).tasks.summary.autoOnFinish).toBe(false);
  });

  it("takes the connection over, with defaults for what is missing or empty", () => {
    const s = migrateLegacyAiSettings(
      { platform: "ollama", model: "", contextTokens: 8192, claudeApiKey: "sk-c", ollamaBaseUrl: "", openaiBaseUrl: "http://127.0.0.1:9/v1", openaiApiKey: "sk-o", prompt: "  " },
      false,
    );
    expect(s.connection).toEqual({
      platform: "ollama",
      model: "gemma4:e2b",
      contextTokens: 8192,
      claudeApiKey: "sk-c",
      ollamaBaseUrl: "http://localhost:11434",
      openaiBaseUrl: "http://127.0.0.1:9/v1",
      openaiApiKey: "sk-o",
    });
    // A blank prompt gives the summary preset's.
    expect(s.tasks.summary.preset).toBe("summary");
    expect(s.tasks.summary.prompt).toBe(presetPrompt("summary"));
  });

  it.each([
    ["openai", "openai", "gpt-5.6-luna"],
    ["ollama", "ollama", "gemma4:e2b"],
    ["claude", "claude", "claude-sonnet-5"],
    ["gemini", "claude", "claude-sonnet-5"],
    [undefined, "claude", "claude-sonnet-5"],
  ])("platform %s becomes %s with the model %s", (legacy, platform, model) => {
    const s = migrateLegacyAiSettings({ platform: legacy }, false);
    expect(s.connection.platform).toBe(platform);
    expect(s.connection.model).toBe(model);
  });

  it("names the summary preset a legacy prompt equals, so label and prompt agree", () => {
    expect(migrateLegacyAiSettings({ prompt: presetPrompt("summary") }, false).tasks.summary.preset).toBe("summary");
    expect(migrateLegacyAiSettings({ prompt: presetPrompt("meeting-notes") }, false).tasks.summary.preset).toBe("meeting-notes");
    expect(migrateLegacyAiSettings({ prompt: presetPrompt("punctuation") }, false).tasks.summary.preset).toBe("custom");
  });
});

describe("normalizeAiSettings", () => {
  it("keeps what is stored and fills the rest with defaults", () => {
    const s = normalizeAiSettings({ connection: { platform: "openai", contextTokens: 1000 }, tasks: { summary: { enabled: true, prompt: 3 } } });
    expect(s.connection.platform).toBe("openai");
    expect(s.connection.model).toBe("gpt-5.6-luna");
    // An edited file may hold a context below the editor's minimum; it is kept.
    expect(s.connection.contextTokens).toBe(1000);
    expect(s.tasks.summary.enabled).toBe(true);
    expect(s.tasks.summary.prompt).toBe(presetPrompt("summary"));
    expect(s.tasks.dictation).toEqual(defaultAiSettings().tasks.dictation);
  });

  it.each([0, -5, 1.5, "65536", null])("reads the context size %j as the default", (v) => {
    expect(normalizeAiSettings({ connection: { contextTokens: v } }).connection.contextTokens).toBe(65536);
  });
});

describe("editing", () => {
  it("choosing a platform replaces a typed model with that platform's default", () => {
    const typed = { ...defaultAiSettings(), connection: { ...defaultAiSettings().connection, model: "my-own-model" } };
    expect(withPlatform(typed, "ollama").connection).toMatchObject({ platform: "ollama", model: "gemma4:e2b" });
  });

  it("choosing a preset sets id and prompt; editing the prompt makes it custom", () => {
    const chosen = withPreset(defaultAiSettings(), "summary", "tldr");
    expect(chosen.tasks.summary).toMatchObject({ preset: "tldr", prompt: presetPrompt("tldr") });
    expect(withPreset(chosen, "summary", "custom")).toBe(chosen);
    expect(withPrompt(chosen, "dictation", "Fix {text}").tasks.dictation).toMatchObject({ preset: "custom", prompt: "Fix {text}" });
  });
});

function failingStore(message: string): CredentialStore & { sets: number } {
  const s = {
    sets: 0,
    get: () => Promise.reject(new Error(message)),
    set: () => {
      s.sets++;
      return Promise.reject(new Error(message));
    },
    remove: () => Promise.reject(new Error(message)),
  };
  return s;
}

async function windowWith(file: Record<string, unknown>, legacyEntry?: unknown) {
  localStorage.clear();
  if (legacyEntry !== undefined) localStorage.setItem("prefs_llm_config", JSON.stringify(legacyEntry));
  const backend = new MockBackend({ stores: { "app_config.json": file } });
  const bridge = bridgeFor(backend.pageApi("main"));
  await bridge.open();
  const store: CredentialStore = {
    get: async (name) => backend.secrets.get(name) ?? null,
    set: async (name, value) => {
      if (backend.secretsError) throw new Error(backend.secretsError);
      backend.secrets.set(name, value);
    },
    remove: async (name) => {
      backend.secrets.delete(name);
    },
  };
  return { backend, bridge, store };
}

const fileText = (backend: MockBackend) => JSON.stringify(backend.storeContents());

describe("readAiSettings", () => {
  beforeEach(() => localStorage.clear());

  it("reads the stored value, else derives it from the legacy keys", async () => {
    const { bridge } = await windowWith({ "summarize.llm": { platform: "openai", enabled: true }, "summarize.autoOnFinish": true });
    expect(readAiSettings(bridge).connection.platform).toBe("openai");
    expect(readAiSettings(bridge).tasks.summary.autoOnFinish).toBe(true);
    bridge.set("ai", { connection: { platform: "ollama" } });
    expect(readAiSettings(bridge).connection.platform).toBe("ollama");
    // A stored null counts as absent.
    bridge.set("ai", null);
    expect(readAiSettings(bridge).connection.platform).toBe("openai");
  });

  it("writes changes without ever putting a key into the file", async () => {
    const { backend, bridge } = await windowWith({});
    updateAiSettings(bridge, (s) => ({ ...s, connection: { ...s.connection, model: "m", claudeApiKey: "sk-typed" } }));
    await settle();
    expect(readAiSettings(bridge).connection.model).toBe("m");
    expect(fileText(backend)).not.toContain("sk-typed");
  });

  it("keeps a key in the file that the store has not taken yet", async () => {
    const { bridge } = await windowWith({ ai: { connection: { claudeApiKey: "sk-waiting" } } });
    updateAiSettings(bridge, (s) => withPlatform(s, "openai"));
    expect(readAiSettings(bridge).connection).toMatchObject({ platform: "openai", claudeApiKey: "sk-waiting" });
  });
});

describe("the keys in the credential store", () => {
  it("moves keys from \"ai\", \"summarize.llm\" and the legacy entry and blanks them after the store confirms", async () => {
    const { backend, bridge, store } = await windowWith(
      { ai: { connection: { platform: "claude", claudeApiKey: "sk-ai" } }, "summarize.llm": { claudeApiKey: "sk-old", openaiApiKey: "" } },
      { platform: "openai", openaiApiKey: "sk-entry", claudeApiKey: "" },
    );
    expect(await moveAiKeysToStore(bridge, localStorage, store)).toEqual([]);
    await settle();
    // The key in "ai" is the newest; the legacy one for the same entry is dropped.
    expect(backend.secrets.get("ai.claudeApiKey")).toBe("sk-ai");
    expect(backend.secrets.get("ai.openaiApiKey")).toBe("sk-entry");
    expect(fileText(backend)).not.toMatch(/sk-(ai|old|entry)/);
    expect(JSON.parse(localStorage.getItem("prefs_llm_config") ?? "")).toEqual({ platform: "openai", openaiApiKey: "", claudeApiKey: "" });
  });

  it("does not let a legacy key replace one the store already holds", async () => {
    const { backend, bridge, store } = await windowWith({ "summarize.llm": { claudeApiKey: "sk-stale" } });
    backend.secrets.set("ai.claudeApiKey", "sk-current");
    await moveAiKeysToStore(bridge, localStorage, store);
    expect(backend.secrets.get("ai.claudeApiKey")).toBe("sk-current");
    expect(bridge.get<{ claudeApiKey: string }>("summarize.llm", { claudeApiKey: "?" }).claudeApiKey).toBe("");
  });

  it("keeps every copy and reports the entry when the store fails", async () => {
    const { backend, bridge } = await windowWith({ ai: { connection: { openaiApiKey: "sk-keep" } } }, { claudeApiKey: "sk-entry" });
    const store = failingStore("the keyring is locked");
    const failures = await moveAiKeysToStore(bridge, localStorage, store);
    expect(failures).toEqual([
      { entry: "ai.claudeApiKey", message: "the keyring is locked" },
      { entry: "ai.openaiApiKey", message: "the keyring is locked" },
    ]);
    await settle();
    expect(fileText(backend)).toContain("sk-keep");
    expect(localStorage.getItem("prefs_llm_config")).toContain("sk-entry");
  });

  it("on start writes \"ai\" from the legacy record without keys, then moves them", async () => {
    const { backend, bridge, store } = await windowWith({ "summarize.llm": { platform: "openai", model: "gpt-x", claudeApiKey: "", openaiApiKey: "" } }, { openaiApiKey: "sk-entry" });
    expect(await settleAiSettings(bridge, localStorage, store)).toEqual([]);
    await settle();
    const file = backend.storeContents() as { ai: { connection: Record<string, unknown> }; "summarize.llm": unknown };
    expect(file.ai.connection).toMatchObject({ platform: "openai", model: "gpt-x", claudeApiKey: "", openaiApiKey: "" });
    // The legacy key stays in the file (only its keys are blanked).
    expect(file["summarize.llm"]).toMatchObject({ model: "gpt-x" });
    expect(backend.secrets.get("ai.openaiApiKey")).toBe("sk-entry");
    expect(localStorage.getItem("prefs_llm_config")).not.toContain("sk-entry");
  });

  it("gives the features the chosen platform's key from the store only", async () => {
    const { backend, bridge, store } = await windowWith({ ai: { connection: { platform: "openai", openaiApiKey: "sk-in-file" } } });
    backend.secrets.set("ai.openaiApiKey", "sk-stored");
    expect((await aiSettingsWithKeys(bridge, store)).connection).toMatchObject({ openaiApiKey: "sk-stored", claudeApiKey: "" });
    bridge.set("ai", { connection: { platform: "ollama" } });
    // Ollama needs no key, so a broken keyring does not stop it.
    expect((await aiSettingsWithKeys(bridge, failingStore("no keyring"))).connection.platform).toBe("ollama");
    bridge.set("ai", { connection: { platform: "claude" } });
    await expect(aiSettingsWithKeys(bridge, failingStore("no keyring"))).rejects.toThrow("no keyring");
  });

  it("saves a typed key in the store, removes it when emptied, and drops a leftover clear copy", async () => {
    const { backend, bridge, store } = await windowWith({ ai: { connection: { claudeApiKey: "sk-left" } } });
    await saveAiKey(bridge, "claudeApiKey", "sk-new", localStorage, store);
    expect(backend.secrets.get("ai.claudeApiKey")).toBe("sk-new");
    expect(readAiSettings(bridge).connection.claudeApiKey).toBe("");
    await saveAiKey(bridge, "claudeApiKey", "  ", localStorage, store);
    expect(backend.secrets.has("ai.claudeApiKey")).toBe(false);
    await expect(saveAiKey(bridge, "claudeApiKey", "sk-x", localStorage, failingStore("locked"))).rejects.toThrow("locked");
  });
});
