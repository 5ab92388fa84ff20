// The transcript pane with the window's transcript AI, answered by the loopback
// fake of the AI services through the page API's HTTP plugin.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeAi, type FakeAi } from "../../../backend/tests/e2e/fake_ai.mjs";
import { TranscriptAiProvider } from "../ai/provider";
import type { TranscriptionJob } from "../queue/types";
import { ConfigBridge } from "../settings/bridge";
import { SettingsProvider } from "../settings/provider";
import type { MockBackend } from "../shell/mock";
import { FakeSession, newControl, type FakeControl } from "../test/fake-queue";
import { answerHttpFromLoopback } from "../test/loopback-fetch";
import { freshPage, settle } from "../test/mock-window";
import { ProgressNoticeProvider } from "../views/notices";
import { resetToastsForTests } from "../views/toast";
import { TranscriptPane } from "./transcript-pane";

let ai: FakeAi;
let backend: MockBackend;
let bridge: ConfigBridge;
let control: FakeControl;

beforeAll(async () => {
  ai = await startFakeAi();
});
afterAll(() => ai.close());
beforeEach(() => {
  ({ backend } = freshPage());
  answerHttpFromLoopback(backend);
  bridge = new ConfigBridge();
  control = newControl();
  ai.reset();
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(480);
});
afterEach(() => {
  cleanup();
  resetToastsForTests();
  vi.restoreAllMocks();
  delete (window as { __ran?: unknown }).__ran;
});

const SEGMENTS = [
  { start: 0, stop: 100, text: " The board met." },
  { start: 100, stop: 200, text: " The budget passed." },
];

function job(fields: Partial<TranscriptionJob> = {}): TranscriptionJob {
  return { id: "j1", name: "call", path: "/m/call.wav", source: "file", status: "done", progress: 100, segments: SEGMENTS, ...fields };
}

function show(jobs: TranscriptionJob[], { enabled = true, running = false } = {}) {
  bridge.set("ai", {
    connection: { platform: "ollama", model: "m", contextTokens: 65536, ollamaBaseUrl: ai.url },
    tasks: { summary: { enabled, autoOnFinish: false, preset: "custom", prompt: "Sum up: {transcript}" } },
  });
  return render(
    <SettingsProvider bridge={bridge}>
      <ProgressNoticeProvider>
        <FakeSession jobs={jobs} control={control} running={running}>
          <TranscriptAiProvider>
            <TranscriptPane onExport={vi.fn()} />
          </TranscriptAiProvider>
        </FakeSession>
      </ProgressNoticeProvider>
    </SettingsProvider>,
  );
}

const until = (fn: () => void) => vi.waitFor(fn, { timeout: 5000, interval: 10 });
const menuButton = () => document.querySelector<HTMLButtonElement>("[data-summarize-menu] button[aria-haspopup]");
const tabs = () => screen.queryAllByRole("tab").map((t) => [t.textContent, t.getAttribute("aria-selected")]);

