// The model catalog: the copy built into the interface, the rules that accept or
// drop its entries, ordering for a language, and recognising installed models.
import { isObject } from "../shared/values";
import { catalogueText } from "../i18n/catalogue";
import { http } from "../shell";
import { BUILTIN_CATALOG_DATA } from "./builtin-catalog";

export type CatalogTag = "recommended" | "accurate" | "fast" | "small" | "dictation";
export const KNOWN_TAGS: readonly CatalogTag[] = ["recommended", "accurate", "fast", "small", "dictation"];

export interface CatalogModel {
  id: string;
  name: string;
  languages: string[];
  tags: CatalogTag[];
  publisher: { name: string; url?: string };
  license?: string;
  url: string;
  mirrors: string[];
  size?: number;
  sha256?: string;
  minAppVersion?: string;
  description: Record<string, string>;
}

export interface HelperModel {
  id: string;
  filename: string;
  url: string;
  size: number;
  sha256: string;
}

export interface ModelCatalog {
  models: CatalogModel[];
  helperModels: HelperModel[];
  defaults: Record<string, string>;
}

export interface DownloadSource {
  url: string;
  size?: number;
  sha256?: string;
}

const ID_PATTERN = /^[a-z0-9][a-z0-9._-]*$/i;
const SHA256_PATTERN = /^[0-9a-f]{64}$/i;
const MODEL_EXTENSION = /\.(bin|gguf)$/i;

export const RTL_DESCRIPTION_LANGUAGES: readonly string[] = ["he", "ar", "fa", "ur", "yi"];
const LEGACY_LANGUAGES: Record<string, string> = { iw: "he", nb: "no", nn: "no", in: "id", ji: "yi", jw: "jv" };

// Files in the models folder that are never offered as transcription models.
export const NEVER_LISTED: readonly string[] = [
  "ggml-silero-v6.2.0.bin",
  "nemotron-3-diarization-Q8_0.gguf",
  "diar_streaming_sortformer_4spk-v2.q8_0.gguf",
  "wespeaker_en_voxceleb_CAM++.onnx",
  "segmentation-3.0.onnx",
];

export function hasModelExtension(name: string): boolean {
  return MODEL_EXTENSION.test(name);
}

const trimmedText = (v: unknown): string | undefined => (typeof v === "string" ? v.trim() : undefined);

function parseUrl(text: string, schemes: readonly string[]): URL | undefined {
  try {
    const u = new URL(text);
    return schemes.includes(u.protocol) ? u : undefined;
  } catch {
    return undefined;
  }
}

