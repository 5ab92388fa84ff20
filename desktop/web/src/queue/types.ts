// The queue's shapes, shared by the queue, the home and the session screen.
import type { AutoExportResult } from "../export/auto-export";
import type { JobSource } from "../export/names";
import type { ThreadEntry, TranscriptProject } from "../projects/store";
import type { SpeakerNames, TranscriptSegment } from "../transcript/model";
import type { IntakeItem } from "./enqueue";

export type { IntakeItem } from "./enqueue";

export type JobStatus = "queued" | "running" | "done" | "error" | "cancelled";

export interface TranscriptionJob {
  id: string;
  name: string;
  path: string;
  source: JobSource;
  status: JobStatus;
  progress: number;
  stage?: string;
  // While the job runs this array grows in place (a new job object is published with
  // it at most a few times a second); it is replaced, never changed, otherwise. Anything
  // cached from it keys on its length as well as on the array.
  segments: TranscriptSegment[];
  error?: string;
  seconds?: number;
  // The media file's length in seconds, once the queue has probed it.
  mediaDuration?: number;
  savedPath?: string;
  // The file the user gave, once `path` has become the project's copy of it.
  sourcePath?: string;
  hydrated?: boolean;
  summary?: string;
  thread?: ThreadEntry[];
  speakerNames?: SpeakerNames;
  exported?: AutoExportResult;
  // The transcript finished but could not be kept as a project (a full disk).
  notSaved?: boolean;
}

export interface BatchProgress {
  total: number;
  done: number;
  startedAt: number;
  secondsPerFile: number | null;
}

export interface BatchSummary {
  total: number;
  seconds: number;
  exported: number;
  skipped: number;
  fallback: number;
  failed: number;
  // Jobs of the run whose transcript was not kept as a project.
  notSaved: number;
  folder: string | null;
  exceptions: { name: string; detail: string }[];
}

export interface TranscriptionQueue {
  jobs: readonly TranscriptionJob[];
  activeId: string | null;
  selectedId: string | null;
  selectedJob: TranscriptionJob | null;
  running: boolean;
  isAborting: boolean;
  hasResults: boolean;
  batch: BatchProgress | null;
  batchSummary: BatchSummary | null;
  unexportedCount: number;
  enqueue(items: readonly IntakeItem[]): void;
  daverizeziJob(id: string): void;
  hydrate(project: TranscriptProject, savedPath: string, mediaPath: string | null, source: JobSource): string | null;
  selectJob(id: string): void;
  setSegments(id: string, segments: TranscriptSegment[]): void;
  renameJob(id: string, name: string): Promise<boolean>;
  previewJobName(id: string, name: string): void;
  setJobSummary(id: string, summary: string): void;
  setJobThread(id: string, thread: ThreadEntry[]): void;
  setSpeakerName(id: string, speaker: number, name: string): void;
  cancelCurrent(): void;
  cancelAll(): void;
  reset(): void;
  dismissBatchSummary(): void;
  exportFinished(): Promise<void>;
}
