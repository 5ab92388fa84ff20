// Turning intake items into queued jobs; pure so the store can stay thin.
import { baseName } from "../shared/values";
import { jobDisplayName, type JobSource } from "../export/names";
import { mediaExtension } from "../media/extensions";

export interface IntakeItem {
  path: string;
  name?: string;
  source?: JobSource;
  projectName?: string;
}

export interface QueuedJob {
  id: string;
  name: string;
  path: string;
  source: JobSource;
  status: "queued";
  progress: 0;
  segments: [];
}

export function isMediaPath(path: string): boolean {
  return mediaExtension(baseName(path)) !== undefined;
}

// `refused` is true when items were given but none is a media file: the caller shows the notice.
export function queuedJobs(items: readonly IntakeItem[], newId: () => string): { jobs: QueuedJob[]; refused: boolean } {
  const kept = items.filter((item) => isMediaPath(item.path));
  const jobs = kept.map((item): QueuedJob => {
    const source = item.source ?? "file";
    return {
      id: newId(),
      name: item.projectName ?? jobDisplayName(item.name ?? baseName(item.path), source),
      path: item.path,
      source,
      status: "queued",
      progress: 0,
      segments: [],
    };
  });
  return { jobs, refused: items.length > 0 && kept.length === 0 };
}
