// Getting model files onto disk through the backend's `download_model`, and the
// flows around it: the default model, catalog installs, helper models, the
// options they produce, selecting a model and the models-folder pass.
import { catalogueText } from "../i18n/catalogue";
import { dialog, emit, invoke, listen, type DownloadIntegrity, type ModelCapabilities, type ModelMetadata } from "../shell";
import { toast } from "../views/toast";
import {
  builtinCatalog,
  catalogDownloadSources,
  catalogFileName,
  defaultModel,
  findInstalledModel,
  hasModelExtension,
  helperModel,
  lastPathSegment,
  type CatalogModel,
  type DownloadSource,
  type ModelCatalog,
} from "./catalog";
import { fileName, isModelFileUsable, joinPath, listModelFiles, removePartialDownloads } from "./files";

export const VAD_MODEL_FILE = "ggml-silero-v6.2.0.bin";
export const DIARIZATION_MODEL_FILE = "nemotron-3-diarization-Q8_0.gguf";
// This build's engine cannot diarize, so its helper model is never fetched.
export const DIARIZATION_SUPPORTED = false;

export type SourcesOutcome =
  | { status: "busy" }
  | { status: "cancelled"; path?: string }
  | { status: "completed"; path: string }
  | { status: "failed"; error?: unknown };

export type InstallOutcome = { status: "busy" | "offline" | "cancelled" | "unverified" } | { status: "installed"; path: string };

// The progress notice of the main window, as the flows here use it.
export interface ProgressNoticeControls {
  setOpen(open: boolean): void;
  setMessage(message: string): void;
  setProgress(progress: number | null): void;
}

// The settings the flows read and write.
export interface SettingsAccess {
  get<T>(key: string, fallback: T): T;
  set(key: string, value: unknown): void;
}

function integrityOf(source: DownloadSource): DownloadIntegrity | null {
  if (source.size === undefined && source.sha256 === undefined) return null;
  const out: Partial<DownloadIntegrity> = {};
  if (source.size !== undefined) out.size = source.size;
  if (source.sha256 !== undefined) out.sha256 = source.sha256;
  return out as DownloadIntegrity;
}

const RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

function randomSuffix(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => RANDOM_ALPHABET[b % RANDOM_ALPHABET.length]).join("");
}

// A link's last segment names the file only when it is a plain name with a model extension.
function linkFileName(url: string): string {
  const segment = lastPathSegment(url);
  const plain = segment !== "" && segment !== "." && segment !== ".." && !/[/\\\0]/.test(segment);
  return plain && hasModelExtension(segment) ? segment : "ggml-model.bin";
}

export async function linkTargetPath(url: string): Promise<string> {
  const folder = await invoke("get_models_folder");
  const name = linkFileName(url);
  const path = joinPath(folder, name);
  if (!(await isModelFileUsable(path))) return path;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot + 1) : "bin";
  return joinPath(folder, `ggml-model_${randomSuffix()}.${ext}`);
}

// The published path, or undefined when the download was cancelled.
export async function downloadModelFile(source: DownloadSource, target?: string): Promise<string | undefined> {
  const path = target ?? (await linkTargetPath(source.url));
  const reply = await invoke("download_model", { url: source.url, path, integrity: integrityOf(source) });
  return reply.status === "completed" ? reply.path : undefined;
}

export function cancelModelDownload(): Promise<void> {
  return emit("abort_download", null);
}

export function classifyDownloadError(error: unknown): "verification" | "other" {
  const text = error instanceof Error ? error.message : String(error);
  return text.includes("Corrupt download: expected sha256") || text.includes("Incomplete download: expected") ? "verification" : "other";
}

// The model's metadata, or null (logged with `note`) when the backend cannot read it.
export async function readMetadata(path: string, note: string): Promise<ModelMetadata | null> {
  try {
    return await invoke("get_model_metadata", { modelPath: path });
  } catch (e) {
    console.error(note, e);
    return null;
  }
}

// Whether the voice-activity model a model needs is there (fetched after a yes).
export async function ensureVadForModel(metadata: ModelMetadata | null, progress?: ProgressNoticeControls): Promise<boolean> {
  if (!metadata?.capabilities.requires_vad) return true;
  const folder = await invoke("get_models_folder");
  const path = joinPath(folder, VAD_MODEL_FILE);
  if (await isModelFileUsable(path)) return true;
  const yes = await dialog.ask(catalogueText("vadRequiredBody"), { title: catalogueText("vadRequiredTitle"), kind: "info" });
  if (!yes) return false;
  const vad = helperModel("vad");
  if (progress) {
    progress.setMessage(catalogueText("downloadingSileroVad"));
    progress.setProgress(0);
    progress.setOpen(true);
  }
  try {
    await invoke("download_model", { url: vad.url, path, integrity: { size: vad.size, sha256: vad.sha256 } });
  } finally {
    progress?.setOpen(false);
  }
  if (progress) toast.success(catalogueText("downloadComplete"));
  return true;
}

let sourcesRunning = false;

