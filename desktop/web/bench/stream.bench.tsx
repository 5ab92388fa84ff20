// A transcript streamed into the session's transcript view, as the running job's
// "new_segment" events arrive: the CPU time per segment for growing lengths, through
// the real queue engine, grouping and view. A measurement, not a test: it prints
// one "STREAM {json}" line. BENCH_STREAM_SIZES (default "2500,10000"),
// BENCH_STREAM_MODES (default "original,paragraphs").
import { act, cleanup, render } from "@testing-library/react";
import { useLayoutEffect, useMemo, useSyncExternalStore } from "react";
import { it } from "vitest";
import { TranscriptAiProvider } from "../src/ai/provider";
import { TranscriptionQueueEngine } from "../src/queue/run";
import { shellQueueServices } from "../src/queue/services";
import { queueValue } from "../src/queue/use-queue";
import { SessionContext, type SessionValue } from "../src/session/context";
import { ConfigBridge } from "../src/settings/bridge";
import { SettingsProvider } from "../src/settings/provider";
import { freshPage, settle } from "../src/test/mock-window";
import { TranscriptPane } from "../src/transcript-view/transcript-pane";
import { ProgressNoticeProvider } from "../src/views/notices";

const SIZES = (process.env.BENCH_STREAM_SIZES ?? "2500,10000").split(",").map(Number);
const MODES = (process.env.BENCH_STREAM_MODES ?? "original,paragraphs").split(",");
// Segments that arrive between two frames: a fast server streams several.
const PER_FRAME = 8;
const FRAME_MS = 16;
const WORDS = ["so", "the", "plan", "is", "to", "ship", "on", "Friday", "and", "then", "we", "review", "it"];

// The segments the last committed render of the view had.
let committed = 0;

function Live({ engine }: { engine: TranscriptionQueueEngine }) {
  const state = useSyncExternalStore(engine.subscribe, engine.get);
  const count = state.jobs[0]?.segments.length ?? 0;
  useLayoutEffect(() => {
    committed = count;
  });
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const queue = useMemo(() => queueValue(engine), [engine, state]);
  const value = useMemo<SessionValue>(
    () => ({ mode: "working", queue, dragging: false, panel: "none", setPanel() {}, collectingFolder: false, browse: async () => {}, startNew() {} }),
    [queue],
  );
  return (
    <SessionContext.Provider value={value}>
      <TranscriptAiProvider>
        <TranscriptPane />
      </TranscriptAiProvider>
    </SessionContext.Provider>
  );
}

// Frames as a screen paces them (happy-dom runs them as soon as it can).
let waiting: FrameRequestCallback[] = [];
function requestFrame(cb: FrameRequestCallback): number {
  waiting.push(cb);
  if (waiting.length === 1)
    setTimeout(() => {
      const now = performance.now();
      const run = waiting;
      waiting = [];
      for (const fn of run) fn(now);
    }, FRAME_MS);
  return waiting.length;
}
const nextFrame = () => new Promise<void>((r) => requestFrame(() => r()));
const segment = (i: number) => {
  const words = Array.from({ length: 6 + (i % 7) }, (_, k) => WORDS[(i + k) % WORDS.length]);
  return { start: i * 250, stop: i * 250 + 240, text: ` ${words.join(" ")}${i % 3 === 2 ? "." : ""}` };
};

async function streamed(n: number, mode: string): Promise<number> {
  const { backend } = freshPage();
  backend.handle("load_model", (a) => a.modelPath);
  backend.handle("get_model_metadata", () => null);
  for (const cmd of ["track_analytics_event", "keepawake_start", "keepawake_stop"]) backend.handle(cmd, () => null);
  let release: (v: unknown) => void = () => {};
  backend.handle("daverizezi", () => new Promise((resolve) => (release = resolve)));
  const values = new Map<string, unknown>([["model.path", "/m/model.bin"], ["transcription.saveTranscripts", false]]);
  const settings = { get: <T,>(k: string, f: T): T => (values.has(k) ? (values.get(k) as T) : f), set: (k: string, v: unknown) => void values.set(k, v) };
  const engine = new TranscriptionQueueEngine({
    ...shellQueueServices(settings, { errorModal: () => {}, progress: { setOpen() {}, setMessage() {}, setProgress() {} } }),
    probeDuration: async () => undefined,
    playSound: () => {},
  });
  const detach = engine.attach();
  const bridge = new ConfigBridge();
  bridge.set("transcript.lines", mode);
  render(
    <SettingsProvider bridge={bridge}>
      <ProgressNoticeProvider>
        <Live engine={engine} />
      </ProgressNoticeProvider>
    </SettingsProvider>,
  );
  await settle();
  act(() => engine.enqueue([{ path: "/media/long.wav" }]));
  for (let i = 0; i < 200 && engine.get().jobs[0]?.status !== "running"; i++) await act(settle);
  committed = 0;
  // Rendered as the program renders: React's own scheduler, no test batching.
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
  const started = process.cpuUsage();
  for (let i = 0; i < n; i += PER_FRAME) {
    for (let k = i; k < Math.min(n, i + PER_FRAME); k++) backend.emit("new_segment", segment(k));
    await nextFrame();
  }
  // Until the view has drawn all of them.
  while (committed < n) await nextFrame();
  const used = process.cpuUsage(started);
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  release({ processing_time_sec: 1, segments: [] });
  await act(() => engine.idle());
  detach();
  cleanup();
  return (used.user + used.system) / 1000 / n;
}

it("streams", async () => {
  // happy-dom lays nothing out: the list gets a viewport, and a row the height of
  // its text in lines of about 90 characters, as the window would draw it.
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 480 });
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.index !== undefined ? 28 * Math.max(1, Math.ceil((this.textContent?.length ?? 0) / 90)) : 0;
    },
  });
  globalThis.requestAnimationFrame = requestFrame;
  window.requestAnimationFrame = requestFrame;
  const out: Record<string, Record<string, number>> = {};
  for (const mode of MODES) {
    out[mode] = {};
    // A first short run warms the JIT up.
    await streamed(Math.min(...SIZES) / 5, mode);
    for (const n of SIZES) out[mode]![n] = await streamed(n, mode);
  }
  console.log(`STREAM ${JSON.stringify(out)}`);
});
