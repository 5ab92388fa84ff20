import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { DictationIndicatorPage } from "./dictation-indicator";
import { MeetingPromptPage, PROMPT_DISMISS_MS } from "./meeting-prompt";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the dictation indicator page", () => {
  it.each([
    [{ status: "transcribing" }, "Transcribing…"],
    [{ status: "completed", output: "type" }, "Inserted"],
    [{ status: "completed", output: "clipboard" }, "Copied"],
    [{ status: "completed", output: null }, "Copied"],
    [{ status: "error", message: "No model selected" }, "No model selected"],
    [{ status: "error", message: null }, "Dictation failed"],
    [{ status: "recording" }, "Listening…"],
  ])("shows %j as %j, without touching the store", async (payload, label) => {
    const { backend } = freshPage({}, "dictation-indicator");
    backend.handle("dictation_indicator_ready", () => null);
    backend.handle("get_dictation_indicator_state", () => null);
    await act(async () => {
      render(<DictationIndicatorPage />);
      await settle();
    });
    expect(screen.getByRole("status").textContent).toBe("Listening…");
    await act(async () => {
      backend.emit("dictation-indicator-state", { sessionId: 3, output: null, message: null, ...payload });
      await settle();
    });
    expect(screen.getByRole("status").textContent).toBe(label);
    expect(backend.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|"))).toEqual(["dictation_indicator_ready", "get_dictation_indicator_state"]);
  });

  it("takes the state the backend already holds", async () => {
    const { backend } = freshPage({}, "dictation-indicator");
    backend.handle("dictation_indicator_ready", () => Promise.reject("not yet"));
    backend.handle("get_dictation_indicator_state", () => ({ sessionId: 1, status: "transcribing", output: null, message: null }));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await act(async () => {
      render(<DictationIndicatorPage />);
      await settle();
    });
    expect(screen.getByRole("status").textContent).toBe("Transcribing…");
    expect(document.title).toBe("Nembrosa Daverizezi");
    expect(document.documentElement.classList.contains("dictation-indicator-window")).toBe(true);
  });
});

async function prompt(fakeTimers = false) {
  const page = freshPage({ stores: { "app_config.json": {} } }, "meeting-prompt");
  const dismissals: (() => void)[] = [];
  page.backend.handle("get_meeting_prompt_state", () => ({ source: "teams" }));
  page.backend.handle("meeting_prompt_ready", () => null);
  page.backend.handle("dismiss_meeting_prompt", () => new Promise<null>((r) => dismissals.push(() => r(null))));
  const bridge = bridgeFor(page.api);
  await bridge.open();
  if (fakeTimers) vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  const flush = fakeTimers
    ? async () => {
        for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
      }
    : settle;
  await act(async () => {
    render(<MeetingPromptPage bridge={bridge} />);
    await flush();
  });
  const run = async (fn: () => unknown) =>
    act(async () => {
      await fn();
      await flush();
    });
  const chip = (name: string) => screen.getByRole("checkbox", { name });
  const checked = () => [chip("Microphone"), chip("System audio")].map((c) => c.getAttribute("aria-checked"));
  const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
  const requests = () => page.backend.emitted.filter((e) => e.event === "meeting-prompt-start-recording").map((e) => e.payload);
  return { ...page, dismissals, run, chip, checked, button, requests };
}

describe("the meeting prompt page", () => {
  it("shows the detected meeting; Record is busy until the answer, and Escape meanwhile does nothing", async () => {
    const p = await prompt();
    expect(screen.getByRole("heading").textContent).toBe("Microsoft Teams meeting detected");
    expect(document.documentElement.classList.contains("meeting-prompt-window")).toBe(true);
    await p.run(() => fireEvent.click(p.button("Record")));
    expect(p.requests()).toEqual([{ microphone: true, systemAudio: true }]);
    expect([p.button("Record").disabled, p.button("Not now").disabled, (p.chip("Microphone") as HTMLButtonElement).disabled]).toEqual([true, true, true]);
    await p.run(() => fireEvent.keyDown(window, { key: "Escape" }));
    await p.run(() => fireEvent.click(p.button("Record")));
    expect(p.backend.callsOf("dismiss_meeting_prompt")).toEqual([]);
    expect(p.requests()).toHaveLength(1);
    // The main window could not start: the prompt stays, usable again.
    await p.run(() => p.backend.emit("meeting-prompt-recording-result", { started: false }));
    expect(p.button("Record").disabled).toBe(false);
    await p.run(() => fireEvent.click(p.button("Record")));
    await p.run(() => p.backend.emit("meeting-prompt-recording-result", { started: true }));
    expect(screen.queryByRole("heading")).toBeNull();
  });

  it("keeps the last input on, and sends the inputs chosen", async () => {
    const p = await prompt();
    await p.run(() => fireEvent.click(p.chip("System audio")));
    expect(p.checked()).toEqual(["true", "false"]);
    await p.run(() => fireEvent.click(p.chip("Microphone")));
    expect(p.checked()).toEqual(["true", "false"]);
    await p.run(() => fireEvent.click(p.chip("System audio")));
    await p.run(() => fireEvent.click(p.chip("Microphone")));
    expect(p.checked()).toEqual(["false", "true"]);
    await p.run(() => fireEvent.click(p.button("Record")));
    expect(p.requests()).toEqual([{ microphone: false, systemAudio: true }]);
  });

  it("Escape dismisses; a failed dismissal leaves the prompt with working buttons", async () => {
    const p = await prompt();
    p.backend.handle("dismiss_meeting_prompt", () => Promise.reject("window gone"));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await p.run(() => fireEvent.keyDown(window, { key: "Escape" }));
    expect(console.error).toHaveBeenCalledWith("Failed to dismiss meeting prompt:", expect.anything());
    expect(p.button("Not now").disabled).toBe(false);
    p.backend.handle("dismiss_meeting_prompt", () => null);
    await p.run(() => fireEvent.click(p.button("Not now")));
    expect(screen.queryByRole("heading")).toBeNull();
    // The next meeting's prompt works.
    await p.run(() => p.backend.emit("meeting-prompt-state", { source: "meet" }));
    expect(screen.getByRole("heading").textContent).toBe("Google Meet meeting detected");
    expect(p.button("Not now").disabled).toBe(false);
  });

  it("dismisses itself 10 s after a prompt shows, the timer restarting with a new prompt", async () => {
    const p = await prompt(true);
    await p.run(() => vi.advanceTimersByTimeAsync(PROMPT_DISMISS_MS - 1000));
    await p.run(() => p.backend.emit("meeting-prompt-state", { source: "zoom" }));
    await p.run(() => vi.advanceTimersByTimeAsync(PROMPT_DISMISS_MS - 1));
    expect(p.backend.callsOf("dismiss_meeting_prompt")).toEqual([]);
    expect(screen.getByRole("heading").textContent).toBe("Zoom meeting detected");
    await p.run(() => vi.advanceTimersByTimeAsync(1));
    expect(p.backend.callsOf("dismiss_meeting_prompt")).toHaveLength(1);
    expect(screen.queryByRole("heading")).toBeNull();
  });
});
