import { afterEach, describe, expect, it, vi } from "vitest";
import { ProjectStore } from "../projects/store";
import { DEFAULT_MODEL_OPTIONS } from "../settings/keys";
import { MemoryFileSystem, memoryPath } from "../shell/memory-fs";
import type { MockBackend } from "../shell/mock";
import { freshPage, settle } from "../test/mock-window";
import { resetToastsForTests, toast } from "../views/toast";
import { stageLabelKey, TranscriptionQueueEngine, type ProjectWrites, type QueueServices } from "./run";
import { shellQueueServices } from "./services";
import type { TranscriptionJob } from "./types";

const MODEL = "/models/base.bin";
const PROJECTS = "/home/user/Documents/Nembrosa Daverizezi";
const WHEN = new Date(2026, 11, 19, 9, 30, 0);
const seg = (n: number, text: string) => ({ start: n * 100, stop: n * 100 + 90, text });

interface Call {
  options: Record<string, unknown>;
  id: string;
  resolve(value: unknown): void;
  reject(value: unknown): void;
}

// The backend's `daverizezi` held open until the test answers it.
function scriptServer(backend: MockBackend): Call[] {
  const calls: Call[] = [];
  backend.handle(
    "daverizezi",
    (args) =>
      new Promise((resolve, reject) =>
        calls.push({ options: args.options as Record<string, unknown>, id: String(args.transcriptionId), resolve, reject }),
      ),
  );
  return calls;
}

const answer = (call: Call | undefined, segments: unknown[]) => call!.resolve({ processing_time_sec: 1, segments });

afterEach(() => {
  resetToastsForTests();
  vi.restoreAllMocks();
});

async function setup(
  stored: Record<string, unknown> = {},
  files: Record<string, string | null> = {},
  wrapProjects: (real: ProjectWrites) => ProjectWrites = (real) => real,
) {
  const { backend } = freshPage();
  const fs = new MemoryFileSystem().seed({ "/media/a.mp3": "A", "/media/b.wav": "B", "/media/c.flac": "C", ...files });
  backend.serveFiles(fs);
  backend.handle("load_model", (a) => a.modelPath);
  backend.handle("get_model_metadata", () => {
    throw "not a GGUF file";
  });
  backend.handle("track_analytics_event", () => null);
  backend.handle("keepawake_start", () => null);
  backend.handle("keepawake_stop", () => null);
  const calls = scriptServer(backend);
  const values = new Map<string, unknown>(Object.entries({ "model.path": MODEL, ...stored }));
  const settings = {
    get: <T,>(key: string, fallback: T): T => (values.has(key) ? (values.get(key) as T) : fallback),
    set: (key: string, value: unknown) => void values.set(key, value),
  };
  const modal: string[] = [];
  let sounds = 0;
  const store = new ProjectStore({ fs, path: memoryPath(), now: () => WHEN, log: { warn: () => {}, error: () => {} } });
  const services: QueueServices = {
    ...shellQueueServices(settings, { errorModal: (m) => modal.push(m), progress: { setOpen() {}, setMessage() {}, setProgress() {} } }, store),
    playSound: () => void (sounds += 1),
    probeDuration: async (path) => (path.endsWith(".mp3") ? 12.4 : undefined),
  };
  services.projects = wrapProjects(store);
  const engine = new TranscriptionQueueEngine(services);
  const detach = engine.attach();
  await settle();
  // Every state the views were shown, to check what never appeared.
  const states: ReturnType<typeof engine.get>[] = [];
  engine.subscribe(() => states.push(engine.get()));
  const job = (i: number): TranscriptionJob => engine.get().jobs[i]!;
  const tracked = (name: string) => backend.callsOf("track_analytics_event").filter((c) => c.args.name === name).map((c) => c.args.props);
  const notices = () => toast.list().map((n) => [n.type, n.title]);
  return { backend, fs, engine, detach, calls, values, modal, sounds: () => sounds, states, job, tracked, notices };
}

const wait = (fn: () => void) => vi.waitFor(fn, { timeout: 2000, interval: 5 });