// The default model of the built-in catalog, or the given link, then the voice-activity check.
// `model` (a catalog model, with its mirrors and checksum) stands in for the default.
export async function downloadModelFromSources(
  options: { url?: string; replacePath?: string; catalog?: ModelCatalog; model?: CatalogModel } = {},
): Promise<SourcesOutcome> {
  if (sourcesRunning) return { status: "busy" };
  sourcesRunning = true;
  try {
    const model = options.url ? undefined : (options.model ?? defaultModel(options.catalog ?? builtinCatalog));
    const sources: DownloadSource[] = options.url ? [{ url: options.url }] : model ? catalogDownloadSources(model) : [];
    let lastError: unknown;
    for (const source of sources) {
      let path: string | undefined;
      try {
        path = await downloadModelFile(source, options.replacePath);
      } catch (e) {
        console.error(`[model] failed to download from ${source.url}:`, e);
        lastError = e;
        continue;
      }
      if (path === undefined) return { status: "cancelled" };
      const metadata = await readMetadata(path, "failed to read GGUF metadata:");
      if (!(await ensureVadForModel(metadata))) return { status: "cancelled", path };
      return { status: "completed", path };
    }
    return lastError === undefined ? { status: "failed" } : { status: "failed", error: lastError };
  } finally {
    sourcesRunning = false;
  }
}

export interface CatalogInstallSnapshot {
  active: { id: string; name: string; progress: number | null } | null;
  unverified: string | null;
  completed: number;
}

// The catalog install state of the page: at most one install at a time.
export class CatalogInstallState {
  private snapshot: CatalogInstallSnapshot = { active: null, unverified: null, completed: 0 };
  private readonly subscribers = new Set<() => void>();

  get = (): CatalogInstallSnapshot => this.snapshot;

  subscribe = (fn: () => void): (() => void) => {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  };

  update(change: Partial<CatalogInstallSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change };
    for (const fn of Array.from(this.subscribers)) fn();
  }
}

export const catalogInstallState = new CatalogInstallState();

export async function installCatalogModel(model: CatalogModel, state: CatalogInstallState = catalogInstallState): Promise<InstallOutcome> {
  if (state.get().active) return { status: "busy" };
  state.update({ active: { id: model.id, name: model.name, progress: null }, unverified: null });
  let stop: (() => void) | undefined;
  try {
    stop = await listen("download_progress", ([done, total]) => {
      const active = state.get().active;
      if (!active || active.id !== model.id || !(total > 0)) return;
      const progress = Math.min(100, (done / total) * 100);
      if (active.progress === null || progress > active.progress) state.update({ active: { ...active, progress } });
    });
    if (!(await invoke("is_online", {}))) return { status: "offline" };
    const folder = await invoke("get_models_folder");
    const source: DownloadSource = { url: model.url };
    if (model.size !== undefined) source.size = model.size;
    if (model.sha256 !== undefined) source.sha256 = model.sha256;
    let path: string | undefined;
    try {
      path = await downloadModelFile(source, joinPath(folder, catalogFileName(model)));
    } catch (e) {
      if (classifyDownloadError(e) !== "verification") throw e;
      console.warn("[models] the download did not match the catalog:", e);
      state.update({ unverified: model.id });
      return { status: "unverified" };
    }
    if (path === undefined) return { status: "cancelled" };
    state.update({ completed: state.get().completed + 1 });
    return { status: "installed", path };
  } finally {
    stop?.();
    state.update({ active: null });
  }
}

export interface HelperRequest {
  fileName: string;
  catalogId: string;
  title: string;
  question: string;
  progressText: string;
}

export async function ensureHelperModel(request: HelperRequest, progress: ProgressNoticeControls): Promise<boolean> {
  const folder = await invoke("get_models_folder");
  const path = joinPath(folder, request.fileName);
  if (await isModelFileUsable(path)) return true;
  const yes = await dialog.ask(request.question, { title: request.title, kind: "info" });
  if (!yes) return false;
  const helper = helperModel(request.catalogId);
  progress.setMessage(request.progressText);
  progress.setProgress(0);
  progress.setOpen(true);
  try {
    await invoke("download_model", { url: helper.url, path, integrity: { size: helper.size, sha256: helper.sha256 } });
  } finally {
    progress.setOpen(false);
  }
  toast.success(catalogueText("downloadComplete"));
  return true;
}

export function ensureDiarizationModel(progress: ProgressNoticeControls): Promise<boolean> {
  if (!DIARIZATION_SUPPORTED) return Promise.resolve(false);
  return ensureHelperModel(
    {
      fileName: DIARIZATION_MODEL_FILE,
      catalogId: "diarize",
      title: catalogueText("diarizationTitle"),
      question: catalogueText("diarizationQuestion"),
      progressText: catalogueText("downloadingDiarizationModel"),
    },
    progress,
  );
}

