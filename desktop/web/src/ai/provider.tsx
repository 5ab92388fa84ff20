// The transcript AI of the main window for its views: one store for the window's
// life, fed the queue's jobs (for automatic summaries), and the summary task's switch.
import { createContext, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from "react";
import type { TranscriptionJob } from "../queue/types";
import { useSession } from "../session/context";
import type { ConfigBridge } from "../settings/bridge";
import { useConfigBridge } from "../settings/provider";
import { TranscriptAi, windowAiDeps, type AiActionDeps, type TranscriptAiState } from "./actions";
import { AI_SETTINGS_KEY, LEGACY_AI_KEY, readAiSettings } from "./settings";

export interface TranscriptAiValue extends TranscriptAiState {
  // The summary task is switched on.
  enabled: boolean;
  summarize(job: TranscriptionJob, oneOffPrompt?: string): Promise<boolean>;
  ask(job: TranscriptionJob, question: string): Promise<boolean>;
  removeThreadEntry(job: TranscriptionJob, index: number): void;
  // After the view switched to the summary of `showSummary`.
  clearShowSummary(): void;
}

const TranscriptAiContext = createContext<TranscriptAiValue | null>(null);

export function useTranscriptAi(): TranscriptAiValue {
  const value = useContext(TranscriptAiContext);
  if (!value) throw new Error("useTranscriptAi must be used inside <TranscriptAiProvider>");
  return value;
}

function useSummaryEnabled(bridge: ConfigBridge): boolean {
  const subscribe = useMemo(
    () => (cb: () => void) => {
      const offs = [bridge.subscribe(AI_SETTINGS_KEY, cb), bridge.subscribe(LEGACY_AI_KEY, cb)];
      return () => offs.forEach((off) => off());
    },
    [bridge],
  );
  return useSyncExternalStore(subscribe, () => readAiSettings(bridge).tasks.summary.enabled);
}

// Inside the session: `deps` replaces the window's own services (tests).
export function TranscriptAiProvider({ children, deps }: { children: ReactNode; deps?: AiActionDeps }) {
  const { queue } = useSession();
  const bridge = useConfigBridge();
  const queueRef = useRef(queue);
  queueRef.current = queue;
  const storeRef = useRef<TranscriptAi | null>(null);
  storeRef.current ??= new TranscriptAi(deps ?? windowAiDeps(() => queueRef.current, bridge));
  const store = storeRef.current;
  const state = useSyncExternalStore(store.subscribe, store.get);
  const enabled = useSummaryEnabled(bridge);
  useEffect(() => store.observeJobs(queue.jobs), [store, queue.jobs]);
  const value = useMemo<TranscriptAiValue>(
    () => ({ ...state, enabled, summarize: store.summarize, ask: store.ask, removeThreadEntry: store.removeThreadEntry, clearShowSummary: store.clearShowSummary }),
    [state, enabled, store],
  );
  return <TranscriptAiContext.Provider value={value}>{children}</TranscriptAiContext.Provider>;
}
