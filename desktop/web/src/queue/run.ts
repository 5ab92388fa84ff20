// The main window's transcription queue: jobs, the run loop over the backend's
// `daverizezi`, its events, cancels, the one CPU retry, project saves and the
// automatic export. Plain state with subscribers; the React side is use-queue.ts.
import { commonExportFolder, countExportResults, readAutoExportSettings, type AutoExportResult, type AutoExportSettings, type ExportIo } from "../export/auto-export";
import type { JobSource } from "../export/names";
import {
  DAVERIZEZI_CANCELLED,
  DAVERIZEZI_FAILED,
  DAVERIZEZI_STARTED,
  DAVERIZEZI_SUCCEEDED,
  ERROR_CODES,
  GPU_OUT_OF_MEMORY,
  errorCodeProperty,
  fatalErrorClass,
  fileExtProperty,
  isGpuOutOfMemory,
  isUserError,
} from "../flow/services";
import { catalogueText } from "../i18n/catalogue";
import { stripUnsupportedOptions, type SettingsAccess } from "../models/downloads";
import { modelOptionsOf } from "../settings/keys";
import type { RenamedProject, SavedProject, SaveProjectRequest, ThreadEntry, TranscriptProject } from "../projects/store";
import type { DaverizeziOptions, ModelMetadata, TranscriptionReply } from "../shell";
import { errorText, isObject } from "../shared/values";
import type { SpeakerNames, TranscriptSegment } from "../transcript/model";
import { toast } from "../views/toast";
import { queuedJobs, type IntakeItem } from "./enqueue";
import type { BatchProgress, BatchSummary, TranscriptionJob } from "./types";

export type StageKey = "stagePreparing" | "stageSpeakers" | "stageTranscribing";

// The views know three stages; anything else the backend reports reads as preparing.
export function stageLabelKey(stage: string | undefined): StageKey {
  if (stage === "speakers") return "stageSpeakers";
  if (stage === "transcribing") return "stageTranscribing";
  return "stagePreparing";
}

export interface LoadModelArgs {
  modelPath: string;
  gpuDevice: number | null;
  noGpu: boolean;
  unloadTimeoutMinutes: number;
}

export interface QueueEvents {
  progress(handler: (value: unknown) => void): Promise<() => void>;
  stage(handler: (value: unknown) => void): Promise<() => void>;
  segment(handler: (value: unknown) => void): Promise<() => void>;
  restart(handler: (value: unknown) => void): Promise<() => void>;
}

export interface ProjectWrites {
  saveProject(request: SaveProjectRequest): Promise<SavedProject | null>;
  renameProject(recordPath: string, name: string): Promise<RenamedProject | null>;
  updateProjectSegments(recordPath: string, segments: TranscriptSegment[]): Promise<boolean>;
  updateProjectSummary(recordPath: string, summary: string): Promise<boolean>;
  updateProjectSpeakerNames(recordPath: string, names: Record<string, string>): Promise<boolean>;
  updateProjectThread(recordPath: string, thread: ThreadEntry[]): Promise<boolean>;
}

export interface ExportRequest {
  name: string;
  path: string;
  segments: readonly TranscriptSegment[];
  summary?: string | undefined;
  speakerNames?: SpeakerNames | undefined;
}

// Everything the queue reaches outside itself; queue/services.ts has the program's.
export interface QueueServices {
  settings: SettingsAccess;
  events: QueueEvents;
  loadModel(args: LoadModelArgs): Promise<string>;
  daverizezi(options: Record<string, unknown>, transcriptionId: string): Promise<TranscriptionReply>;
  abort(transcriptionId: string): Promise<void>;
  modelMetadata(path: string): Promise<ModelMetadata | null>;
  helperOptions(settings: { recognizeSpeakers: boolean; stableTimestamps: boolean }, metadata: ModelMetadata | null): Promise<Record<string, unknown>>;
  ensureDiarizationModel(): Promise<boolean>;
  projects: ProjectWrites;
  notifyTranscriptsChanged(): void;
  autoExport(job: ExportRequest, settings: AutoExportSettings, io: ExportIo): Promise<AutoExportResult>;
  exportIo(projectsPath: string | null): ExportIo;
  openPath(path: string): Promise<void>;
  errorModal(message: string): void;
  notify(title: string, body: string): Promise<void>;
  track(name: string, props: Record<string, unknown>): void;
  probeDuration(path: string): Promise<number | undefined>;
  keepAwakeStart(): Promise<void>;
  keepAwakeStop(): Promise<void>;
  playSound(): void;
  focusMain(): Promise<void>;
  now(): number;
  sleep(ms: number): Promise<void>;
}