describe("enqueue", () => {
  it("names jobs from the file, refuses non-media and tells only when nothing was media", async () => {
    const t = await setup();
    t.engine.enqueue([{ path: "/m/notes.txt" }, { path: "/m/.mp3" }]);
    expect(t.engine.get().jobs).toEqual([]);
    expect(t.notices()).toEqual([["error", "Supports audio and video files"]]);
    t.engine.enqueue([]);
    t.engine.enqueue([{ path: "/m/readme.md" }, { path: "/media/archive.tar.mp3" }]);
    expect(t.notices()).toHaveLength(1);
    expect(t.engine.get().jobs.map((j) => [j.id, j.name, j.status])).toEqual([["job-1", "File-archive.tar", "queued"]]);
    expect(t.engine.get().selectedId).toBe("job-1");
  });

  it("shows an unknown stage as the preparing one", () => {
    expect(["preparing", "speakers", "transcribing", "vad", undefined].map(stageLabelKey)).toEqual([
      "stagePreparing",
      "stageSpeakers",
      "stageTranscribing",
      "stagePreparing",
      "stagePreparing",
    ]);
  });
});

describe("a run", () => {
  it("of one job: live progress, a saved project, sound and focus, no batch and no notification", async () => {
    const t = await setup({ "transcription.modelOptions": { lang: "fr", init_prompt: "Hi" } });
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    expect(t.calls[0]!.id).toBe("job-1");
    expect(t.calls[0]!.options).toEqual({ path: "/media/a.mp3", ...DEFAULT_MODEL_OPTIONS, lang: "fr", init_prompt: "Hi" });
    expect(t.backend.callsOf("load_model").map((c) => c.args)).toEqual([{ modelPath: MODEL, gpuDevice: null, noGpu: false, unloadTimeoutMinutes: 5 }]);
    expect(t.backend.callsOf("keepawake_start").map((c) => c.args)).toEqual([{ tag: "queue", flags: { display: true, idle: true } }]);

    t.backend.emit("daverizezi_stage", "transcribing");
    t.backend.emit("daverizezi_progress", 40);
    t.backend.emit("daverizezi_progress", 101);
    t.backend.emit("daverizezi_progress", -1);
    t.backend.emit("new_segment", seg(0, "Hello"));
    await settle();
    expect(t.job(0)).toMatchObject({ status: "running", stage: "transcribing", progress: 40, segments: [seg(0, "Hello")] });
    // The backend starting over on the CPU by itself, for this job only.
    t.backend.emit("daverizezi_restart", "job-9");
    await settle();
    expect(t.job(0)).toMatchObject({ progress: 40, segments: [seg(0, "Hello")] });
    t.backend.emit("daverizezi_restart", "job-1");
    await settle();
    expect(t.job(0)).toMatchObject({ stage: "preparing", progress: 0, segments: [] });
    t.backend.emit("new_segment", seg(0, "Hello"));

    answer(t.calls[0], [seg(0, "Hello"), seg(1, "world")]);
    await t.engine.idle();
    // The probed length stays on the job for the player; the usage event has whole seconds.
    expect(t.job(0)).toMatchObject({ status: "done", progress: 100, segments: [seg(0, "Hello"), seg(1, "world")], seconds: 0, mediaDuration: 12.4 });
    expect(t.job(0).savedPath).toBe(`${PROJECTS}/File-a-20261219-093000/transcript.json`);
    expect(JSON.parse(t.fs.text(t.job(0).savedPath!)!)).toMatchObject({ name: "File-a", language: "fr", modelPath: MODEL });
    expect(t.states.some((s) => s.batch !== null)).toBe(false);
    expect(t.engine.get()).toMatchObject({ running: false, activeId: null, batchSummary: null });
    expect(t.sounds()).toBe(1);
    expect(t.backend.windows.get("main")).toMatchObject({ visible: true, focused: true });
    expect(t.backend.notifications).toEqual([]);
    expect(t.backend.callsOf("keepawake_stop").map((c) => c.args)).toEqual([{ tag: "queue" }]);
    expect(t.tracked("daverizezi_started")).toEqual([{ source: "main", file_ext: "mp3", audio_duration_seconds: 12 }]);
    expect(t.tracked("daverizezi_succeeded")).toEqual([{ source: "main", duration_seconds: 0, segments_count: 2 }]);

    // Events that arrive after the job ended touch nothing.
    t.backend.emit("daverizezi_progress", 3);
    t.backend.emit("new_segment", seg(5, "late"));
    t.backend.emit("daverizezi_restart", "job-1");
    await settle();
    expect(t.job(0)).toMatchObject({ progress: 100, segments: [seg(0, "Hello"), seg(1, "world")] });
  });

  it("streams segments into one growing array and tells the views at most once per frame", async () => {
    const t = await setup();
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    await wait(() => expect(t.job(0).status).toBe("running"));
    const told = () => t.states.length;
    const before = told();
    const array = t.job(0).segments;
    let frames = 0;
    let counting = true;
    const tick = () => {
      frames += 1;
      if (counting) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    for (let i = 0; i < 3000; i++) {
      t.backend.emit("new_segment", seg(i, `Line ${i}`));
      t.backend.emit("daverizezi_progress", i % 100);
    }
    await wait(() => expect(t.job(0).segments).toHaveLength(3000));
    // Appended in place, not copied per segment.
    expect(t.job(0).segments).toBe(array);
    expect(t.job(0).progress).toBe(99);
    await wait(() => expect(told()).toBeGreaterThan(before));
    counting = false;
    // One notice per frame at most, whatever the number of events in it, and a new
    // job object in it, so that the views see the job changed.
    expect(told() - before).toBeLessThanOrEqual(frames + 1);
    expect(t.states.at(-1)!.jobs[0]).not.toBe(t.states[before - 1]!.jobs[0]);
    expect(t.states.at(-1)!.jobs[0]).toMatchObject({ progress: 99 });

    const reply = [seg(0, "Final")];
    answer(t.calls[0], reply);
    await t.engine.idle();
    expect(t.job(0).segments).toEqual([seg(0, "Final")]);
    t.backend.emit("new_segment", seg(9, "late"));
    expect(reply).toEqual([seg(0, "Final")]);
  });

  it("without a model marks the jobs failed and says how to start", async () => {
    const t = await setup({ "model.path": null });
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }]);
    await t.engine.idle();
    expect(t.engine.get().jobs.map((j) => [j.status, j.error])).toEqual([
      ["error", "Select a model in Settings to get started"],
      ["error", "Select a model in Settings to get started"],
    ]);
    expect(t.notices()).toEqual([["error", "Select a model in Settings to get started"]]);
    expect(t.calls).toHaveLength(0);
  });

  it("switches a stored speaker recognition off and never asks for diarization", async () => {
    const t = await setup({ "transcription.recognizeSpeakers": true, "transcription.stableTimestamps": true });
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    expect(t.values.get("transcription.recognizeSpeakers")).toBe(false);
    expect(t.calls[0]!.options).toEqual({ path: "/media/a.mp3", ...DEFAULT_MODEL_OPTIONS, vad_model: "/models/ggml-silero-v6.2.0.bin", stable_timestamps: true });
  });

  it("a failed model load fails every job and opens the error modal", async () => {
    const t = await setup();
    t.backend.handle("load_model", () => {
      throw { code: "internal_error", message: "model file is truncated" };
    });
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }]);
    await t.engine.idle();
    expect(t.engine.get().jobs.map((j) => [j.status, j.error])).toEqual([
      ["error", "model file is truncated"],
      ["error", "model file is truncated"],
    ]);
    expect(t.modal).toEqual(["model file is truncated"]);
    expect(t.calls).toHaveLength(0);
  });
});