export function lastPathSegment(url: string): string {
  let path: string;
  try {
    path = new URL(url).pathname;
  } catch {
    path = url.split(/[?#]/, 1)[0] ?? "";
  }
  const parts = path.split("/");
  return parts[parts.length - 1] ?? "";
}

function isModelUrl(text: string): boolean {
  const u = parseUrl(text, ["https:"]);
  return u !== undefined && hasModelExtension(lastPathSegment(u.href));
}

function isSafeSize(v: unknown): v is number {
  return typeof v === "number" && Number.isSafeInteger(v) && v > 0;
}

function parseLanguages(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const item of v) {
    const code = trimmedText(item)?.toLowerCase();
    if (code === undefined || !(code === "*" || /^[a-z]{2,3}$/.test(code))) continue;
    if (!out.includes(code)) out.push(code);
  }
  return out;
}

function parseModel(v: unknown): CatalogModel | undefined {
  if (!isObject(v)) return undefined;
  const id = trimmedText(v.id);
  const name = trimmedText(v.name);
  const url = trimmedText(v.url);
  if (!id || !ID_PATTERN.test(id) || !name || !url || !isModelUrl(url)) return undefined;
  const languages = parseLanguages(v.languages);
  if (languages.length === 0) return undefined;
  const publisher = isObject(v.publisher) ? v.publisher : undefined;
  const publisherName = trimmedText(publisher?.name);
  if (!publisherName) return undefined;
  const description: Record<string, string> = {};
  if (isObject(v.description)) {
    for (const [locale, text] of Object.entries(v.description)) {
      const t = trimmedText(text);
      if (t) description[locale] = t;
    }
  }
  if (!description["en-US"]) return undefined;
  let sha256: string | undefined;
  if (v.sha256 !== undefined && v.sha256 !== null) {
    const s = trimmedText(v.sha256);
    if (s === undefined || !SHA256_PATTERN.test(s)) return undefined;
    sha256 = s.toLowerCase();
  }
  const mirrors: string[] = [];
  if (sha256 && Array.isArray(v.mirrors)) {
    for (const m of v.mirrors) {
      const t = trimmedText(m);
      if (t && t !== url && isModelUrl(t) && !mirrors.includes(t)) mirrors.push(t);
    }
  }
  const rawTags = Array.isArray(v.tags) ? v.tags.map(trimmedText) : [];
  const tags = KNOWN_TAGS.filter((t) => rawTags.includes(t));
  const model: CatalogModel = { id, name, languages, tags, publisher: { name: publisherName }, url, mirrors, description };
  const publisherUrl = trimmedText(publisher?.url);
  if (publisherUrl && parseUrl(publisherUrl, ["https:", "http:"])) model.publisher.url = publisherUrl;
  const license = trimmedText(v.license);
  if (license) model.license = license;
  if (isSafeSize(v.size)) model.size = v.size;
  if (sha256) model.sha256 = sha256;
  const minAppVersion = trimmedText(v.minAppVersion);
  if (minAppVersion) model.minAppVersion = minAppVersion;
  return model;
}

function parseHelper(v: unknown): HelperModel | undefined {
  if (!isObject(v)) return undefined;
  const id = trimmedText(v.id);
  const filename = trimmedText(v.filename);
  const url = trimmedText(v.url);
  const sha256 = trimmedText(v.sha256);
  if (!id || !ID_PATTERN.test(id) || !filename || !ID_PATTERN.test(filename)) return undefined;
  if (!url || !parseUrl(url, ["https:"]) || !isSafeSize(v.size) || !sha256 || !SHA256_PATTERN.test(sha256)) return undefined;
  return { id, filename, url, size: v.size, sha256: sha256.toLowerCase() };
}

function parseDefaults(v: unknown, models: readonly CatalogModel[]): Record<string, string> {
  const out: Record<string, string> = {};
  if (!isObject(v)) return out;
  const ids = new Set(models.map((m) => m.id));
  for (const [rawKey, value] of Object.entries(v)) {
    const trimmed = rawKey.trim();
    const key = /^[A-Z]{2}$/.test(trimmed) ? trimmed : trimmed.toLowerCase();
    if (!(key === "*" || /^[a-z]{2,3}$/.test(key) || /^[A-Z]{2}$/.test(key))) continue;
    const id = trimmedText(value);
    if (id && ids.has(id)) out[key] = id;
  }
  return out;
}

// A parsed JSON value as a catalog; undefined when it holds no valid model.
export function parseModelCatalog(value: unknown): ModelCatalog | undefined {
  if (!isObject(value) || !Array.isArray(value.models)) return undefined;
  const models: CatalogModel[] = [];
  const seen = new Set<string>();
  for (const entry of value.models) {
    const m = parseModel(entry);
    if (!m || seen.has(m.id.toLowerCase())) continue;
    seen.add(m.id.toLowerCase());
    models.push(m);
  }
  if (models.length === 0) return undefined;
  const helperModels: HelperModel[] = [];
  if (Array.isArray(value.helperModels)) {
    for (const entry of value.helperModels) {
      const h = parseHelper(entry);
      if (h && !helperModels.some((x) => x.id === h.id)) helperModels.push(h);
    }
  }
  return { models, helperModels, defaults: parseDefaults(value.defaults, models) };
}

const EMPTY_CATALOG: ModelCatalog = { models: [], helperModels: [], defaults: {} };

// Fixed for the life of the page, once the start-up has run.
export let builtinCatalog: ModelCatalog = parseModelCatalog(BUILTIN_CATALOG_DATA) ?? EMPTY_CATALOG;

// Test builds only, at start-up: a generated catalog in place of the built-in one.
export function replaceBuiltinCatalog(value: unknown): void {
  builtinCatalog = parseModelCatalog(value) ?? EMPTY_CATALOG;
}

export function helperModel(id: string, catalog: ModelCatalog = builtinCatalog): HelperModel {
  const h = catalog.helperModels.find((x) => x.id === id);
  if (!h) throw new Error(`The model catalog has no helper model "${id}"`);
  return h;
}

// The "*" default of the built-in catalog.
export function defaultModel(catalog: ModelCatalog = builtinCatalog): CatalogModel | undefined {
  const id = catalog.defaults["*"];
  return id === undefined ? undefined : catalog.models.find((m) => m.id === id);
}

export function catalogDownloadSources(model: CatalogModel): DownloadSource[] {
  return [model.url, ...model.mirrors].map((url) => {
    const s: DownloadSource = { url };
    if (model.size !== undefined) s.size = model.size;
    if (model.sha256 !== undefined) s.sha256 = model.sha256;
    return s;
  });
}

export function catalogFileName(model: CatalogModel): string {
  const segment = lastPathSegment(model.url);
  const dot = segment.lastIndexOf(".");
  const ext = dot > 0 ? segment.slice(dot + 1).toLowerCase() : "";
  return `${model.id}.${ext || "bin"}`;
}

export function catalogLanguages(models: readonly CatalogModel[]): string[] {
  const set = new Set<string>();
  for (const m of models) for (const l of m.languages) if (l !== "*") set.add(l);
  return [...set].sort();
}

let languageNames: Map<string, string> | undefined;

function englishLanguageNames(): Map<string, string> {
  if (languageNames) return languageNames;
  const table = new Map<string, string>();
  let names: Intl.DisplayNames | undefined;
  try {
    names = new Intl.DisplayNames(["en"], { type: "language" });
  } catch {
    names = undefined;
  }
  const letters = "abcdefghijklmnopqrstuvwxyz";
  if (names) {
    for (const a of letters) {
      for (const b of letters) {
        const code = a + b;
        if (code in LEGACY_LANGUAGES) continue;
        let name: string | undefined;
        try {
          name = names.of(code);
        } catch {
          name = undefined;
        }
        if (!name || name.toLowerCase() === code) continue;
        table.set(name.toLowerCase(), code);
      }
    }
  }
  languageNames = table;
  return table;
}

// A language setting or name as a catalog language code; undefined for "auto" or unknown.
export function normalizeLanguage(text: string | null | undefined): string | undefined {
  let t = (text ?? "").trim().toLowerCase();
  if (t === "" || t === "auto") return undefined;
  t = t.replace(/\s*\([^)]*\)\s*$/, "");
  t = t.split(/[-_]/, 1)[0] ?? "";
  if (/^[a-z]{2}$/.test(t)) return LEGACY_LANGUAGES[t] ?? t;
  return englishLanguageNames().get(t);
}

