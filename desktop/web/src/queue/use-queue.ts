// The queue as the views read it: the engine's state with the derived members
// and the actions bound to it.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { TranscriptionQueueEngine, type QueueServices } from "./run";
import type { TranscriptionQueue } from "./types";

export function queueValue(engine: TranscriptionQueueEngine): TranscriptionQueue {
  const s = engine.get();
  const selectedJob = s.jobs.find((j) => j.id === s.selectedId) ?? null;
  return {
    jobs: s.jobs,
    activeId: s.activeId,
    selectedId: s.selectedId,
    selectedJob,
    running: s.running,
    isAborting: s.isAborting,
    hasResults: s.jobs.some((j) => j.segments.length > 0),
    batch: s.batch,
    batchSummary: s.batchSummary,
    unexportedCount: s.jobs.filter((j) => j.status === "done" && j.segments.length > 0 && !j.exported).length,
    enqueue: (items) => engine.enqueue(items),
    daverizeziJob: (id) => engine.daverizeziJob(id),
    hydrate: (project, savedPath, mediaPath, source) => engine.hydrate(project, savedPath, mediaPath, source),
    selectJob: (id) => engine.selectJob(id),
    setSegments: (id, segments) => engine.setSegments(id, segments),
    renameJob: (id, name) => engine.renameJob(id, name),
    previewJobName: (id, name) => engine.previewJobName(id, name),
    setJobSummary: (id, summary) => engine.setJobSummary(id, summary),
    setJobThread: (id, thread) => engine.setJobThread(id, thread),
    setSpeakerName: (id, speaker, name) => engine.setSpeakerName(id, speaker, name),
    cancelCurrent: () => engine.cancelCurrent(),
    cancelAll: () => engine.cancelAll(),
    reset: () => engine.reset(),
    dismissBatchSummary: () => engine.dismissBatchSummary(),
    exportFinished: () => engine.exportFinished(),
  };
}

// True while closing the window would lose work: a run is going, or a finished
// job was neither opened from a project nor saved as one.
export function workWouldBeLost(queue: Pick<TranscriptionQueue, "running" | "jobs">): boolean {
  return queue.running || queue.jobs.some((j) => j.status === "done" && !j.hydrated && !j.savedPath);
}

// One engine for the component's life, listening to the backend while mounted.
export function useQueue(makeServices: () => QueueServices): { queue: TranscriptionQueue; engine: TranscriptionQueueEngine } {
  const engineRef = useRef<TranscriptionQueueEngine | null>(null);
  engineRef.current ??= new TranscriptionQueueEngine(makeServices());
  const engine = engineRef.current;
  useEffect(() => {
    return engine.attach();
  }, [engine]);
  const state = useSyncExternalStore(engine.subscribe, engine.get);
  const queue = useMemo(() => queueValue(engine), [engine, state]);
  return { queue, engine };
}
