import { pageApi, type ShellEvent, type Unlisten } from "./page-api";
import type { DictationIndicatorPayload, MeetingPromptPayload, TranscriptSegment } from "./invoke";

// What the phone endpoint is doing; "done" carries the saved audio and its transcript.
export interface HandoffActivityPayload {
  state: string;
  message?: string | null;
  savedPath?: string;
  name?: string;
  segments?: unknown[];
  language?: string | null;
  modelPath?: string | null;
  [key: string]: unknown;
}

// Every event the interface listens to or sends, with its payload.
export interface Events {
  "config-changed": Record<string, unknown> | null;
  "single-instance": string[];
  daverizezi_progress: number;
  download_started: { filename: string; total: number };
  download_progress: [number, number];
  download_finished: { filename: string; outcome: "completed" | "cancelled" | "failed" };
  abort_download: null;
  daverizezi_stage: string;
  new_segment: TranscriptSegment;
  daverizezi_restart: string | null;
  abort_daverizezi: string;
  "ytdlp-progress": number;
  "ytdlp-cancel": null;
  record_level: number;
  stop_record: null;
  record_finish: { path: string; name: string | null; warning: string | null };
  record_error: { message: string };
  "dictation-indicator-state": DictationIndicatorPayload;
  "meeting-prompt-state": MeetingPromptPayload | null;
  "meeting-prompt-start-recording": { microphone: boolean; systemAudio: boolean };
  "meeting-prompt-recording-result": { started: boolean };
  handoff_activity: HandoffActivityPayload;
  handoff_paired: { pairingId: string | null; device: { id: string; name: string; pairedAt: string } };
}

export type EventName = keyof Events;

function api() {
  const a = pageApi();
  if (!a) throw new Error("The page API of the program is not available");
  return a;
}

export function listen<K extends EventName>(name: K, handler: (payload: Events[K]) => void): Promise<Unlisten> {
  return api().event.listen<Events[K]>(name, (e: ShellEvent<Events[K]>) => handler(e.payload));
}

export async function emit<K extends EventName>(name: K, payload: Events[K]): Promise<void> {
  await api().event.emit(name, payload);
}

export async function emitTo<K extends EventName>(label: string, name: K, payload: Events[K]): Promise<void> {
  await api().event.emitTo(label, name, payload);
}
