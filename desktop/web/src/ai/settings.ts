// The AI settings record (settings key "ai"): defaults, reading with the migration
// from the older single-purpose record, and the two API keys, which live in the
// credential store and never in "app_config.json".
import type { ConfigBridge } from "../settings/bridge";
import { credentials } from "../shell/credentials";
import type { CredentialName } from "../shell/invoke";
import { errorText, isObject } from "../shared/values";
import { presetOfPrompt, presetPrompt, CUSTOM_PRESET, type AiTask } from "./presets";

export type AiPlatform = "claude" | "openai" | "ollama";
// In the order the platform choice lists them.
export const AI_PLATFORMS: readonly AiPlatform[] = ["claude", "ollama", "openai"];

export interface AiConnection {
  platform: AiPlatform;
  model: string;
  contextTokens: number;
  claudeApiKey: string;
  ollamaBaseUrl: string;
  openaiBaseUrl: string;
  openaiApiKey: string;
}

export interface AiTaskSettings {
  enabled: boolean;
  preset: string;
  prompt: string;
}

export interface AiSettings {
  connection: AiConnection;
  tasks: {
    summary: AiTaskSettings & { autoOnFinish: boolean };
    dictation: AiTaskSettings;
  };
}

export const AI_SETTINGS_KEY = "ai";
export const LEGACY_AI_KEY = "summarize.llm";
export const LEGACY_AUTO_KEY = "summarize.autoOnFinish";
// The local-storage entry of older versions; the start-up migration copies it to
// "summarize.llm" without its keys, so they are still here until moved.
export const LEGACY_STORAGE_ENTRY = "prefs_llm_config";

export const DEFAULT_CONTEXT_TOKENS = 65536;
export const CONTEXT_TOKENS_MIN = 4096;
export const CONTEXT_TOKENS_MAX = 1048576;
export const CONTEXT_TOKENS_STEP = 4096;
export const DEFAULT_OLLAMA_BASE_URL = "http://localhost:11434";
export const DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";

const DEFAULT_MODELS: Record<AiPlatform, string> = {
  claude: "claude-sonnet-5",
  openai: "gpt-5.6-luna",
  ollama: "gemma4:e2b",
};

export function defaultModelFor(platform: AiPlatform): string {
  return DEFAULT_MODELS[platform];
}

export function isAiPlatform(v: unknown): v is AiPlatform {
  return v === "claude" || v === "openai" || v === "ollama";
}

export function defaultAiSettings(): AiSettings {
  return {
    connection: {
      platform: "claude",
      model: defaultModelFor("claude"),
      contextTokens: DEFAULT_CONTEXT_TOKENS,
      claudeApiKey: "",
      ollamaBaseUrl: DEFAULT_OLLAMA_BASE_URL,
      openaiBaseUrl: DEFAULT_OPENAI_BASE_URL,
      openaiApiKey: "",
    },
    tasks: {
      summary: { enabled: false, autoOnFinish: false, preset: "summary", prompt: presetPrompt("summary") },
      dictation: { enabled: false, preset: "punctuation", prompt: presetPrompt("punctuation") },
    },
  };
}

const text = (v: unknown, fallback: string): string => (typeof v === "string" ? v : fallback);
const flag = (v: unknown, fallback: boolean): boolean => (typeof v === "boolean" ? v : fallback);
// Any whole number of tokens from 1 up is kept: a smaller one than the editor allows
// may come from an edited file and still works, one chunk per line.
const tokens = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isInteger(v) && v >= 1 ? v : fallback);

function taskOf(v: unknown, d: AiTaskSettings): AiTaskSettings {
  const o = isObject(v) ? v : {};
  return { enabled: flag(o.enabled, d.enabled), preset: text(o.preset, d.preset), prompt: text(o.prompt, d.prompt) };
}

// A stored value over the defaults, field by field; a field of the wrong type reads
// as its default, so an edited file cannot break the features.
export function normalizeAiSettings(value: unknown): AiSettings {
  const d = defaultAiSettings();
  const o = isObject(value) ? value : {};
  const c = isObject(o.connection) ? o.connection : {};
  const tasks = isObject(o.tasks) ? o.tasks : {};
  const summary = isObject(tasks.summary) ? tasks.summary : {};
  const platform = isAiPlatform(c.platform) ? c.platform : d.connection.platform;
  return {
    connection: {
      platform,
      model: text(c.model, defaultModelFor(platform)),
      contextTokens: tokens(c.contextTokens, d.connection.contextTokens),
      claudeApiKey: text(c.claudeApiKey, ""),
      ollamaBaseUrl: text(c.ollamaBaseUrl, d.connection.ollamaBaseUrl),
      openaiBaseUrl: text(c.openaiBaseUrl, d.connection.openaiBaseUrl),
      openaiApiKey: text(c.openaiApiKey, ""),
    },
    tasks: {
      summary: { ...taskOf(summary, d.tasks.summary), autoOnFinish: flag(summary.autoOnFinish, d.tasks.summary.autoOnFinish) },
      dictation: taskOf(tasks.dictation, d.tasks.dictation),
    },
  };
}