describe("cancel", () => {
  it("of the streaming job keeps its partial transcript as a saved, unexported project and goes on", async () => {
    const t = await setup({ "transcription.autoExport": { enabled: true, formats: ["vtt"], destination: "projects" } });
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    t.backend.emit("new_segment", seg(0, "Partial"));
    await settle();
    t.engine.cancelCurrent();
    expect(t.engine.get().isAborting).toBe(true);
    await wait(() => expect(t.backend.emitted.filter((e) => e.event === "abort_daverizezi").map((e) => e.payload)).toEqual(["job-1"]));
    // The backend ends an aborted job early with what it has.
    answer(t.calls[0], [seg(0, "Partial")]);
    await wait(() => expect(t.calls).toHaveLength(2));
    expect(t.job(0)).toMatchObject({ status: "done", segments: [seg(0, "Partial")], savedPath: `${PROJECTS}/File-a-20261219-093000/transcript.json` });
    expect(t.job(0).exported).toBeUndefined();
    expect(t.engine.get().isAborting).toBe(false);
    expect(t.tracked("daverizezi_cancelled")).toEqual([{ source: "main", file_ext: "mp3" }]);

    answer(t.calls[1], [seg(0, "Second")]);
    await t.engine.idle();
    expect(t.job(1).exported).toMatchObject({ status: "exported", paths: [`${PROJECTS}/File-b.vtt`] });
    expect(t.fs.tree(PROJECTS).filter((p) => p.endsWith(".vtt"))).toEqual([`${PROJECTS}/File-b.vtt`]);
  });

  it("of everything cancels the rest at once and starts nothing afterwards", async () => {
    const t = await setup();
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }, { path: "/media/c.flac" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    t.engine.cancelAll();
    expect(t.engine.get().jobs.map((j) => j.status)).toEqual(["running", "cancelled", "cancelled"]);
    t.calls[0]!.reject({ code: "internal_error", message: "aborted" });
    await t.engine.idle();
    await settle();
    expect(t.engine.get().jobs.map((j) => [j.status, j.progress])).toEqual([
      ["cancelled", 0],
      ["cancelled", 0],
      ["cancelled", 0],
    ]);
    expect(t.calls).toHaveLength(1);
    expect(t.engine.get().running).toBe(false);
    expect(t.sounds()).toBe(0);
  });
});

