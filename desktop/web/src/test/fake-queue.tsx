// A session around a small in-memory queue that records what the view asks of it,
// for the view's tests and the page fixture.
import { useMemo, useRef, useState, type ReactNode } from "react";
import type { TranscriptionJob, TranscriptionQueue } from "../queue/types";
import { SessionContext, type SessionValue } from "../session/context";
import { idleLinks, idleRecording } from "./fake-session";

export type QueueCall = [name: string, ...args: unknown[]];

export interface FakeControl {
  calls: QueueCall[];
  jobs: () => readonly TranscriptionJob[];
  update: (id: string, fields: Partial<TranscriptionJob>) => void;
  renameAnswer: boolean;
}

export function FakeSession({
  jobs: initial,
  control,
  running = false,
  batch = null,
  children,
}: {
  jobs: TranscriptionJob[];
  control: FakeControl;
  running?: boolean;
  batch?: TranscriptionQueue["batch"];
  children: ReactNode;
}) {
  const [jobs, setJobs] = useState(initial);
  const [selectedId, setSelectedId] = useState(initial[0]?.id ?? null);
  const latest = useRef(jobs);
  latest.current = jobs;
  const update = (id: string, fields: Partial<TranscriptionJob>) =>
    setJobs((all) => all.map((j) => (j.id === id ? { ...j, ...fields } : j)));
  control.jobs = () => latest.current;
  control.update = update;
  const record = (name: string, ...args: unknown[]) => control.calls.push([name, ...args]);

  const value = useMemo<SessionValue>(() => {
    const selectedJob = jobs.find((j) => j.id === selectedId) ?? null;
    const queue: TranscriptionQueue = {
      jobs,
      activeId: jobs.find((j) => j.status === "running")?.id ?? null,
      selectedId,
      selectedJob,
      running,
      isAborting: false,
      hasResults: jobs.some((j) => j.segments.length > 0),
      batch,
      batchSummary: null,
      unexportedCount: jobs.filter((j) => j.status === "done" && j.segments.length > 0 && !j.exported).length,
      enqueue: (items) => record("enqueue", items),
      daverizeziJob: (id) => record("daverizeziJob", id),
      hydrate: () => null,
      selectJob: (id) => {
        record("selectJob", id);
        setSelectedId(id);
      },
      setSegments: (id, segments) => {
        record("setSegments", id, segments);
        update(id, { segments });
      },
      renameJob: (id, name) => {
        record("renameJob", id, name);
        if (control.renameAnswer) update(id, { name });
        return Promise.resolve(control.renameAnswer);
      },
      previewJobName: (id, name) => {
        record("previewJobName", id, name);
        update(id, { name });
      },
      setJobSummary: (id, summary) => {
        record("setJobSummary", id, summary);
        update(id, { summary });
      },
      setJobThread: (id, thread) => {
        record("setJobThread", id, thread);
        update(id, { thread });
      },
      setSpeakerName: (id, speaker, name) => {
        record("setSpeakerName", id, speaker, name);
        const job = latest.current.find((j) => j.id === id);
        const names: Record<number, string> = { ...(job?.speakerNames ?? {}) };
        if (name.trim() === "") delete names[speaker];
        else names[speaker] = name.trim();
        update(id, { speakerNames: names });
      },
      cancelCurrent: () => record("cancelCurrent"),
      cancelAll: () => record("cancelAll"),
      reset: () => record("reset"),
      dismissBatchSummary: () => record("dismissBatchSummary"),
      exportFinished: () => {
        record("exportFinished");
        return Promise.resolve();
      },
    };
    return {
      mode: running ? "working" : "done",
      queue,
      dragging: false,
      panel: "none",
      setPanel: () => {},
      recording: idleRecording(),
      recordElapsed: 0,
      link: idleLinks(),
      collectingFolder: false,
      browse: () => Promise.resolve(),
      startNew: () => record("startNew"),
    };
    // `record` and `update` only close over the control and the setters.
  }, [jobs, selectedId, running, batch]);

  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function newControl(): FakeControl {
  return { calls: [], jobs: () => [], update: () => {}, renameAnswer: true };
}