export interface QueueState {
  jobs: readonly TranscriptionJob[];
  activeId: string | null;
  selectedId: string | null;
  running: boolean;
  isAborting: boolean;
  batch: BatchProgress | null;
  batchSummary: BatchSummary | null;
}

const GPU_FALLBACK_MS = 8000;
const SUMMARY_DELAY_MS = 50;
const PUBLISH_INTERVAL_MS = 250;

function failure(e: unknown): { code: string | undefined; message: string } {
  const code = isObject(e) && typeof e.code === "string" ? e.code : undefined;
  return { code, message: errorText(e) };
}

// What one run holds for all of its jobs; the GPU goes off for the rest of it after a retry on the CPU.
interface RunContext {
  modelPath: string;
  gpuDevice: number | null;
  unloadTimeoutMinutes: number;
  noGpu: boolean;
  metadata: ModelMetadata | null;
  helper: Record<string, unknown>;
  succeeded: number;
  totalSeconds: number;
  // Project writes and exports of finished jobs, still going while the next job runs;
  // each leaves the set when it settles, so a long run holds only the pending ones.
  writes: Set<Promise<void>>;
  // Set when such a write failed in a way that ends the run.
  stopped: boolean;
}

// One job of a run, as its steps pass it on.
interface JobStep {
  id: string;
  startedAt: number;
  fileExt: string;
  modelOptions: Record<string, unknown>;
  options: DaverizeziOptions;
}

function isSegment(value: unknown): value is TranscriptSegment {
  if (typeof value !== "object" || value === null) return false;
  const s = value as Partial<TranscriptSegment>;
  return typeof s.start === "number" && typeof s.stop === "number" && typeof s.text === "string";
}

