// What the home and the session screen read of the session: the queue, the
// drag state, the idle panel and the intake actions.
import { createContext, useContext } from "react";
import type { TranscriptionQueue } from "../queue/types";
import type { RecordingControls } from "../recording/home-recording";
import type { LinkControls } from "../media-links/use-link-intake";

export type SessionMode = "idle" | "working" | "done";
export type HomePanel = "none" | "record" | "link";

export interface SessionValue {
  mode: SessionMode;
  queue: TranscriptionQueue;
  dragging: boolean;
  panel: HomePanel;
  setPanel(panel: HomePanel): void;
  // isRecording is true also while a shortcut recording runs.
  recording: RecordingControls;
  // Whole seconds since the current recording started.
  recordElapsed: number;
  link: LinkControls;
  collectingFolder: boolean;
  browse(): Promise<void>;
  startNew(): void;
}

export const SessionContext = createContext<SessionValue | null>(null);

export function useSession(): SessionValue {
  const value = useContext(SessionContext);
  if (!value) throw new Error("useSession must be used inside <SessionProvider>");
  return value;
}

// For views that also run without a session (the frame before the queue is mounted).
export function useOptionalSession(): SessionValue | null {
  return useContext(SessionContext);
}