describe("the transcript view's AI", () => {
  it("offers the menu only with summaries on, segments and a job that is not running", () => {
    const view = show([job()], { enabled: false });
    expect(menuButton()).toBeNull();
    view.unmount();
    show([job({ status: "running", progress: 40 })], { running: true });
    expect(menuButton()).toBeNull();
    cleanup();
    show([job({ segments: [] })]);
    expect(menuButton()).toBeNull();
    cleanup();
    show([job()]);
    expect(menuButton()!.textContent).toBe("Summarize");
    expect(tabs()).toEqual([]);
  });

  it("summarizes: the Summary tab opens on the streamed answer, which is stored, and whatever it carries stays inert", async () => {
    const pixel = `${ai.url}/pixel.png`;
    ai.script({
      pieces: [
        "# Notes\n\nThe <script>window.__ran = 1</script> board",
        ` met. ![chart](${pixel}) <img src="${ai.url}/raw.png" onerror="window.__ran = 2">\n\n`,
        "[run](javascript:window.__ran=3) or [read](https://example.test/minutes)\n",
      ],
      pieceDelayMs: 60,
    });
    show([job()]);
    fireEvent.click(menuButton()!);
    fireEvent.click(screen.getByRole("menuitem", { name: "Summarize" }));
    await until(() => expect(tabs()).toEqual([["Transcript", "false"], ["Summary", "true"]]));
    await until(() => expect(document.querySelector("[data-summary] [data-caret]")).not.toBeNull());
    expect(menuButton()!.textContent).toBe("Summarizing");
    await until(() => expect(control.calls.filter((c) => c[0] === "setJobSummary")).toHaveLength(1));
    const stored = control.calls.find((c) => c[0] === "setJobSummary")![2] as string;
    expect(stored.startsWith("# Notes")).toBe(true);
    expect(stored.endsWith("(https://example.test/minutes)")).toBe(true);
    await until(() => expect(menuButton()!.textContent).toBe("Improve summary"));

    const summary = document.querySelector("[data-summary]")!;
    expect(summary.querySelector("h1")!.textContent).toBe("Notes");
    expect(summary.querySelectorAll("script, img")).toHaveLength(0);
    fireEvent.click(within(summary as HTMLElement).getByText("run"));
    fireEvent.click(within(summary as HTMLElement).getByRole("link", { name: "read" }));
    await act(settle);
    expect((window as { __ran?: unknown }).__ran).toBeUndefined();
    expect(backend.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(["https://example.test/minutes"]);
    // The service heard one request, the summary; nothing was fetched for the images.
    expect(ai.requests.map((r) => [r.method, r.path, r.stream])).toEqual([["POST", "/api/generate", true]]);
    expect(ai.requests[0]!.body.prompt).toBe("Sum up: The board met.\nThe budget passed.\n");
  });

  it("a failed summary says so in the menu and the tab, and Try again replaces it", async () => {
    ai.script({ status: 500, message: "model not loaded" }, { text: "Fine now." });
    show([job()]);
    fireEvent.click(menuButton()!);
    fireEvent.click(screen.getByRole("menuitem", { name: "Summarize" }));
    await until(() => expect(menuButton()!.textContent).toBe("Try again"));
    expect(document.querySelector("[data-summary]")!.textContent).toContain("model not loaded");
    fireEvent.click(menuButton()!);
    expect(screen.getByRole("menu").textContent).toContain("Could not create summary");
    fireEvent.click(screen.getByRole("menuitem", { name: "Try again" }));
    await until(() => expect(menuButton()!.textContent).toBe("Improve summary"));
    expect(document.querySelector("[data-summary]")!.textContent).toBe("Fine now.");
    expect(control.calls.filter((c) => c[0] === "setJobSummary").map((c) => c[2])).toEqual(["Fine now."]);
  });

  it("asks two questions into the thread, the second with the first as context, and removes one", async () => {
    ai.script({ pieces: ["The **board**", "."] }, { pieces: ["It *passed*."] });
    show([job({ summary: "Short." })]);
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    const box = screen.getByRole("textbox", { name: "Ask about this transcript" });
    fireEvent.change(box, { target: { value: "Who met?" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await until(() => expect(document.querySelectorAll("[data-thread-entry]")).toHaveLength(1));
    fireEvent.change(box, { target: { value: "And the budget?" } });
    fireEvent.click(screen.getByRole("button", { name: "Ask" }));
    await until(() => expect(document.querySelectorAll("[data-thread-entry]")).toHaveLength(2));
    const threads = control.calls.filter((c) => c[0] === "setJobThread").map((c) => c[2]);
    expect(threads.at(-1)).toEqual([
      { question: "Who met?", answer: "The **board**." },
      { question: "And the budget?", answer: "It *passed*." },
    ]);
    expect(ai.requests[1]!.body.prompt).toContain("Earlier questions:\nQ: Who met?\nA: The **board**.");
    expect(document.querySelector("[data-thread-entry='1'] em")!.textContent).toBe("passed");

    fireEvent.click(within(document.querySelector<HTMLElement>("[data-thread-entry='0']")!).getByRole("button", { name: "Remove" }));
    await until(() => expect(document.querySelectorAll("[data-thread-entry]")).toHaveLength(1));
    expect(control.calls.filter((c) => c[0] === "setJobThread").at(-1)![2]).toEqual([{ question: "And the budget?", answer: "It *passed*." }]);
  });

  it("a project opened with a thread but no summary still shows its Summary tab", () => {
    show([job({ hydrated: true, thread: [{ question: "q", answer: "a" }] })]);
    expect(tabs()).toEqual([["Transcript", "true"], ["Summary", "false"]]);
  });
});