export function pickCatalogLanguage(transcriptionLanguage: string | null | undefined, interfaceLanguage: string | null | undefined, models: readonly CatalogModel[]): string {
  const lang = normalizeLanguage(transcriptionLanguage) ?? normalizeLanguage(interfaceLanguage);
  return lang !== undefined && catalogLanguages(models).includes(lang) ? lang : "*";
}

function versionParts(v: string): number[] | undefined {
  const out: number[] = [];
  for (const part of v.split(".")) {
    const m = /^\d+/.exec(part);
    if (!m) return undefined;
    out.push(Number.parseInt(m[0], 10));
  }
  return out;
}

// Whether version a is newer than b; an unknown b counts as older.
export function isNewerVersion(a: string, b: string | null | undefined): boolean {
  const pa = versionParts(a);
  if (!pa) return false;
  if (!b) return true;
  const pb = versionParts(b);
  if (!pb) return true;
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

export function filterByAppVersion(models: readonly CatalogModel[], appVersion: string): CatalogModel[] {
  return models.filter((m) => m.minAppVersion === undefined || (appVersion !== "" && !isNewerVersion(m.minAppVersion, appVersion)));
}

export interface Recommendation {
  primary: CatalogModel[];
  multilingual: CatalogModel[];
  recommendedId: string | undefined;
}

export function recommendModels(models: readonly CatalogModel[], language: string): Recommendation {
  const multi = models.filter((m) => m.languages.includes("*"));
  const specific = language === "*" ? multi : models.filter((m) => m.languages.includes(language));
  const others = multi.filter((m) => !specific.includes(m));
  const recommended = (list: CatalogModel[]) => list.find((m) => m.tags.includes("recommended"));
  const pick = recommended(specific) ?? recommended(others);
  return {
    primary: pick ? [pick, ...specific.filter((m) => m !== pick)] : [...specific],
    multilingual: others.filter((m) => m !== pick),
    recommendedId: pick?.id,
  };
}

export interface InstalledMatch {
  path: string;
  selected: boolean;
}

// The installed file that holds `model`, by its catalog file name or, when no
// other model shares it, by its source's file name.
export function findInstalledModel(
  models: readonly CatalogModel[],
  model: CatalogModel,
  installed: readonly { name: string; path: string }[],
  selectedPath: string | null | undefined,
): InstalledMatch | undefined {
  const answer = (f: { path: string }) => ({ path: f.path, selected: f.path === selectedPath });
  const own = catalogFileName(model).toLowerCase();
  const byOwn = installed.find((f) => f.name.toLowerCase() === own);
  if (byOwn) return answer(byOwn);
  const segment = lastPathSegment(model.url).toLowerCase();
  if (models.some((m) => m.id !== model.id && lastPathSegment(m.url).toLowerCase() === segment)) return undefined;
  const bySegment = installed.find((f) => f.name.toLowerCase() === segment);
  return bySegment ? answer(bySegment) : undefined;
}

export function localizedDescription(model: CatalogModel, locale: string): { text: string; dir: "ltr" | "rtl" } {
  const key = model.description[locale] !== undefined ? locale : "en-US";
  const language = (key.split("-", 1)[0] ?? "").toLowerCase();
  return { text: model.description[key] ?? "", dir: RTL_DESCRIPTION_LANGUAGES.includes(language) ? "rtl" : "ltr" };
}

export function formatModelSize(bytes: number, locale: string): string {
  const giga = bytes >= 1_000_000_000;
  const value = giga ? bytes / 1e9 : Math.max(1, bytes / 1e6);
  const options: Intl.NumberFormatOptions = { style: "unit", unit: giga ? "gigabyte" : "megabyte", maximumFractionDigits: giga ? 1 : 0 };
  try {
    return new Intl.NumberFormat(locale, options).format(value);
  } catch {
    return new Intl.NumberFormat("en-US", options).format(value);
  }
}

// The name shown for a model file that has no stored display name.
export function modelDisplayName(fileName: string): string {
  const bare = fileName.replace(MODEL_EXTENSION, "").replace(/^ggml[-_]?/, "");
  if (bare === "" || bare === "model") return catalogueText("customModel");
  return bare
    .replace(/[-_]+/g, " ")
    .split(" ")
    .map((w) => (w ? w[0]!.toUpperCase() + w.slice(1) : w))
    .join(" ");
}

declare const __NEMBROSA_MODEL_CATALOG_URL__: string;
const REMOTE_CATALOG_URL = typeof __NEMBROSA_MODEL_CATALOG_URL__ === "string" ? __NEMBROSA_MODEL_CATALOG_URL__ : "";
const REMOTE_CATALOG_TIMEOUT_MS = 10_000;

// The remote catalog, or undefined (then the built-in one stays). Without an
// address set at build time nothing is fetched.
export async function fetchRemoteCatalog(
  url: string = REMOTE_CATALOG_URL,
  fetcher: (url: string, init: { signal: AbortSignal }) => Promise<Response> = (u, init) => http.fetch(u, init),
): Promise<ModelCatalog | undefined> {
  if (!url) return undefined;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REMOTE_CATALOG_TIMEOUT_MS);
  try {
    const response = await fetcher(url, { signal: abort.signal });
    if (!response.ok) return undefined;
    return parseModelCatalog(await response.json());
  } catch (e) {
    console.warn("[models] using the bundled catalog:", e);
    return undefined;
  } finally {
    clearTimeout(timer);
  }
}