export function ensureStableTimestampsModel(progress: ProgressNoticeControls): Promise<boolean> {
  return ensureHelperModel(
    {
      fileName: VAD_MODEL_FILE,
      catalogId: "vad",
      title: catalogueText("stableTimestamps"),
      question: catalogueText("stableTimestampsVadQuestion"),
      progressText: catalogueText("downloadingVadModel"),
    },
    progress,
  );
}

async function setHelperSwitch(key: string, on: boolean, settings: SettingsAccess, setUp: () => Promise<boolean>, note: string): Promise<void> {
  if (!on) return settings.set(key, false);
  try {
    if (await setUp()) settings.set(key, true);
  } catch (e) {
    console.error(note, e);
    toast.error(e instanceof Error ? e.message : String(e));
  }
}

export function setDiarization(on: boolean, settings: SettingsAccess, progress: ProgressNoticeControls): Promise<void> {
  return setHelperSwitch("transcription.recognizeSpeakers", on, settings, () => ensureDiarizationModel(progress), "diarization setup failed:");
}

export function setStableTimestamps(on: boolean, settings: SettingsAccess, progress: ProgressNoticeControls): Promise<void> {
  return setHelperSwitch("transcription.stableTimestamps", on, settings, () => ensureStableTimestampsModel(progress), "stable timestamps setup failed:");
}

export interface HelperOptions {
  diarize_model?: string;
  vad_model?: string;
  stable_timestamps?: boolean;
}

export async function helperDaverizeziOptions(
  settings: { recognizeSpeakers: boolean; stableTimestamps: boolean },
  metadata: ModelMetadata | null,
  modelsFolder: () => Promise<string> = () => invoke("get_models_folder"),
): Promise<HelperOptions> {
  const needsVad = settings.stableTimestamps || metadata?.capabilities.requires_vad === true;
  if (!settings.recognizeSpeakers && !needsVad) return {};
  const folder = await modelsFolder();
  const out: HelperOptions = {};
  if (settings.recognizeSpeakers) out.diarize_model = joinPath(folder, DIARIZATION_MODEL_FILE);
  if (needsVad) out.vad_model = joinPath(folder, VAD_MODEL_FILE);
  if (settings.stableTimestamps) out.stable_timestamps = true;
  return out;
}

export function stripUnsupportedOptions<T extends Record<string, unknown>>(options: T, capabilities: ModelCapabilities | null | undefined): T {
  if (!capabilities) return options;
  const copy: Record<string, unknown> = { ...options };
  if (!capabilities.text_prompts) delete copy.init_prompt;
  if (!capabilities.translation) delete copy.translate;
  return copy as T;
}

export function adjustLanguageToModel(language: string, capabilities: ModelCapabilities): string {
  if (language === "auto" && capabilities.language_detection) return language;
  if (capabilities.languages.includes(language)) return language;
  if (capabilities.language_detection) return "auto";
  return capabilities.languages[0] ?? "en";
}

// Makes `path` the current model; false when its voice-activity model was declined.
export async function selectModel(path: string, settings: SettingsAccess, progress?: ProgressNoticeControls): Promise<boolean> {
  const metadata = await readMetadata(path, "failed to read GGUF metadata:");
  if (!(await ensureVadForModel(metadata, progress))) return false;
  if (metadata) {
    const options = settings.get<Record<string, unknown>>("transcription.modelOptions", {});
    const lang = typeof options.lang === "string" ? options.lang : "auto";
    const adjusted = adjustLanguageToModel(lang, metadata.capabilities);
    if (adjusted !== lang) settings.set("transcription.modelOptions", { ...options, lang: adjusted });
  }
  settings.set("model.path", path);
  return true;
}

// What "Re-download" writes into an invalid file: the catalog model the file
// holds, else the default model.
export async function redownloadInto(path: string, catalog: ModelCatalog = builtinCatalog): Promise<SourcesOutcome> {
  const name = fileName(path);
  const holder = catalog.models.find((m) => findInstalledModel(catalog.models, m, [{ name, path }], null) !== undefined);
  return downloadModelFromSources({ replacePath: path, catalog, ...(holder ? { model: holder } : {}) });
}

export async function openMainViewModelPass(settings: SettingsAccess, redownload: (path: string) => void = (p) => void redownloadInto(p)): Promise<void> {
  try {
    await removePartialDownloads();
    const files = await listModelFiles();
    for (const f of files.filter((x) => !x.valid)) {
      console.error(`corrupt model file ${f.path}: ${f.reason ?? ""}`);
      toast.error(catalogueText("corruptModelTitle"), {
        description: catalogueText("corruptModelBody", { name: f.name }),
        duration: 0,
        action: { label: catalogueText("redownload"), onClick: () => redownload(f.path) },
      });
    }
    const valid = files.filter((x) => x.valid);
    const current = settings.get<string | null>("model.path", null);
    if (valid.length === 0) {
      if (current !== null) settings.set("model.path", null);
    } else if (!current || !valid.some((x) => x.path === current)) {
      settings.set("model.path", valid[0]!.path);
    }
  } catch (e) {
    console.error("models folder pass failed:", e);
  }
}
