import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeAi, type FakeAi } from "../../../backend/tests/e2e/fake_ai.mjs";
import type { TranscriptionJob } from "../queue/types";
import { ConfigBridge } from "../settings/bridge";
import { SettingsProvider } from "../settings/provider";
import { FakeSession, newControl, type FakeControl } from "../test/fake-queue";
import { loopbackFetch } from "../test/loopback-fetch";
import { freshPage } from "../test/mock-window";
import { TranscriptAiProvider, useTranscriptAi } from "./provider";
import { defaultAiSettings } from "./settings";

let ai: FakeAi;
let bridge: ConfigBridge;
let control: FakeControl;

beforeAll(async () => {
  ai = await startFakeAi();
});
afterAll(() => ai.close());
beforeEach(() => {
  const { backend } = freshPage();
  backend.httpHandler = loopbackFetch;
  ai.reset();
  bridge = new ConfigBridge();
  control = newControl();
});
afterEach(() => cleanup());

function aiSettings(summary: { enabled: boolean; autoOnFinish: boolean }) {
  const s = defaultAiSettings();
  return {
    ...s,
    connection: { ...s.connection, platform: "ollama" as const, ollamaBaseUrl: ai.url },
    tasks: { ...s.tasks, summary: { ...s.tasks.summary, ...summary, prompt: "Sum up: {transcript}" } },
  };
}

const job = (fields: Partial<TranscriptionJob> = {}): TranscriptionJob => ({
  id: "j1",
  name: "talk",
  path: "/m/talk.wav",
  source: "file",
  status: "done",
  progress: 100,
  segments: [{ start: 0, stop: 1, text: " Hello." }],
  ...fields,
});

function Probe() {
  const t = useTranscriptAi();
  const j = control.jobs()[0];
  return (
    <div>
      <span data-testid="enabled">{String(t.enabled)}</span>
      <span data-testid="pending">{Object.keys(t.pending).join()}</span>
      <span data-testid="draft">{t.drafts.j1 ?? ""}</span>
      <span data-testid="show">{t.showSummary ?? ""}</span>
      <button onClick={() => j && void t.summarize(j)}>summarize</button>
      <button onClick={t.clearShowSummary}>seen</button>
    </div>
  );
}

function show(jobs: TranscriptionJob[]) {
  return render(
    <SettingsProvider bridge={bridge}>
      <FakeSession jobs={jobs} control={control}>
        <TranscriptAiProvider>
          <Probe />
        </TranscriptAiProvider>
      </FakeSession>
    </SettingsProvider>,
  );
}

const summaries = () => control.calls.filter((c) => c[0] === "setJobSummary");

describe("the transcript AI provider", () => {
  it("follows the summary switch and streams a summary into the view's state", async () => {
    bridge.set("ai", aiSettings({ enabled: false, autoOnFinish: false }));
    show([job()]);
    expect(screen.getByTestId("enabled").textContent).toBe("false");
    act(() => bridge.set("ai", aiSettings({ enabled: true, autoOnFinish: false })));
    expect(screen.getByTestId("enabled").textContent).toBe("true");

    ai.script({ pieces: ["Greeting ", "only."], hang: "after-pieces" });
    fireEvent.click(screen.getByText("summarize"));
    await waitFor(() => expect(screen.getByTestId("draft").textContent).toBe("Greeting only."));
    expect(screen.getByTestId("pending").textContent).toBe("j1");
    expect(screen.getByTestId("show").textContent).toBe("j1");
    fireEvent.click(screen.getByText("seen"));
    await waitFor(() => expect(screen.getByTestId("show").textContent).toBe(""));
    expect(ai.requests[0]?.body.prompt).toBe("Sum up: Hello.\n");
    // The service breaks off: the attempt fails and the pending state goes.
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    ai.dropConnections();
    await waitFor(() => expect(screen.getByTestId("pending").textContent).toBe(""));
    expect(logged).toHaveBeenCalledWith("summarize failed:", expect.any(Error));
    expect(summaries()).toEqual([]);
  });

  it("summarises a job once when its transcription finishes in this window, with the automatic summaries on", async () => {
    bridge.set("ai", aiSettings({ enabled: true, autoOnFinish: true }));
    show([job({ status: "running", segments: [] }), job({ id: "old", status: "done", hydrated: true })]);
    ai.script({ text: "Auto summary." });
    act(() => control.update("j1", { status: "done", segments: [{ start: 0, stop: 1, text: " Hello." }] }));
    await waitFor(() => expect(summaries()).toEqual([["setJobSummary", "j1", "Auto summary."]]));
    act(() => control.update("j1", { progress: 100 }));
    act(() => control.update("old", { name: "renamed" }));
    expect(ai.requests).toHaveLength(1);
  });
});