describe("the CPU retry", () => {
  it("happens once per run, remembers the model, and the next run starts on the CPU", async () => {
    const t = await setup();
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    t.calls[0]!.reject({ code: "gpu_out_of_memory", message: "CUDA out of memory" });
    await wait(() => expect(t.calls).toHaveLength(2));
    expect(t.calls[1]!.id).toBe("job-1");
    expect(t.backend.callsOf("load_model").map((c) => c.args.noGpu)).toEqual([false, true]);
    expect(t.values.get("model.gpuOutOfMemoryModels")).toEqual([MODEL]);
    expect(t.tracked("gpu_out_of_memory")).toEqual([{ source: "main", signal: "error_code" }]);
    expect(t.notices()).toEqual([["warning", "GPU failed to load model. Falling back to CPU."]]);
    expect(toast.list()[0]!.timeout).toBe(8000);

    answer(t.calls[1], [seg(0, "ok")]);
    await wait(() => expect(t.calls).toHaveLength(3));
    // The engine dying of memory again: no second retry in this run.
    t.calls[2]!.reject("nembrosa-transcribe-server process died: memory allocation of 1024 bytes failed");
    await t.engine.idle();
    expect(t.engine.get().jobs.map((j) => j.status)).toEqual(["done", "error"]);
    expect(t.backend.callsOf("load_model")).toHaveLength(2);

    t.engine.enqueue([{ path: "/media/c.flac" }]);
    await wait(() => expect(t.calls).toHaveLength(4));
    expect(t.backend.callsOf("load_model").map((c) => c.args.noGpu)).toEqual([false, true, true]);
    expect(t.values.get("model.gpuOutOfMemoryModels")).toEqual([MODEL]);
  });

  it("is not made when reloading on the CPU fails", async () => {
    const t = await setup();
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    t.backend.handle("load_model", () => {
      throw "no CPU backend";
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    t.calls[0]!.reject({ code: "gpu_out_of_memory", message: "CUDA out of memory" });
    await t.engine.idle();
    expect(t.job(0)).toMatchObject({ status: "error", error: "CUDA out of memory" });
    expect(error).toHaveBeenCalledWith("reloading on the CPU after the GPU ran out of memory failed", expect.anything());
    expect(t.values.has("model.gpuOutOfMemoryModels")).toBe(false);
  });
});

describe("a failed job", () => {
  it.each([
    ["a user error: a notice, the batch goes on", { code: "invalid_audio", message: "no audio stream" }, ["error", "done"], [["error", "Error: no audio stream"]], [], "user"],
    ["another error: the modal, the batch goes on", { code: "internal_error", message: "decoder crashed" }, ["error", "done"], [], ["decoder crashed"], "internal"],
    ["no model loaded: the batch stops", { code: "no_model", message: "no model loaded" }, ["error", "error"], [["error", "Model not loaded. Stopping batch."]], ["no model loaded"], "internal"],
    [
      "a dead engine: the batch stops",
      "nembrosa-transcribe-server process died (signal 9)",
      ["error", "error"],
      [["error", "The transcription engine stopped. Stopping batch."]],
      ["nembrosa-transcribe-server process died (signal 9)"],
      "internal",
    ],
  ])("%s", async (_what, rejection, statuses, notices, modal, kind) => {
    const t = await setup();
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    t.calls[0]!.reject(rejection);
    if (statuses[1] === "done") {
      await wait(() => expect(t.calls).toHaveLength(2));
      answer(t.calls[1], [seg(0, "fine")]);
    }
    await t.engine.idle();
    expect(t.engine.get().jobs.map((j) => j.status)).toEqual(statuses);
    expect(t.notices()).toEqual(notices);
    expect(t.modal).toEqual(modal);
    await wait(() => expect(t.tracked("daverizezi_failed")).toHaveLength(1));
    const failed = t.tracked("daverizezi_failed");
    const message = typeof rejection === "string" ? rejection : rejection.message;
    const code = typeof rejection === "string" ? "unknown" : rejection.code;
    expect(failed).toEqual([{ source: "main", error_code: code, error_message: message, file_ext: "mp3", error_kind: kind }]);
  });

  it("whose project cannot be saved keeps its transcript and names itself in a notice", async () => {
    const t = await setup();
    t.fs.fail("mkdir", (p) => p.includes("/File-a-"));
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    answer(t.calls[0], [seg(0, "kept")]);
    await t.engine.idle();
    expect(t.job(0)).toMatchObject({ status: "done", segments: [seg(0, "kept")] });
    expect(t.job(0).savedPath).toBeUndefined();
    expect(t.job(0).notSaved).toBe(true);
    expect(t.notices()).toEqual([["error", "Couldn't save “File-a” as a project"]]);
  });
});

describe("a batch", () => {
  it("tracks progress and ends with a summary of the exports and a notification", async () => {
    const t = await setup(
      { "transcription.autoExport": { enabled: true, formats: ["vtt"], destination: "projects" } },
      { [`${PROJECTS}/File-b.vtt`]: "old" },
    );
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }, { path: "/media/c.flac" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    expect(t.engine.get().batch).toMatchObject({ total: 3, done: 0, secondsPerFile: null });
    answer(t.calls[0], [seg(0, "a")]);
    await wait(() => expect(t.calls).toHaveLength(2));
    expect(t.engine.get().batch).toMatchObject({ total: 3, done: 1, secondsPerFile: 0 });
    answer(t.calls[1], [seg(0, "b")]);
    await wait(() => expect(t.calls).toHaveLength(3));
    t.calls[2]!.reject({ code: "invalid_audio", message: "not audio" });
    await t.engine.idle();
    expect(t.engine.get().batch).toBeNull();
    expect(t.engine.get().batchSummary).toEqual({
      total: 3,
      seconds: 0,
      exported: 1,
      skipped: 1,
      fallback: 0,
      failed: 0,
      notSaved: 0,
      folder: PROJECTS,
      exceptions: [{ name: "File-b", detail: "already had File-b.vtt" }],
    });
    expect(t.backend.notifications).toEqual([{ title: "Batch finished", body: "1 transcripts exported" }]);
    expect(t.fs.text(`${PROJECTS}/File-b.vtt`)).toBe("old");
    t.engine.dismissBatchSummary();
    expect(t.engine.get().batchSummary).toBeNull();
  });

  it("without automatic export counts the transcribed files", async () => {
    const t = await setup();
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    answer(t.calls[0], [seg(0, "a")]);
    await wait(() => expect(t.calls).toHaveLength(2));
    answer(t.calls[1], [seg(0, "b")]);
    await t.engine.idle();
    expect(t.backend.notifications).toEqual([{ title: "Batch finished", body: "2 files transcribed" }]);
    expect(t.engine.get().batchSummary).toMatchObject({ total: 2, exported: 0, folder: null, exceptions: [] });
    expect(t.sounds()).toBe(1);
  });

  it("on a full disk names the transcripts not kept as projects, keeps them in the queue and leaves no folder", async () => {
    const full = "No space left on device (os error 28)";
    const t = await setup({ "transcription.autoExport": { enabled: true, formats: ["srt"], destination: "beside" } });
    t.backend.handle("get_path_dst", (a) => `${String(a.src).replace(/\.[^./]+$/, "")}${String(a.suffix)}`);
    // b: its copy is made, its record is not; c: not even its folder.
    t.fs.fail("writeTextFile", /\/File-b-.*\/transcript\.json\.tmp-/, full);
    t.fs.fail("mkdir", (p) => p.includes("/File-c-"), full);
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }, { path: "/media/c.flac" }]);
    for (const [i, text] of ["a", "b", "c"].entries()) {
      await wait(() => expect(t.calls).toHaveLength(i + 1));
      answer(t.calls[i], [seg(0, text)]);
    }
    await t.engine.idle();
    expect(t.engine.get().jobs.map((j) => [j.name, j.status, j.notSaved ?? false, j.exported?.status])).toEqual([
      ["File-a", "done", false, "exported"],
      ["File-b", "done", true, "exported"],
      ["File-c", "done", true, "exported"],
    ]);
    expect(t.engine.get().batchSummary).toMatchObject({
      exported: 3,
      notSaved: 2,
      exceptions: [
        { name: "File-b", detail: "not kept as a project" },
        { name: "File-c", detail: "not kept as a project" },
      ],
    });
    expect(t.fs.tree(PROJECTS)).toEqual([`${PROJECTS}/File-a-20261219-093000`, `${PROJECTS}/File-a-20261219-093000/audio.mp3`, `${PROJECTS}/File-a-20261219-093000/transcript.json`]);
    // The export's own success stands, and the unsaved transcripts stay in the queue.
    expect(t.fs.tree("/media").filter((p) => p.endsWith(".srt"))).toEqual(["/media/a.srt", "/media/b.srt", "/media/c.srt"]);
    expect(t.engine.get().jobs.map((j) => j.segments.map((x) => x.text))).toEqual([["a"], ["b"], ["c"]]);
  });

  it("takes jobs added while it runs in a follow-up run", async () => {
    const t = await setup();
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    t.engine.enqueue([{ path: "/media/b.wav" }]);
    answer(t.calls[0], [seg(0, "a")]);
    await wait(() => expect(t.calls).toHaveLength(2));
    expect(t.calls[1]!.id).toBe("job-2");
    answer(t.calls[1], [seg(0, "b")]);
    await t.engine.idle();
    expect(t.engine.get().jobs.map((j) => j.status)).toEqual(["done", "done"]);
  });
});

