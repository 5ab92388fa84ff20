// A session value with a recording queue, for the views' tests and page fixtures:
// every action is noted in `calls`, nothing runs.
import type { TranscriptionJob, TranscriptionQueue } from "../queue/types";
import type { SessionValue } from "../session/context";
import type { RecordingControls } from "../recording/home-recording";
import type { LinkControls } from "../media-links/use-link-intake";

export type FakeCalls = { name: string; args: unknown[] }[];

export function fakeJob(id: string, fields: Partial<TranscriptionJob> = {}): TranscriptionJob {
  return { id, name: `${id}.mp3`, path: `/media/${id}.mp3`, source: "file", status: "queued", progress: 0, segments: [], ...fields };
}

export function fakeQueue(fields: Partial<TranscriptionQueue> = {}, calls: FakeCalls = []): TranscriptionQueue {
  const note =
    (name: string, result?: unknown) =>
    (...args: unknown[]) => {
      calls.push({ name, args });
      return result;
    };
  const jobs = fields.jobs ?? [];
  const selectedId = fields.selectedId ?? jobs[0]?.id ?? null;
  return {
    jobs,
    activeId: jobs.find((j) => j.status === "running")?.id ?? null,
    selectedId,
    selectedJob: jobs.find((j) => j.id === selectedId) ?? null,
    running: jobs.some((j) => j.status === "running" || j.status === "queued"),
    isAborting: false,
    hasResults: jobs.some((j) => j.status === "done"),
    batch: null,
    batchSummary: null,
    unexportedCount: 0,
    enqueue: note("enqueue"),
    daverizeziJob: note("daverizeziJob"),
    hydrate: note("hydrate", null) as TranscriptionQueue["hydrate"],
    selectJob: note("selectJob"),
    setSegments: note("setSegments"),
    renameJob: note("renameJob", Promise.resolve(true)) as TranscriptionQueue["renameJob"],
    previewJobName: note("previewJobName"),
    setJobSummary: note("setJobSummary"),
    setJobThread: note("setJobThread"),
    setSpeakerName: note("setSpeakerName"),
    cancelCurrent: note("cancelCurrent"),
    cancelAll: note("cancelAll"),
    reset: note("reset"),
    dismissBatchSummary: note("dismissBatchSummary"),
    exportFinished: note("exportFinished", Promise.resolve()) as TranscriptionQueue["exportFinished"],
    ...fields,
  };
}

// Recording controls with no devices and nothing recording.
export function idleRecording(calls: FakeCalls = []): RecordingControls {
  return {
    devices: [],
    setDevices: () => {},
    inputDevice: null,
    outputDevice: null,
    setInputDevice: () => {},
    setOutputDevice: () => {},
    isRecording: false,
    setIsRecording: () => {},
    startRecord: async () => void calls.push({ name: "startRecord", args: [] }),
    stopRecord: async () => void calls.push({ name: "stopRecord", args: [] }),
  };
}

// Link controls with nothing collected and nothing downloading.
export function idleLinks(calls: FakeCalls = [], fields: Partial<LinkControls> = {}): LinkControls {
  const note =
    (name: string) =>
    (...args: unknown[]) =>
      void calls.push({ name, args });
  return {
    audioUrl: "",
    queuedLinks: [],
    pendingLinks: [],
    downloadingAudio: false,
    ytdlpProgress: null,
    batch: null,
    setAudioUrl: note("setAudioUrl"),
    queueLinks: note("queueLinks"),
    removeQueuedLink: note("removeQueuedLink"),
    downloadAudio: async () => void calls.push({ name: "downloadAudio", args: [] }),
    cancelYtDlpDownload: note("cancelYtDlpDownload"),
    switchToLinkTab: async () => void calls.push({ name: "switchToLinkTab", args: [] }),
    cancelYtDlpRef: { current: false },
    ...fields,
  };
}

export function fakeSession(fields: Partial<SessionValue> = {}, calls: FakeCalls = []): SessionValue {
  const queue = fields.queue ?? fakeQueue({}, calls);
  return {
    mode: queue.jobs.length === 0 ? "idle" : queue.running ? "working" : "done",
    queue,
    dragging: false,
    panel: "none",
    setPanel: (panel) => void calls.push({ name: "setPanel", args: [panel] }),
    recording: idleRecording(calls),
    recordElapsed: 0,
    link: idleLinks(calls),
    collectingFolder: false,
    browse: async () => void calls.push({ name: "browse", args: [] }),
    startNew: () => void calls.push({ name: "startNew", args: [] }),
    ...fields,
  };
}