const nonEmpty = (v: unknown): string | undefined => (typeof v === "string" && v.trim() !== "" ? v : undefined);

// The older record ("summarize.llm") and its auto flag, as today's settings.
export function migrateLegacyAiSettings(legacy: unknown, autoOnFinish: boolean): AiSettings {
  const d = defaultAiSettings();
  if (!isObject(legacy)) return d;
  const platform: AiPlatform = legacy.platform === "ollama" || legacy.platform === "openai" ? legacy.platform : "claude";
  const legacyPrompt = nonEmpty(legacy.prompt);
  const prompt = legacyPrompt !== undefined ? legacyPrompt.split("%s").join("{transcript}") : presetPrompt("summary");
  const enabled = legacy.enabled === true;
  return {
    connection: {
      platform,
      model: nonEmpty(legacy.model) ?? defaultModelFor(platform),
      contextTokens: tokens(legacy.contextTokens, DEFAULT_CONTEXT_TOKENS),
      claudeApiKey: text(legacy.claudeApiKey, ""),
      ollamaBaseUrl: nonEmpty(legacy.ollamaBaseUrl) ?? DEFAULT_OLLAMA_BASE_URL,
      openaiBaseUrl: nonEmpty(legacy.openaiBaseUrl) ?? DEFAULT_OPENAI_BASE_URL,
      openaiApiKey: text(legacy.openaiApiKey, ""),
    },
    tasks: {
      summary: { enabled, autoOnFinish: enabled && autoOnFinish, preset: presetOfPrompt("summary", prompt), prompt },
      dictation: { ...d.tasks.dictation, enabled },
    },
  };
}

const present = (v: unknown): boolean => v !== undefined && v !== null;

// The settings as stored, or derived from the legacy record while "ai" is absent.
// The key fields are whatever the file holds (normally empty); the keys in use are
// those of the credential store (`aiSettingsWithKeys`).
export function readAiSettings(bridge: ConfigBridge): AiSettings {
  const stored = bridge.get<unknown>(AI_SETTINGS_KEY, undefined);
  if (present(stored)) return normalizeAiSettings(stored);
  return migrateLegacyAiSettings(bridge.get<unknown>(LEGACY_AI_KEY, undefined), bridge.get<unknown>(LEGACY_AUTO_KEY, false) === true);
}

export function withoutKeys(settings: AiSettings): AiSettings {
  return { ...settings, connection: { ...settings.connection, claudeApiKey: "", openaiApiKey: "" } };
}

// Writes the settings. The key fields are never taken from `next`: what the file
// holds stays (empty, or a key the store could not take yet, which must not be lost).
export function writeAiSettings(bridge: ConfigBridge, next: AiSettings): void {
  const stored = bridge.get<unknown>(AI_SETTINGS_KEY, undefined);
  const c = isObject(stored) && isObject(stored.connection) ? stored.connection : {};
  bridge.set(AI_SETTINGS_KEY, {
    ...next,
    connection: { ...next.connection, claudeApiKey: text(c.claudeApiKey, ""), openaiApiKey: text(c.openaiApiKey, "") },
  });
}

export function updateAiSettings(bridge: ConfigBridge, change: (current: AiSettings) => AiSettings): void {
  writeAiSettings(bridge, change(readAiSettings(bridge)));
}

// Choosing a platform takes that platform's default model with it.
export function withPlatform(settings: AiSettings, platform: AiPlatform): AiSettings {
  return { ...settings, connection: { ...settings.connection, platform, model: defaultModelFor(platform) } };
}

// Choosing a preset sets both the id and its prompt; editing the prompt makes it custom.
export function withPreset(settings: AiSettings, task: AiTask, preset: string): AiSettings {
  const prompt = presetPrompt(preset);
  if (!prompt) return settings;
  return { ...settings, tasks: { ...settings.tasks, [task]: { ...settings.tasks[task], preset, prompt } } };
}

export function withPrompt(settings: AiSettings, task: AiTask, prompt: string): AiSettings {
  return { ...settings, tasks: { ...settings.tasks, [task]: { ...settings.tasks[task], preset: CUSTOM_PRESET, prompt } } };
}

// --- The API keys in the credential store ---

export type AiKeyField = "claudeApiKey" | "openaiApiKey";
export const AI_KEY_FIELDS: readonly AiKeyField[] = ["claudeApiKey", "openaiApiKey"];
export const AI_KEY_ENTRIES: Record<AiKeyField, CredentialName> = {
  claudeApiKey: "ai.claudeApiKey",
  openaiApiKey: "ai.openaiApiKey",
};

export interface CredentialStore {
  get(name: CredentialName): Promise<string | null>;
  set(name: CredentialName, value: string): Promise<void>;
  remove(name: CredentialName): Promise<void>;
}