const PROJECT = { version: 1, name: "Standup", sourcePath: "/media/a.mp3", createdAt: WHEN.toISOString(), modelPath: null, segments: [seg(0, "saved")] };

describe("projects in the queue", () => {
  it("opening a saved project during a run is refused unless it is a recording", async () => {
    const t = await setup();
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    expect(t.engine.hydrate(PROJECT, "/p/standup/transcript.json", null, "file")).toBeNull();
    expect(t.engine.hydrate(PROJECT, "/p/standup/transcript.json", "/p/standup/audio.mp3", "record")).toBe("job-2");
    expect(t.engine.get().jobs.map((j) => [j.id, j.status])).toEqual([
      ["job-1", "running"],
      ["job-2", "done"],
    ]);
    expect(t.job(1)).toMatchObject({ hydrated: true, path: "/p/standup/audio.mp3", progress: 100, segments: [seg(0, "saved")] });
    expect(t.engine.get().selectedId).toBe("job-2");
    answer(t.calls[0], [seg(0, "a")]);
    await t.engine.idle();
    // The user's pick stays selected while the run goes on.
    expect(t.engine.get().selectedId).toBe("job-2");
    expect(t.engine.hydrate(PROJECT, "/p/standup/transcript.json", null, "file")).toBe("job-3");
    expect(t.engine.get().jobs.map((j) => j.id)).toEqual(["job-3"]);
  });

  it("starts the next file while the last one's project is written, and ends the run after every write", async () => {
    let release = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const t = await setup({ "transcription.autoExport": { enabled: true, formats: ["vtt"], destination: "projects" } }, {}, (real) => ({
      saveProject: async (r) => (await gate, real.saveProject(r)),
      renameProject: (path, name) => real.renameProject(path, name),
      updateProjectSegments: (path, segments) => real.updateProjectSegments(path, segments),
      updateProjectSummary: (path, summary) => real.updateProjectSummary(path, summary),
      updateProjectSpeakerNames: (path, names) => real.updateProjectSpeakerNames(path, names),
      updateProjectThread: (path, thread) => real.updateProjectThread(path, thread),
    }));
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    answer(t.calls[0], [seg(0, "a")]);
    await wait(() => expect(t.calls).toHaveLength(2));
    answer(t.calls[1], [seg(0, "b")]);
    await settle();
    // Both transcribed, neither saved: the run waits for its writes.
    expect(t.engine.get()).toMatchObject({ running: true, batchSummary: null });
    expect(t.engine.get().jobs.map((j) => [j.status, j.savedPath])).toEqual([
      ["done", undefined],
      ["done", undefined],
    ]);
    expect(t.tracked("daverizezi_succeeded")).toEqual([]);
    release();
    await t.engine.idle();
    expect(t.engine.get().jobs.map((j) => [j.savedPath, j.exported?.status])).toEqual([
      [`${PROJECTS}/File-a-20261219-093000/transcript.json`, "exported"],
      [`${PROJECTS}/File-b-20261219-093000/transcript.json`, "exported"],
    ]);
    expect(t.engine.get().batchSummary).toMatchObject({ total: 2, exported: 2 });
    expect(t.tracked("daverizezi_succeeded")).toHaveLength(2);
  });

  it("a rename made while the project is being saved ends on the project folder", async () => {
    let release = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const t = await setup({}, {}, (real) => ({
      saveProject: async (r) => (await gate, real.saveProject(r)),
      renameProject: (path, name) => real.renameProject(path, name),
      updateProjectSegments: (path, segments) => real.updateProjectSegments(path, segments),
      updateProjectSummary: (path, summary) => real.updateProjectSummary(path, summary),
      updateProjectSpeakerNames: (path, names) => real.updateProjectSpeakerNames(path, names),
      updateProjectThread: (path, thread) => real.updateProjectThread(path, thread),
    }));
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    answer(t.calls[0], [seg(0, "a")]);
    await wait(() => expect(t.job(0).status).toBe("done"));
    await expect(t.engine.renameJob("job-1", "  Board meeting ")).resolves.toBe(true);
    expect(t.job(0).name).toBe("Board meeting");
    release();
    await t.engine.idle();
    await wait(() => expect(t.job(0).savedPath).toBe(`${PROJECTS}/Board meeting-20261219-093000/transcript.json`));
    expect(t.fs.tree(PROJECTS).filter((p) => p.endsWith("transcript.json"))).toEqual([`${PROJECTS}/Board meeting-20261219-093000/transcript.json`]);
    expect(JSON.parse(t.fs.text(t.job(0).savedPath!)!).name).toBe("Board meeting");
    await expect(t.engine.renameJob("job-1", "   ")).resolves.toBe(false);
  });
});