// Before the next frame is drawn; a timer where there is no page (and no frame).
function nextFrame(fn: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => fn());
  else setTimeout(fn, 16);
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export class TranscriptionQueueEngine {
  private state: QueueState = { jobs: [], activeId: null, selectedId: null, running: false, isAborting: false, batch: null, batchSummary: null };
  private readonly subscribers = new Set<() => void>();
  private counter = 0;
  private userSelected = false;
  private cancelCurrentFlag = false;
  private cancelAllFlag = false;
  private runExports = new Map<string, AutoExportResult>();
  // The name each job's project last received, to follow renames made during a save.
  private readonly projectNames = new Map<string, string>();
  private readonly chains = new Map<string, Promise<unknown>>();
  private current: Promise<void> | null = null;

  constructor(private readonly services: QueueServices) {}

  // Listens to the backend's events until the returned function is called.
  attach(): () => void {
    const { events } = this.services;
    let live = true;
    const offs: (() => void)[] = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => (live ? offs.push(off) : off()),
        (e: unknown) => console.error("failed to listen for transcription events:", e),
      );
    keep(
      events.progress((v) => {
        if (typeof v === "number" && v >= 0 && v <= 100) this.streamActive((j) => (j.progress === v ? j : { ...j, progress: v }));
      }),
    );
    keep(
      events.stage((v) => {
        if (typeof v === "string") this.streamActive((j) => (j.stage === v ? j : { ...j, stage: v }));
      }),
    );
    keep(
      events.segment((v) => {
        if (isSegment(v)) this.appendSegment(v);
      }),
    );
    keep(
      events.restart((v) => {
        if (v !== null && v === this.state.activeId) this.updateActive((j) => ({ ...j, progress: 0, stage: "preparing", segments: this.liveSegments() }));
      }),
    );
    return () => {
      live = false;
      offs.splice(0).forEach((off) => off());
    };
  }

  get = (): QueueState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  };

  // Settles when the run going now (if any) has ended, including a follow-up run.
  async idle(): Promise<void> {
    while (this.current) await this.current;
  }

  private set(change: Partial<QueueState>): void {
    this.state = { ...this.state, ...change };
    this.notify();
  }

  private notify(): void {
    for (const fn of Array.from(this.subscribers)) fn();
  }

  // ---- what the running job streams ----
  // Its events change the state at once but reach the views at most once per frame,
  // and a few times a second.
  // Its segments grow in place in an array of the queue's own (`live`), so a segment
  // costs the same however many came before; the views key on the array's length.

  private live: TranscriptSegment[] | null = null;
  private grown = false;
  private framePending = false;

  private liveSegments(): TranscriptSegment[] {
    this.live = [];
    return this.live;
  }

  private appendSegment(segment: TranscriptSegment): void {
    const job = this.activeJob();
    if (!job) return;
    if (job.status === "running" && job.segments === this.live) {
      this.live.push(segment);
      this.grown = true;
      this.publishSoon();
    } else {
      this.update(job.id, (j) => ({ ...j, segments: [...j.segments, segment] }));
    }
  }

  private streamActive(fn: (job: TranscriptionJob) => TranscriptionJob): void {
    const job = this.activeJob();
    if (!job) return;
    const next = fn(job);
    if (next === job) return;
    this.replaceJob(job, next);
    this.publishSoon();
  }

  private activeJob(): TranscriptionJob | undefined {
    const id = this.state.activeId;
    return id === null ? undefined : this.job(id);
  }

  // The job's object replaced without telling anyone yet.
  private replaceJob(job: TranscriptionJob, next: TranscriptionJob): void {
    const jobs = this.state.jobs.slice();
    jobs[jobs.indexOf(job)] = next;
    this.state = { ...this.state, jobs };
  }

  // Each notice repaints the running job's row and transcript (tens of milliseconds of
  // CPU where the window draws in software), so they come at most a few times a second.
  private publishedAt = Number.NEGATIVE_INFINITY;

  private publishSoon(): void {
    if (this.framePending) return;
    this.framePending = true;
    const wait = this.publishedAt + PUBLISH_INTERVAL_MS - this.services.now();
    if (wait > 0) setTimeout(() => nextFrame(() => this.publish()), wait);
    else nextFrame(() => this.publish());
  }

  private publish(): void {
    this.framePending = false;
    this.publishedAt = this.services.now();
    // A job whose segments grew is a new object, so that the views see it changed.
    const job = this.grown ? this.activeJob() : undefined;
    this.grown = false;
    if (job && job.segments === this.live) this.replaceJob(job, { ...job });
    this.notify();
  }

  // The player bar shows it without reading the file itself; it comes with the next progress notice.
  private noteMediaDuration(id: string, seconds: number): void {
    const job = this.job(id);
    if (!job || job.mediaDuration === seconds) return;
    this.replaceJob(job, { ...job, mediaDuration: seconds });
    this.publishSoon();
  }

  private job(id: string): TranscriptionJob | undefined {
    return this.state.jobs.find((j) => j.id === id);
  }

  private update(id: string, fn: (job: TranscriptionJob) => TranscriptionJob): void {
    if (!this.job(id)) return;
    this.set({ jobs: this.state.jobs.map((j) => (j.id === id ? fn(j) : j)) });
  }

  private updateActive(fn: (job: TranscriptionJob) => TranscriptionJob): void {
    const id = this.state.activeId;
    if (id !== null) this.update(id, fn);
  }

  private newId = (): string => `job-${++this.counter}`;

  private setting<T>(key: string, fallback: T): T {
    const v = this.services.settings.get<T | null | undefined>(key, fallback);
    return v === undefined || v === null ? fallback : v;
  }

  // Project writes of one job, one after another; a failed link does not stop the next.
  private chain<T>(id: string, op: () => Promise<T>): Promise<T> {
    const previous = this.chains.get(id) ?? Promise.resolve();
    const run = previous.then(op, op);
    const tail = run.then(
      () => undefined,
      () => undefined,
    );
    this.chains.set(id, tail);
    void tail.then(() => {
      if (this.chains.get(id) === tail) this.chains.delete(id);
    });
    return run;
  }

  // ---- actions ----

  enqueue(items: readonly IntakeItem[]): void {
    const { jobs, refused } = queuedJobs(items, this.newId);
    if (jobs.length === 0) {
      if (refused) toast.error(catalogueText("supportsFormats"));
      return;
    }
    const selectedId = this.state.selectedId ?? jobs[0]!.id;
    this.set({ jobs: [...this.state.jobs, ...jobs], selectedId });
    this.startRun();
  }

  daverizeziJob(id: string): void {
    const job = this.job(id);
    if (!job?.hydrated || !job.savedPath || !job.path) return;
    if (!["done", "error", "cancelled"].includes(job.status) || job.segments.length > 0) return;
    this.userSelected = true;
    this.update(id, (j) => {
      const { error: _error, ...rest } = j;
      return { ...rest, status: "queued", progress: 0 };
    });
    this.set({ selectedId: id });
    this.startRun();
  }

  hydrate(project: TranscriptProject, savedPath: string, mediaPath: string | null, source: JobSource): string | null {
    if (this.state.running && source !== "record") return null;
    const id = this.newId();
    const job: TranscriptionJob = {
      id,
      name: project.name,
      path: mediaPath ?? project.sourcePath,
      source,
      status: "done",
      progress: 100,
      segments: project.segments,
      savedPath,
      hydrated: true,
      ...(project.summary !== undefined ? { summary: project.summary } : {}),
      ...(project.thread !== undefined ? { thread: project.thread } : {}),
      ...(project.speakerNames !== undefined ? { speakerNames: project.speakerNames as SpeakerNames } : {}),
    };
    this.projectNames.set(id, project.name);
    this.userSelected = true;
    this.set({ jobs: this.state.running ? [...this.state.jobs, job] : [job], selectedId: id });
    this.forgetDropped();
    return id;
  }

  selectJob(id: string): void {
    this.userSelected = true;
    this.set({ selectedId: id });
  }

  setSegments(id: string, segments: TranscriptSegment[]): void {
    const job = this.job(id);
    if (!job || sameJson(job.segments, segments)) return;
    this.update(id, (j) => ({ ...j, segments }));
    if (job.savedPath) void this.services.projects.updateProjectSegments(job.savedPath, segments);
  }

  renameJob(id: string, name: string): Promise<boolean> {
    const wanted = name.trim();
    if (wanted === "") return Promise.resolve(false);
    const shownAtStart = this.job(id)?.name;
    return this.chain(id, async () => {
      const job = this.job(id);
      if (!job) return false;
      if (!job.savedPath) {
        this.update(id, (j) => ({ ...j, name: wanted }));
        return true;
      }
      const renamed = await this.services.projects.renameProject(job.savedPath, wanted);
      if (!renamed) return false;
      this.projectNames.set(id, wanted);
      this.update(id, (j) => {
        // A name typed meanwhile (neither the old nor the new one) stays shown.
        const keep = j.name !== wanted && j.name !== shownAtStart;
        return { ...j, savedPath: renamed.path, path: renamed.mediaPath ?? j.path, name: keep ? j.name : wanted };
      });
      this.services.notifyTranscriptsChanged();
      return true;
    });
  }

  previewJobName(id: string, name: string): void {
    this.update(id, (j) => ({ ...j, name }));
  }

  setJobSummary(id: string, summary: string): void {
    const job = this.job(id);
    if (!job || job.summary === summary) return;
    this.update(id, (j) => ({ ...j, summary }));
    if (job.savedPath) void this.services.projects.updateProjectSummary(job.savedPath, summary);
  }

  setJobThread(id: string, thread: ThreadEntry[]): void {
    const job = this.job(id);
    if (!job) return;
    this.update(id, (j) => ({ ...j, thread }));
    if (job.savedPath) void this.services.projects.updateProjectThread(job.savedPath, thread);
  }

  setSpeakerName(id: string, speaker: number, name: string): void {
    const job = this.job(id);
    if (!job) return;
    const trimmed = name.trim();
    const names: Record<number, string> = { ...(job.speakerNames ?? {}) };
    if ((names[speaker] ?? "") === trimmed) return;
    if (trimmed === "") delete names[speaker];
    else names[speaker] = trimmed;
    this.update(id, (j) => ({ ...j, speakerNames: names }));
    if (job.savedPath) void this.services.projects.updateProjectSpeakerNames(job.savedPath, names as Record<string, string>);
  }

  cancelCurrent(): void {
    const id = this.state.activeId;
    if (id === null) return;
    this.cancelCurrentFlag = true;
    this.set({ isAborting: true });
    void this.services.abort(id).catch((e: unknown) => console.error("failed to abort the transcription:", e));
  }

  cancelAll(): void {
    this.cancelCurrentFlag = true;
    this.cancelAllFlag = true;
    const id = this.state.activeId;
    this.set({
      isAborting: true,
      jobs: this.state.jobs.map((j) => (j.status === "queued" ? { ...j, status: "cancelled" } : j)),
    });
    if (id !== null) void this.services.abort(id).catch((e: unknown) => console.error("failed to abort the transcription:", e));
  }

  reset(): void {
    this.userSelected = false;
    if (this.state.running) {
      this.set({
        jobs: this.state.jobs.filter((j) => j.status === "queued" || j.status === "running"),
        selectedId: this.state.activeId,
      });
    } else {
      this.set({ jobs: [], selectedId: null });
    }
    this.forgetDropped();
  }

  // The project names of jobs the queue no longer holds; a rename still going keeps its own.
  private forgetDropped(): void {
    const held = new Set(this.state.jobs.map((j) => j.id));
    for (const id of this.projectNames.keys()) if (!held.has(id) && !this.chains.has(id)) this.projectNames.delete(id);
  }

  dismissBatchSummary(): void {
    this.set({ batchSummary: null });
  }

  async exportFinished(): Promise<void> {
    const results: AutoExportResult[] = [];
    const pending = this.state.jobs.filter((j) => j.status === "done" && j.segments.length > 0 && !j.exported);
    for (const job of pending) {
      const current = this.job(job.id);
      if (!current) continue;
      // The menu entry asks for it, so the automatic-export switch does not matter here.
      const result = await this.exportJob(current, true);
      if (result) results.push(result);
    }
    if (results.length === 0) return;
    const counts = countExportResults(results);
    const folder = commonExportFolder(results);
    const text = catalogueText("batchFinishedExported", { count: counts.exported + counts.fallback });
    if (folder === null) toast.success(text);
    else
      toast.success(text, {
        action: {
          label: catalogueText("openFolder"),
          onClick: () => void this.services.openPath(folder).catch((e: unknown) => console.error("failed to open the folder:", e)),
        },
      });
  }

  // The automatic export of one job; undefined when it is off (unless asked for
  // anyway) or there is nothing to write.
  private async exportJob(job: TranscriptionJob, evenWhenOff = false): Promise<AutoExportResult | undefined> {
    const settings = readAutoExportSettings(this.services.settings.get("transcription.autoExport", null));
    if ((!settings.enabled && !evenWhenOff) || job.segments.length === 0) return undefined;
    const io = this.services.exportIo(this.setting<string | null>("transcription.projectsPath", null));
    // "Next to the recording" means the user's file, not the project's copy of it.
    const result = await this.services.autoExport(
      { name: job.name, path: job.sourcePath ?? job.path, segments: job.segments, summary: job.summary, speakerNames: job.speakerNames },
      settings,
      io,
    );
    this.update(job.id, (j) => ({ ...j, exported: result }));
    this.runExports.set(job.id, result);
    return result;
  }

  // ---- the run ----

  private startRun(): void {
    if (this.state.running) return;
    const run = this.run();
    this.current = run;
    void run.finally(() => {
      if (this.current === run) this.current = null;
    });
  }

  private failRemaining(message: string): void {
    this.set({
      jobs: this.state.jobs.map((j) => (j.status === "queued" || j.status === "running" ? { ...j, status: "error", progress: 0, error: message } : j)),
    });
  }

  private async run(): Promise<void> {
    const s = this.services;
    this.cancelAllFlag = false;
    this.set({ running: true, isAborting: false });
    void s.keepAwakeStart();
    const startedAt = s.now();
    const runIds = this.state.jobs.filter((j) => j.status === "queued").map((j) => j.id);
    const total = runIds.length;
    // Kept by this run: a run started during its summary delay has a map of its own.
    const exports = new Map<string, AutoExportResult>();
    this.runExports = exports;
    if (total > 1) this.set({ batchSummary: null, batch: { total, done: 0, startedAt, secondsPerFile: null } });
    let succeeded = 0;
    try {
      const run = await this.prepareRun();
      if (!run) return;
      while (!this.cancelAllFlag && !run.stopped) {
        const job = this.state.jobs.find((j) => j.status === "queued");
        if (!job) break;
        const step = this.prepareJob(job, run);
        try {
          await this.transcribeJob(step, run);
        } catch (e) {
          if ((await this.jobFailed(step, run, e)) === "stop") break;
        } finally {
          this.cancelCurrentFlag = false;
          this.set({ isAborting: false });
        }
      }
      await Promise.all(run.writes);
      succeeded = run.succeeded;
      if (this.cancelAllFlag)
        this.set({ jobs: this.state.jobs.map((j) => (j.status === "queued" ? { ...j, status: "cancelled" } : j)) });
    } finally {
      void s.keepAwakeStop();
      this.set({ activeId: null, running: false, isAborting: false, batch: null });
    }
    await this.finishRun(runIds, exports, total, succeeded, startedAt);
    if (!this.cancelAllFlag && this.state.jobs.some((j) => j.status === "queued")) this.startRun();
  }

  // Loads the model and reads what every job of the run sends along; null when the run
  // cannot start, after the queued jobs were failed with the reason.
  private async prepareRun(): Promise<RunContext | null> {
    const s = this.services;
    const modelPath = this.setting<string | null>("model.path", null);
    if (!modelPath) {
      const text = catalogueText("noModelSelected");
      this.failRemaining(text);
      toast.error(text);
      return null;
    }
    const gpuDevice = this.setting<number | null>("model.gpuDevice", null);
    const unloadTimeoutMinutes = this.setting("model.unloadTimeoutMinutes", 5);
    const noGpu = this.setting("model.noGpu", false) || this.setting<string[]>("model.gpuOutOfMemoryModels", []).includes(modelPath);
    try {
      const loaded = await s.loadModel({ modelPath, gpuDevice, noGpu, unloadTimeoutMinutes });
      if (loaded === "gpu_fallback") toast.warning(catalogueText("gpuFallbackToCpu"), null, GPU_FALLBACK_MS);
      let recognizeSpeakers = this.setting("transcription.recognizeSpeakers", false);
      if (recognizeSpeakers) {
        let ready = false;
        try {
          ready = await s.ensureDiarizationModel();
        } catch (e) {
          toast.error(failure(e).message);
        }
        if (!ready) {
          s.settings.set("transcription.recognizeSpeakers", false);
          recognizeSpeakers = false;
        }
      }
      const metadata = await s.modelMetadata(modelPath);
      const helper = await s.helperOptions({ recognizeSpeakers, stableTimestamps: this.setting("transcription.stableTimestamps", false) }, metadata);
      return { modelPath, gpuDevice, unloadTimeoutMinutes, noGpu, metadata, helper, succeeded: 0, totalSeconds: 0, writes: new Set(), stopped: false };
    } catch (e) {
      const { message } = failure(e);
      this.failRemaining(message);
      s.errorModal(message);
      return null;
    }
  }

  // Makes the job the running one and reads the options it runs with.
  private prepareJob(job: TranscriptionJob, run: RunContext): JobStep {
    const s = this.services;
    const id = job.id;
    this.set({ activeId: id, ...(this.userSelected ? {} : { selectedId: id }) });
    this.update(id, (j) => {
      const { error: _error, notSaved: _notSaved, ...rest } = j;
      return { ...rest, status: "running", progress: 0, stage: "preparing", segments: this.liveSegments() };
    });
    this.cancelCurrentFlag = false;
    const startedAt = s.now();
    const fileExt = fileExtProperty(job.path);
    void s
      .probeDuration(job.path)
      .catch(() => undefined)
      .then((d) => {
        if (d !== undefined) this.noteMediaDuration(id, d);
        s.track(DAVERIZEZI_STARTED, { source: "main", file_ext: fileExt, ...(d !== undefined ? { audio_duration_seconds: Math.round(d) } : {}) });
      });
    const modelOptions: Record<string, unknown> = { ...modelOptionsOf(this.services.settings.get("transcription.modelOptions", null)) };
    const options = { path: job.path, ...stripUnsupportedOptions(modelOptions, run.metadata?.capabilities), ...run.helper };
    return { id, startedAt, fileExt, modelOptions, options };
  }

  // Runs the job; saving and exporting what it got goes on beside the next job, so the
  // server is not kept waiting for the project's files.
  private async transcribeJob(step: JobStep, run: RunContext): Promise<void> {
    const s = this.services;
    const { id, fileExt } = step;
    const reply = await s.daverizezi(step.options, id);
    const seconds = Math.round((s.now() - step.startedAt) / 1000);
    const segments = Array.isArray(reply.segments) ? reply.segments : [];
    this.update(id, (j) => ({ ...j, status: "done", progress: 100, segments, seconds }));
    run.succeeded += 1;
    run.totalSeconds += seconds;
    const batch = this.state.batch;
    if (batch) this.set({ batch: { ...batch, done: run.succeeded, secondsPerFile: run.totalSeconds / run.succeeded } });
    const cancelled = this.cancelCurrentFlag || this.cancelAllFlag;
    const write = async () => {
      await this.saveFinished(id, step.modelOptions, run.modelPath);
      const saved = this.job(id);
      if (!cancelled && saved) await this.exportJob(saved);
      if (cancelled) s.track(DAVERIZEZI_CANCELLED, { source: "main", file_ext: fileExt });
      else s.track(DAVERIZEZI_SUCCEEDED, { source: "main", duration_seconds: seconds, segments_count: segments.length });
    };
    const pending = write().catch(async (e: unknown) => {
      if ((await this.jobFailed(step, run, e)) === "stop") run.stopped = true;
    });
    run.writes.add(pending);
    // One that failed stays, for the run's end to see.
    void pending.then(
      () => run.writes.delete(pending),
      () => undefined,
    );
  }

  // A job that threw: cancelled, queued again on the CPU, or failed; "stop" when the
  // failure ends the whole run.
  private async jobFailed(step: JobStep, run: RunContext, e: unknown): Promise<"next" | "stop"> {
    const s = this.services;
    const { id, fileExt } = step;
    if (this.cancelCurrentFlag || this.cancelAllFlag) {
      this.update(id, (j) => ({ ...j, status: "cancelled", progress: 0 }));
      s.track(DAVERIZEZI_CANCELLED, { source: "main", file_ext: fileExt });
      return "next";
    }
    const { code, message } = failure(e);
    // Once per run: the retry itself turns the GPU off for the rest of it.
    if (!run.noGpu && isGpuOutOfMemory(code, message) && (await this.reloadOnCpu(run.modelPath, run.gpuDevice, run.unloadTimeoutMinutes))) {
      run.noGpu = true;
      const remembered = this.setting<string[]>("model.gpuOutOfMemoryModels", []);
      if (!remembered.includes(run.modelPath)) s.settings.set("model.gpuOutOfMemoryModels", [...remembered, run.modelPath]);
      s.track(GPU_OUT_OF_MEMORY, { source: "main", signal: code === ERROR_CODES.GPU_OUT_OF_MEMORY ? "error_code" : "process_death" });
      toast.warning(catalogueText("gpuFallbackToCpu"), null, GPU_FALLBACK_MS);
      this.update(id, (j) => ({ ...j, status: "queued", progress: 0 }));
      return "next";
    }
    this.update(id, (j) => ({ ...j, status: "error", progress: 0, error: message }));
    s.track(DAVERIZEZI_FAILED, {
      source: "main",
      error_code: errorCodeProperty(e),
      error_message: message,
      file_ext: fileExt,
      error_kind: isUserError(code) ? "user" : "internal",
    });
    if (isUserError(code)) {
      toast.error(`${catalogueText("errorTitle")}: ${message}`);
      return "next";
    }
    s.errorModal(message);
    const fatal = fatalErrorClass(code, message);
    if (!fatal) return "next";
    toast.error(catalogueText(fatal === "no_model" ? "noModelLoadedBatchStopped" : "daverizeziEngineStoppedBatchStopped"));
    this.failRemaining(message);
    return "stop";
  }

  private async reloadOnCpu(modelPath: string, gpuDevice: number | null, unloadTimeoutMinutes: number): Promise<boolean> {
    try {
      await this.services.loadModel({ modelPath, gpuDevice, noGpu: true, unloadTimeoutMinutes });
      return true;
    } catch (e) {
      console.error("reloading on the CPU after the GPU ran out of memory failed", e);
      return false;
    }
  }

  private async finishRun(runIds: string[], exports: ReadonlyMap<string, AutoExportResult>, total: number, succeeded: number, startedAt: number): Promise<void> {
    if (succeeded === 0) return;
    const s = this.services;
    if (total > 1) {
      await s.sleep(SUMMARY_DELAY_MS);
      const results: AutoExportResult[] = [];
      const exceptions: BatchSummary["exceptions"] = [];
      let notSaved = 0;
      for (const id of runIds) {
        const result = exports.get(id);
        const job = this.job(id);
        const details: string[] = [];
        if (result) {
          results.push(result);
          if (result.status !== "exported") details.push(result.detail ?? result.status ?? "");
        }
        if (job?.notSaved) {
          notSaved += 1;
          details.push(catalogueText("projectNotKept"));
        }
        if (details.length) exceptions.push({ name: job?.name ?? "", detail: details.join(" · ") });
      }
      const counts = countExportResults(results);
      this.set({
        batchSummary: { total, seconds: Math.round((s.now() - startedAt) / 1000), ...counts, notSaved, folder: commonExportFolder(results), exceptions },
      });
      const autoExportOn = readAutoExportSettings(s.settings.get("transcription.autoExport", null)).enabled;
      const body = autoExportOn
        ? catalogueText("batchFinishedExported", { count: counts.exported + counts.fallback })
        : catalogueText("batchFinishedFiles", { count: succeeded });
      void s.notify(catalogueText("batchFinishedTitle"), body);
    }
    if (this.setting("transcription.soundOnFinish", true)) {
      try {
        s.playSound();
      } catch (e) {
        console.debug("finish sound failed:", e);
      }
    }
    if (this.setting("transcription.focusOnFinish", true)) await s.focusMain().catch((e: unknown) => console.error("failed to focus the window:", e));
  }

  // Saves a finished job as a project, or writes the new segments into the project it was opened from.
  private async saveFinished(id: string, modelOptions: Record<string, unknown>, modelPath: string): Promise<void> {
    const s = this.services;
    const job = this.job(id);
    if (!job) return;
    if (job.hydrated && job.savedPath) {
      const recordPath = job.savedPath;
      await this.chain(id, async () => {
        if (await s.projects.updateProjectSegments(recordPath, job.segments)) s.notifyTranscriptsChanged();
        else this.update(id, (j) => ({ ...j, notSaved: true }));
      });
      return;
    }
    if (!this.setting("transcription.saveTranscripts", true) || job.segments.length === 0) return;
    const name = job.name;
    const lang = typeof modelOptions.lang === "string" ? modelOptions.lang : null;
    const saved = await s.projects.saveProject({
      name,
      sourcePath: job.path,
      projectsPath: this.setting<string | null>("transcription.projectsPath", null),
      moveSourceMedia: job.source === "record" || job.source === "url",
      segments: job.segments,
      language: lang,
      modelPath,
    });
    if (!saved) {
      // The transcript stays in the queue, where it can still be exported; the row says it was not kept.
      this.update(id, (j) => ({ ...j, notSaved: true }));
      toast.error(catalogueText("projectSaveFailed", { name: this.job(id)?.name ?? name }));
      return;
    }
    this.projectNames.set(id, name);
    // A moved recording or download lives on only in the project.
    const copied = saved.mediaPath !== null && saved.mediaPath !== job.path && !(job.source === "record" || job.source === "url");
    this.update(id, (j) => ({ ...j, savedPath: saved.recordPath, path: saved.mediaPath ?? j.path, ...(copied ? { sourcePath: job.path } : {}) }));
    await this.chain(id, async () => {
      // A summary or questions made while the project was being written had nowhere to go yet.
      const made = this.job(id);
      if (made?.savedPath && made.summary !== undefined) await s.projects.updateProjectSummary(made.savedPath, made.summary);
      if (made?.savedPath && made.thread?.length) await s.projects.updateProjectThread(made.savedPath, made.thread);
      for (;;) {
        const current = this.job(id);
        if (!current?.savedPath || current.name === this.projectNames.get(id)) break;
        const wanted = current.name;
        const renamed = await s.projects.renameProject(current.savedPath, wanted);
        if (!renamed) break;
        this.projectNames.set(id, wanted);
        this.update(id, (j) => ({ ...j, savedPath: renamed.path, path: renamed.mediaPath ?? j.path }));
      }
      s.notifyTranscriptsChanged();
    });
  }
}
