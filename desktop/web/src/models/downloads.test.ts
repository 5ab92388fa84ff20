import { afterEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../shell/mock";
import type { ModelCapabilities } from "../shell";
import { freshPage, settle } from "../test/mock-window";
import { resetToastsForTests, toast } from "../views/toast";
import { builtinCatalog, type CatalogModel } from "./catalog";
import {
  adjustLanguageToModel,
  CatalogInstallState,
  classifyDownloadError,
  downloadModelFromSources,
  helperDaverizeziOptions,
  installCatalogModel,
  linkTargetPath,
  openMainViewModelPass,
  redownloadInto,
  selectModel,
  setDiarization,
  setStableTimestamps,
  stripUnsupportedOptions,
  type SettingsAccess,
} from "./downloads";

afterEach(() => resetToastsForTests());

const FOLDER = "/data/models";
const caps = (over: Partial<ModelCapabilities> = {}): ModelCapabilities => ({
  engine: "whisper",
  requires_vad: false,
  languages: ["en"],
  language_detection: false,
  streaming: false,
  translation: false,
  timestamps: true,
  text_prompts: false,
  ...over,
});

type Download = (args: { url: string; path: string; integrity: unknown }) => unknown;

// A models folder the mock backend serves: file name -> valid.
function modelsPage(files: Record<string, boolean> = {}, download: Download = (a) => ({ status: "completed", path: a.path })) {
  const page = freshPage();
  const b = page.backend;
  const folder = new Map(Object.entries(files));
  const path = (name: string) => `${FOLDER}/${name}`;
  b.handle("get_models_folder", () => FOLDER);
  b.handle("plugin:fs|read_dir", () => [...folder.keys()].map((name) => ({ name, isFile: !name.endsWith("/"), isDirectory: name.endsWith("/"), isSymlink: false })));
  b.handle("plugin:fs|exists", (a) => folder.has(String(a.path).slice(FOLDER.length + 1)));
  b.handle("check_model_files", (a) => (a.paths as string[]).map((p) => ({ path: p, valid: folder.get(p.slice(FOLDER.length + 1)) ?? false, size: 1, reason: folder.get(p.slice(FOLDER.length + 1)) ? null : "too small" })));
  b.handle("cleanup_partial_downloads", () => [path("x.bin.part")]);
  b.handle("get_model_metadata", () => ({ format: "ggml", capabilities: caps() }));
  b.handle("is_online", () => true);
  b.handle("download_model", async (a) => {
    const reply = await download(a as Parameters<Download>[0]);
    if ((reply as { status: string }).status === "completed") folder.set(String(a.path).slice(FOLDER.length + 1), true);
    return reply;
  });
  return { backend: b, folder };
}

function memorySettings(initial: Record<string, unknown> = {}): SettingsAccess & { values: Record<string, unknown> } {
  const values = { ...initial };
  return { values, get: (k, f) => (k in values ? (values[k] as never) : f), set: (k, v) => void (values[k] = v) };
}

const downloads = (b: MockBackend) => b.callsOf("download_model").map((c) => c.args);
const turbo = builtinCatalog.models.find((m) => m.id === "whisper-large-v3-turbo")!;

describe("the default model or a link", () => {
  it("tries the mirror after a failing source, into the same target, with the checksum", async () => {
    const { backend } = modelsPage({}, (a) => {
      if (a.url === turbo.url) throw "Download failed: network unreachable";
      return { status: "completed", path: a.path };
    });
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const outcome = await downloadModelFromSources({ replacePath: `${FOLDER}/old.bin` });
    expect(outcome).toEqual({ status: "completed", path: `${FOLDER}/old.bin` });
    const integrity = { size: 1624555275, sha256: "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69" };
    expect(downloads(backend)).toEqual([
      { url: turbo.url, path: `${FOLDER}/old.bin`, integrity },
      { url: turbo.mirrors[0], path: `${FOLDER}/old.bin`, integrity },
    ]);
    expect(errors).toHaveBeenCalledWith(`[model] failed to download from ${turbo.url}:`, expect.anything());
  });

  it("ends the whole run on a cancel, without the mirror", async () => {
    const { backend } = modelsPage({}, () => ({ status: "cancelled" }));
    expect(await downloadModelFromSources()).toEqual({ status: "cancelled" });
    expect(downloads(backend)).toHaveLength(1);
  });

  it("answers failed with the last error when every source fails", async () => {
    modelsPage({}, (a) => {
      throw `refused ${a.url.includes("github") ? "mirror" : "primary"}`;
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const outcome = await downloadModelFromSources();
    expect(outcome.status).toBe("failed");
    expect((outcome as { error: Error }).error.message).toBe("refused mirror");
  });

  it("answers busy to a second run while one goes, and starts nothing", async () => {
    let release!: () => void;
    const { backend } = modelsPage({}, (a) => new Promise((r) => (release = () => r({ status: "completed", path: a.path }))));
    const first = downloadModelFromSources();
    await settle();
    expect(await downloadModelFromSources()).toEqual({ status: "busy" });
    release();
    expect((await first).status).toBe("completed");
    expect(downloads(backend)).toHaveLength(1);
    // The guard is free again.
    const again = downloadModelFromSources({ url: "https://h.example/a.bin" });
    await settle();
    release();
    expect((await again).status).toBe("completed");
  });

  it("keeps the file but answers cancelled with its path when the voice-activity model is declined", async () => {
    const { backend } = modelsPage();
    backend.handle("get_model_metadata", () => ({ format: "gguf", capabilities: caps({ requires_vad: true }) }));
    const outcome = await downloadModelFromSources({ url: "https://h.example/a/p.gguf" });
    expect(outcome).toEqual({ status: "cancelled", path: `${FOLDER}/p.gguf` });
    expect(backend.questions.map((q) => [q.title, q.kind])).toEqual([["Download required VAD model", "info"]]);
    expect(downloads(backend)).toEqual([{ url: "https://h.example/a/p.gguf", path: `${FOLDER}/p.gguf`, integrity: null }]);
  });

  it.each([
    ["https://h.example/x/model.onnx", {}, "ggml-model.bin"],
    ["https://h.example/x/..", {}, "ggml-model.bin"],
    ["https://h.example/x/a%2Fb.bin", {}, "a%2Fb.bin"],
    ["https://h.example/x/tiny.gguf", { "tiny.gguf": false }, "tiny.gguf"],
  ])("writes the link %s to the file %s", async (url, files, name) => {
    modelsPage(files);
    expect(await linkTargetPath(url)).toBe(`${FOLDER}/${name}`);
  });

  it("picks a fresh name when a usable file holds the link's name", async () => {
    modelsPage({ "ggml-model.bin": true });
    expect(await linkTargetPath("https://h.example/x/model.onnx")).toMatch(/^\/data\/models\/ggml-model_[a-z0-9]{8}\.bin$/);
  });
});

describe("installing a catalog model", () => {
  const tiny = builtinCatalog.models.find((m) => m.id === "whisper-tiny")!;

  it("installs under its catalog name, follows progress upwards only, and counts the install", async () => {
    let emitProgress!: (done: number, total: number) => void;
    let finish!: () => void;
    const { backend } = modelsPage({}, (a) => new Promise((r) => {
      emitProgress = (d, t) => backend.emit("download_progress", [d, t]);
      finish = () => r({ status: "completed", path: a.path });
    }));
    const state = new CatalogInstallState();
    const run = installCatalogModel(tiny, state);
    await settle();
    expect(await installCatalogModel(tiny, state)).toEqual({ status: "busy" });
    emitProgress(50, 200);
    await settle();
    emitProgress(10, 200);
    emitProgress(10, 0);
    await settle();
    expect(state.get().active).toEqual({ id: "whisper-tiny", name: "Whisper Tiny", progress: 25 });
    finish();
    expect(await run).toEqual({ status: "installed", path: `${FOLDER}/whisper-tiny.bin` });
    expect(state.get()).toEqual({ active: null, unverified: null, completed: 1 });
    expect(downloads(backend)[0]).toEqual({ url: tiny.url, path: `${FOLDER}/whisper-tiny.bin`, integrity: { size: 77691713, sha256: tiny.sha256 } });
  });

  it.each([
    ["Incomplete download: expected 77691713 bytes, got 10", { status: "unverified" }],
    ["Corrupt download: expected sha256 be07..., got 00ff...", { status: "unverified" }],
  ])("ends unverified on %s", async (text, outcome) => {
    modelsPage({}, () => {
      throw text;
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const state = new CatalogInstallState();
    expect(await installCatalogModel(tiny, state)).toEqual(outcome);
    expect(state.get()).toMatchObject({ active: null, unverified: "whisper-tiny" });
  });

  it("lets other failures through and answers offline without downloading", async () => {
    const { backend } = modelsPage({}, () => {
      throw "Model downloads must use https, got http";
    });
    await expect(installCatalogModel(tiny, new CatalogInstallState())).rejects.toThrow("Model downloads must use https, got http");
    backend.handle("is_online", () => false);
    expect(await installCatalogModel(tiny, new CatalogInstallState())).toEqual({ status: "offline" });
    expect(downloads(backend)).toHaveLength(1);
  });

  it("classifies only the two verification texts as verification", () => {
    expect(classifyDownloadError(new Error("x Corrupt download: expected sha256 a"))).toBe("verification");
    expect(classifyDownloadError("Incomplete download: expected 3")).toBe("verification");
    expect(classifyDownloadError("Corrupt download")).toBe("other");
  });
});

describe("helper models and options", () => {
  const progress = () => ({ setOpen: vi.fn(), setMessage: vi.fn(), setProgress: vi.fn() });

  it("turns stable timestamps on only after its model is there", async () => {
    const { backend } = modelsPage();
    backend.dialogAnswers.push(false, true);
    const s = memorySettings();
    await setStableTimestamps(true, s, progress());
    expect(s.values["transcription.stableTimestamps"]).toBeUndefined();
    const p = progress();
    await setStableTimestamps(true, s, p);
    expect(s.values["transcription.stableTimestamps"]).toBe(true);
    expect(backend.questions[1]).toMatchObject({ message: "Stable timestamps requires a VAD model (~1MB). Download it now?", title: "Stable timestamps", kind: "info" });
    expect(p.setMessage).toHaveBeenCalledWith("Downloading VAD model...");
    expect(p.setOpen.mock.calls).toEqual([[true], [false]]);
    expect(toast.list().map((n) => n.title)).toEqual(["Download complete"]);
    await setStableTimestamps(false, s, progress());
    expect(s.values["transcription.stableTimestamps"]).toBe(false);
  });

  it("never fetches the diarization model, which this build cannot use", async () => {
    const { backend } = modelsPage();
    backend.dialogAnswers.push(true);
    const s = memorySettings();
    await setDiarization(true, s, progress());
    expect(s.values["transcription.recognizeSpeakers"]).toBeUndefined();
    expect(backend.questions).toEqual([]);
    expect(downloads(backend)).toEqual([]);
  });

  it("leaves the switch off and shows the error when the helper download fails", async () => {
    modelsPage({}, () => {
      throw "Download failed: refused";
    }).backend.dialogAnswers.push(true);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const s = memorySettings();
    await setStableTimestamps(true, s, progress());
    expect(s.values["transcription.stableTimestamps"]).toBeUndefined();
    expect(toast.list().map((n) => [n.type, n.title])).toEqual([["error", "Download failed: refused"]]);
  });

  it.each([
    [{ recognizeSpeakers: false, stableTimestamps: false }, caps(), {}],
    [{ recognizeSpeakers: false, stableTimestamps: false }, caps({ requires_vad: true }), { vad_model: `${FOLDER}/ggml-silero-v6.2.0.bin` }],
    [{ recognizeSpeakers: true, stableTimestamps: true }, null, { diarize_model: `${FOLDER}/nemotron-3-diarization-Q8_0.gguf`, vad_model: `${FOLDER}/ggml-silero-v6.2.0.bin`, stable_timestamps: true }],
  ])("adds the helper members for %j", async (settings, capabilities, want) => {
    const folder = vi.fn(async () => FOLDER);
    expect(await helperDaverizeziOptions(settings, capabilities ? { format: "ggml", capabilities } : null, folder)).toEqual(want);
    expect(folder).toHaveBeenCalledTimes(Object.keys(want).length > 0 ? 1 : 0);
  });

  it("strips the options the model cannot take", () => {
    const options = { lang: "en", init_prompt: "p", translate: true };
    expect(stripUnsupportedOptions(options, null)).toBe(options);
    expect(stripUnsupportedOptions(options, caps({ translation: true }))).toEqual({ lang: "en", translate: true });
    expect(stripUnsupportedOptions(options, caps({ text_prompts: true }))).toEqual({ lang: "en", init_prompt: "p" });
  });

  it.each([
    ["fr", caps({ languages: ["en"] }), "en"],
    ["fr", caps({ languages: ["en"], language_detection: true }), "auto"],
    ["auto", caps({ languages: ["en"], language_detection: true }), "auto"],
    ["auto", caps({ languages: ["de", "en"] }), "de"],
    ["de", caps({ languages: ["de", "en"] }), "de"],
    ["fr", caps({ languages: [] }), "en"],
  ])("adjusts the language %s to %j as %s", (lang, capabilities, want) => {
    expect(adjustLanguageToModel(lang, capabilities)).toBe(want);
  });

  it("selects a model with its language adjusted, and not at all when its voice-activity model is declined", async () => {
    const { backend } = modelsPage();
    backend.handle("get_model_metadata", () => ({ format: "gguf", capabilities: caps({ languages: ["de"], requires_vad: true }) }));
    const s = memorySettings({ "transcription.modelOptions": { lang: "fr", verbose: false } });
    expect(await selectModel(`${FOLDER}/p.gguf`, s)).toBe(false);
    expect(s.values["model.path"]).toBeUndefined();
    backend.dialogAnswers.push(true);
    expect(await selectModel(`${FOLDER}/p.gguf`, s)).toBe(true);
    expect(s.values).toEqual({ "transcription.modelOptions": { lang: "de", verbose: false }, "model.path": `${FOLDER}/p.gguf` });
    expect(downloads(backend).map((a) => a.path)).toEqual([`${FOLDER}/ggml-silero-v6.2.0.bin`]);
  });
});

describe("the main-view pass", () => {
  it("cleans up, reports invalid files with a re-download and picks the first valid file", async () => {
    const { backend } = modelsPage({ "broken.bin": false, "sub.bin/": true, "notes.txt": true, "ggml-silero-v6.2.0.bin": true, "GGML-MODEL.BIN": true, "x.GGUF": true });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const s = memorySettings({ "model.path": `${FOLDER}/gone.bin` });
    const redownload = vi.fn();
    await openMainViewModelPass(s, redownload);
    expect(backend.callsOf("cleanup_partial_downloads").map((c) => c.args)).toEqual([{ folder: FOLDER }]);
    expect(backend.callsOf("check_model_files").map((c) => c.args)).toEqual([{ paths: [`${FOLDER}/broken.bin`, `${FOLDER}/GGML-MODEL.BIN`, `${FOLDER}/x.GGUF`] }]);
    expect(s.values["model.path"]).toBe(`${FOLDER}/GGML-MODEL.BIN`);
    const [notice] = toast.list();
    expect(notice).toMatchObject({ type: "error", title: "This model file is incomplete or corrupt", body: "broken.bin failed its integrity check. Re-download to replace it.", timeout: 0 });
    toast.act(notice!.id);
    expect(redownload).toHaveBeenCalledWith(`${FOLDER}/broken.bin`);
  });

  it("clears the model when no valid file is left and keeps a valid current one", async () => {
    modelsPage({ "a.bin": false });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const s = memorySettings({ "model.path": `${FOLDER}/a.bin` });
    await openMainViewModelPass(s, () => {});
    expect(s.values["model.path"]).toBeNull();
    modelsPage({ "a.bin": true, "b.bin": true });
    const t = memorySettings({ "model.path": `${FOLDER}/b.bin` });
    await openMainViewModelPass(t, () => {});
    expect(t.values["model.path"]).toBe(`${FOLDER}/b.bin`);
  });

  it("re-downloads the catalog model a file holds, else the default model", async () => {
    const { backend } = modelsPage();
    await redownloadInto(`${FOLDER}/whisper-tiny.bin`);
    await redownloadInto(`${FOLDER}/ggml-model.bin`);
    expect(downloads(backend).map((a) => [a.url, a.path])).toEqual([
      [(builtinCatalog.models.find((m) => m.id === "whisper-tiny") as CatalogModel).url, `${FOLDER}/whisper-tiny.bin`],
      [turbo.url, `${FOLDER}/ggml-model.bin`],
    ]);
  });
});