describe("edits of a job", () => {
  const RECORD = `${PROJECTS}/Memo-20261219-093000/transcript.json`;
  const memo = { ...PROJECT, name: "Memo", segments: [] };

  it("a saved recording without a transcript is transcribed into its own project", async () => {
    const t = await setup({}, { [RECORD]: JSON.stringify(memo), [`${PROJECTS}/Memo-20261219-093000/audio.mp3`]: "M" });
    const changed = vi.fn();
    window.addEventListener("nembrosa:transcripts-changed", changed);
    const id = t.engine.hydrate(memo, RECORD, `${PROJECTS}/Memo-20261219-093000/audio.mp3`, "record")!;
    t.engine.daverizeziJob(id);
    await wait(() => expect(t.calls).toHaveLength(1));
    expect(t.calls[0]!.options.path).toBe(`${PROJECTS}/Memo-20261219-093000/audio.mp3`);
    answer(t.calls[0], [seg(0, "memo text")]);
    await t.engine.idle();
    await wait(() => expect(changed).toHaveBeenCalledTimes(1));
    window.removeEventListener("nembrosa:transcripts-changed", changed);
    expect(JSON.parse(t.fs.text(RECORD)!).segments).toEqual([seg(0, "memo text")]);
    expect(t.fs.tree(PROJECTS).filter((p) => p.endsWith("transcript.json"))).toEqual([RECORD]);
    // With a transcript it is not taken again.
    t.engine.daverizeziJob(id);
    expect(t.engine.get().running).toBe(false);
  });

  it("speaker names are trimmed, an empty one removed, and each change written to the project", async () => {
    const t = await setup({}, { [RECORD]: JSON.stringify({ ...memo, segments: [seg(0, "x")] }) });
    const id = t.engine.hydrate({ ...memo, segments: [seg(0, "x")] }, RECORD, null, "file")!;
    t.engine.setSpeakerName(id, 0, "  Ana ");
    t.engine.setSpeakerName(id, 1, "Bo");
    await wait(() => expect(JSON.parse(t.fs.text(RECORD)!).speakerNames).toEqual({ 0: "Ana", 1: "Bo" }));
    t.engine.setSpeakerName(id, 0, " ");
    await wait(() => expect(JSON.parse(t.fs.text(RECORD)!).speakerNames).toEqual({ 1: "Bo" }));
    expect(t.job(0).speakerNames).toEqual({ 1: "Bo" });
  });

  it("a summary and a thread are written into the project and come back when it is opened again", async () => {
    const t = await setup({}, { [RECORD]: JSON.stringify({ ...memo, segments: [seg(0, "x")] }) });
    const id = t.engine.hydrate({ ...memo, segments: [seg(0, "x")] }, RECORD, null, "file")!;
    const record = () => JSON.parse(t.fs.text(RECORD)!);
    t.engine.setJobSummary(id, "## Plan\n\n- ship");
    const first = { question: "Who?", answer: "Ana." };
    const second = { question: "When?", answer: "At **nine**." };
    t.engine.setJobThread(id, [first]);
    t.engine.setJobThread(id, [first, second]);
    await wait(() => expect(record()).toMatchObject({ summary: "## Plan\n\n- ship", thread: [first, second] }));
    expect(Object.keys(record()).slice(-2)).toEqual(["summary", "thread"]);

    const store = new ProjectStore({ fs: t.fs, path: memoryPath(), now: () => WHEN, log: { warn: () => {}, error: () => {} } });
    const again = await setup({}, { [RECORD]: t.fs.text(RECORD) ?? null });
    const reopened = again.engine.hydrate((await store.readProject(RECORD))!, RECORD, null, "file")!;
    expect(again.engine.get().jobs.find((j) => j.id === reopened)).toMatchObject({ summary: "## Plan\n\n- ship", thread: [first, second] });

    // Removing the last entry removes the thread from the record.
    t.engine.setJobThread(id, [second]);
    t.engine.setJobThread(id, []);
    await wait(() => expect(record().thread).toBeUndefined());
    expect(record().summary).toBe("## Plan\n\n- ship");
    expect(t.job(0).thread).toEqual([]);
  });

  it("a summary and questions made while the finished job's project is being saved still reach it", async () => {
    let release = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const t = await setup({}, {}, (real) => ({
      saveProject: async (r) => (await gate, real.saveProject(r)),
      renameProject: (path, name) => real.renameProject(path, name),
      updateProjectSegments: (path, segments) => real.updateProjectSegments(path, segments),
      updateProjectSummary: (path, summary) => real.updateProjectSummary(path, summary),
      updateProjectSpeakerNames: (path, names) => real.updateProjectSpeakerNames(path, names),
      updateProjectThread: (path, thread) => real.updateProjectThread(path, thread),
    }));
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    answer(t.calls[0], [seg(0, "a")]);
    await wait(() => expect(t.job(0).status).toBe("done"));
    t.engine.setJobSummary("job-1", "Short.");
    t.engine.setJobThread("job-1", [{ question: "q", answer: "a" }]);
    expect(t.job(0).savedPath).toBeUndefined();
    release();
    await t.engine.idle();
    const saved = `${PROJECTS}/File-a-20261219-093000/transcript.json`;
    await wait(() => expect(JSON.parse(t.fs.text(saved)!)).toMatchObject({ summary: "Short.", thread: [{ question: "q", answer: "a" }], segments: [seg(0, "a")] }));
  });

  it("next to the recording: beside the file the user gave, not the project's copy of it", async () => {
    const t = await setup({ "transcription.autoExport": { enabled: true, formats: ["srt"], destination: "beside" } });
    t.backend.handle("get_path_dst", (a) => `${String(a.src).replace(/\.[^./]+$/, "")}${String(a.suffix)}`);
    t.engine.enqueue([{ path: "/media/a.mp3" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    answer(t.calls[0], [seg(0, "a")]);
    await t.engine.idle();
    expect(t.job(0).path).toBe(`${PROJECTS}/File-a-20261219-093000/audio.mp3`);
    expect(t.job(0).exported).toMatchObject({ status: "exported", paths: ["/media/a.srt"] });
    expect(t.fs.tree("/media").filter((p) => p.endsWith(".srt"))).toEqual(["/media/a.srt"]);
    expect(t.fs.tree(PROJECTS).filter((p) => p.endsWith(".srt"))).toEqual([]);
  });

  it.each([true, false])("exporting the finished jobs afterwards (automatic export on: %s) tells how many went out and opens their folder", async (enabled) => {
    const t = await setup();
    t.backend.handle("open_path", () => null);
    t.engine.enqueue([{ path: "/media/a.mp3" }, { path: "/media/b.wav" }]);
    await wait(() => expect(t.calls).toHaveLength(1));
    answer(t.calls[0], [seg(0, "a")]);
    await wait(() => expect(t.calls).toHaveLength(2));
    answer(t.calls[1], [seg(0, "b")]);
    await t.engine.idle();
    expect(t.engine.get().jobs.map((j) => j.exported)).toEqual([undefined, undefined]);
    t.values.set("transcription.autoExport", { enabled, formats: ["srt"], destination: "projects" });
    resetToastsForTests();
    await t.engine.exportFinished();
    expect(t.fs.tree(PROJECTS).filter((p) => p.endsWith(".srt"))).toEqual([`${PROJECTS}/File-a.srt`, `${PROJECTS}/File-b.srt`]);
    const notice = toast.list()[0]!;
    expect([notice.type, notice.title, notice.action?.label]).toEqual(["success", "2 transcripts exported", "Open folder"]);
    toast.act(notice.id);
    await wait(() => expect(t.backend.callsOf("open_path").map((c) => c.args)).toEqual([{ path: PROJECTS }]));
    // Nothing left to export: nothing said.
    resetToastsForTests();
    await t.engine.exportFinished();
    expect(toast.list()).toEqual([]);
  });
});