export async function readAiKey(field: AiKeyField, store: CredentialStore = credentials): Promise<string> {
  return (await store.get(AI_KEY_ENTRIES[field])) ?? "";
}

// The settings with the key the chosen platform uses, read from the credential store
// each time. Ollama needs none, so it works without a keyring. A store that fails
// rejects: a key is never looked for anywhere else.
export async function aiSettingsWithKeys(bridge: ConfigBridge, store: CredentialStore = credentials): Promise<AiSettings> {
  const settings = withoutKeys(readAiSettings(bridge));
  const platform = settings.connection.platform;
  if (platform === "ollama") return settings;
  const field: AiKeyField = platform === "claude" ? "claudeApiKey" : "openaiApiKey";
  return { ...settings, connection: { ...settings.connection, [field]: await readAiKey(field, store) } };
}

function parseJson(raw: string | null): unknown {
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

interface KeyCopies {
  current: string | undefined;
  legacy: string | undefined;
}

function keyCopies(bridge: ConfigBridge, storage: Storage, field: AiKeyField): KeyCopies {
  const ai = bridge.get<unknown>(AI_SETTINGS_KEY, undefined);
  const llm = bridge.get<unknown>(LEGACY_AI_KEY, undefined);
  const entry = parseJson(storage.getItem(LEGACY_STORAGE_ENTRY));
  return {
    current: isObject(ai) && isObject(ai.connection) ? nonEmpty(ai.connection[field]) : undefined,
    legacy: (isObject(llm) ? nonEmpty(llm[field]) : undefined) ?? (isObject(entry) ? nonEmpty(entry[field]) : undefined),
  };
}

// Empties one key in the file's "ai" and "summarize.llm" and in the legacy entry;
// called only after the store took the key.
export function blankKeyCopies(bridge: ConfigBridge, storage: Storage, field: AiKeyField): void {
  const ai = bridge.get<unknown>(AI_SETTINGS_KEY, undefined);
  if (isObject(ai) && isObject(ai.connection) && nonEmpty(ai.connection[field]) !== undefined)
    bridge.set(AI_SETTINGS_KEY, { ...ai, connection: { ...ai.connection, [field]: "" } });
  const llm = bridge.get<unknown>(LEGACY_AI_KEY, undefined);
  if (isObject(llm) && nonEmpty(llm[field]) !== undefined) bridge.set(LEGACY_AI_KEY, { ...llm, [field]: "" });
  const entry = parseJson(storage.getItem(LEGACY_STORAGE_ENTRY));
  if (isObject(entry) && nonEmpty(entry[field]) !== undefined) storage.setItem(LEGACY_STORAGE_ENTRY, JSON.stringify({ ...entry, [field]: "" }));
}

export interface AiKeyFailure {
  entry: CredentialName;
  message: string;
}

// Puts every key found in the file or the legacy entry into the credential store and
// blanks those copies once the store confirmed. A key in "ai" is the newest and
// replaces the stored one; a legacy key fills only an empty entry (the stored one is
// newer) and is blanked either way. A failing store leaves every copy as it was.
export async function moveAiKeysToStore(bridge: ConfigBridge, storage: Storage = localStorage, store: CredentialStore = credentials): Promise<AiKeyFailure[]> {
  const failures: AiKeyFailure[] = [];
  for (const field of AI_KEY_FIELDS) {
    const { current, legacy } = keyCopies(bridge, storage, field);
    if (current === undefined && legacy === undefined) continue;
    const entry = AI_KEY_ENTRIES[field];
    try {
      if (current !== undefined) await store.set(entry, current);
      else if (!(await store.get(entry))) await store.set(entry, legacy as string);
    } catch (e) {
      failures.push({ entry, message: errorText(e) });
      continue;
    }
    blankKeyCopies(bridge, storage, field);
  }
  return failures;
}

// A key typed in the settings: into the store (an empty one removes the entry), and
// then any clear-text copy left in the file goes.
export async function saveAiKey(bridge: ConfigBridge, field: AiKeyField, value: string, storage: Storage = localStorage, store: CredentialStore = credentials): Promise<void> {
  const entry = AI_KEY_ENTRIES[field];
  if (value.trim() === "") await store.remove(entry);
  else await store.set(entry, value);
  blankKeyCopies(bridge, storage, field);
}

// Once when the main window starts: writes "ai" derived from the legacy record when it
// is absent (without keys), then moves the keys. Resolves with the entries that failed.
export async function settleAiSettings(bridge: ConfigBridge, storage: Storage = localStorage, store: CredentialStore = credentials): Promise<AiKeyFailure[]> {
  if (!present(bridge.get<unknown>(AI_SETTINGS_KEY, undefined)) && present(bridge.get<unknown>(LEGACY_AI_KEY, undefined)))
    bridge.set(AI_SETTINGS_KEY, withoutKeys(readAiSettings(bridge)));
  return await moveAiKeysToStore(bridge, storage, store);
}
