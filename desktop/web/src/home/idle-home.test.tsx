import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { TranscriptAiProvider } from "../ai/provider";
import { HomePage } from "../pages/home";
import { SessionContext, type SessionValue } from "../session/context";
import { fakeJob, fakeQueue, fakeSession, type FakeCalls } from "../test/fake-session";
import { SettingsProvider } from "../settings/provider";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { OPEN_SETTINGS } from "../views/frame-actions";
import { ProgressNoticeProvider } from "../views/notices";
import { resetToastsForTests } from "../views/toast";

afterEach(() => {
  cleanup();
  resetToastsForTests();
});

async function home(fields: Partial<SessionValue> = {}, store: Record<string, unknown> = {}) {
  const page = freshPage({ stores: { "app_config.json": store } });
  const bridge = bridgeFor(page.api);
  await bridge.open();
  const calls: FakeCalls = [];
  const session = fakeSession(fields, calls);
  await act(async () => {
    render(
      <SettingsProvider bridge={bridge}>
        <ProgressNoticeProvider>
          <SessionContext.Provider value={session}>
            <TranscriptAiProvider>
              <HomePage />
            </TranscriptAiProvider>
          </SessionContext.Provider>
        </ProgressNoticeProvider>
      </SettingsProvider>,
    );
    await settle();
  });
  return { ...page, bridge, calls };
}

const dropZone = () => screen.getByRole("button", { name: /Drop audio, video or a folder here/ });

describe("the idle home", () => {
  it("browses on a click of the drop zone, which names what it takes", async () => {
    const { calls } = await home();
    expect(dropZone().textContent).toBe("Drop audio, video or a folder hereor click to browse your files");
    fireEvent.click(dropZone());
    expect(calls.map((c) => c.name)).toEqual(["browse"]);
  });

  it.each<[string, Partial<SessionValue>, boolean, string]>([
    ["at rest", {}, false, "false"],
    ["while a folder is searched", { collectingFolder: true }, true, "false"],
    ["while files are dragged over", { dragging: true }, false, "true"],
  ])("shows its state %s", async (_name, fields, spinning, dragging) => {
    await home(fields);
    const icon = within(dropZone()).getByTestId("drop-icon");
    expect(icon.querySelector(".animate-spin") !== null).toBe(spinning);
    expect(dropZone().getAttribute("data-dragging")).toBe(dragging);
  });

  it("switches the source panel, ignoring the panel already chosen; the link choice goes through the link tab's switch", async () => {
    const { calls } = await home();
    const control = screen.getByRole("radiogroup", { name: "Daverizezi from" });
    expect(within(control).getAllByRole("radio").map((r) => [r.textContent, r.getAttribute("aria-checked")])).toEqual([
      ["File", "true"],
      ["Record", "false"],
      ["From link", "false"],
    ]);
    fireEvent.click(within(control).getByRole("radio", { name: "File" }));
    fireEvent.click(within(control).getByRole("radio", { name: "Record" }));
    fireEvent.click(within(control).getByRole("radio", { name: "From link" }));
    expect(calls).toEqual([
      { name: "setPanel", args: ["record"] },
      { name: "switchToLinkTab", args: [] },
    ]);
    cleanup();
    await home({ panel: "record" });
    expect(screen.queryByRole("button", { name: /Drop audio/ })).toBeNull();
    expect(within(screen.getByTestId("panel-record")).getByRole("button", { name: "Record and transcribe" })).toBeTruthy();
  });

  it("offers the transcription language and the more options menu", async () => {
    await home();
    expect(screen.getByRole("combobox", { name: "Language" })).toBeTruthy();
    const more = screen.getByRole("button", { name: "More Options" });
    expect(more.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(more);
    const menu = screen.getByRole("group", { name: "More Options" });
    const speakers = within(menu).getByRole("switch", { name: /Recognize speakers/ }) as HTMLInputElement;
    expect([speakers.checked, speakers.disabled]).toEqual([false, true]);
    expect(within(menu).getByText("This build cannot recognize speakers.")).toBeTruthy();
    fireEvent.keyDown(menu, { key: "Escape" });
    expect(screen.queryByRole("group", { name: "More Options" })).toBeNull();
  });

  it("keeps the speaker switch off even when the setting says on", async () => {
    await home({}, { "transcription.recognizeSpeakers": true });
    fireEvent.click(screen.getByRole("button", { name: "More Options" }));
    const speakers = screen.getByRole("switch", { name: /Recognize speakers/ }) as HTMLInputElement;
    expect(speakers.checked).toBe(false);
    expect(screen.queryByText("Supports up to 8 speakers detection.")).toBeNull();
  });

  it.each([
    ["Fine-tuning", "tuning"],
    ["Select Model", "models"],
  ])("%s opens the settings at %s and closes the menu", async (entry, section) => {
    await home();
    const opened: unknown[] = [];
    const onOpen = (e: Event) => opened.push((e as CustomEvent).detail);
    window.addEventListener(OPEN_SETTINGS, onOpen);
    try {
      fireEvent.click(screen.getByRole("button", { name: "More Options" }));
      fireEvent.click(screen.getByRole("button", { name: entry }));
      expect(opened).toEqual([{ scrollTo: section }]);
      expect(screen.queryByRole("group", { name: "More Options" })).toBeNull();
    } finally {
      window.removeEventListener(OPEN_SETTINGS, onOpen);
    }
  });

  it("switches stable timestamps off at once, and on only once its model is there", async () => {
    const { bridge, backend } = await home({}, { "transcription.stableTimestamps": true });
    fireEvent.click(screen.getByRole("button", { name: "More Options" }));
    expect(screen.getByText("Highly accurate timestamps, but around 4x slower.")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: /Stable timestamps/ }));
      await settle();
    });
    expect(bridge.get("transcription.stableTimestamps", null)).toBe(false);
    expect(screen.queryByText("Highly accurate timestamps, but around 4x slower.")).toBeNull();
    // Turning it on asks for the missing model; declined, the switch stays off.
    let present = false;
    backend.handle("check_model_files", (a) => (a.paths as string[]).map((path) => ({ path, valid: present, size: present ? 885098 : 0, reason: present ? null : "missing" })));
    backend.handle("plugin:fs|exists", () => present);
    backend.dialogAnswers.push(false);
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: /Stable timestamps/ }));
      await settle();
    });
    expect(backend.questions.map((q) => q.message)).toEqual(["Stable timestamps requires a VAD model (~1MB). Download it now?"]);
    expect(bridge.get("transcription.stableTimestamps", null)).toBe(false);
    expect((screen.getByRole("switch", { name: /Stable timestamps/ }) as HTMLInputElement).checked).toBe(false);
    present = true;
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: /Stable timestamps/ }));
      await settle();
    });
    expect(backend.questions.length).toBe(1);
    expect(bridge.get("transcription.stableTimestamps", null)).toBe(true);
    expect(screen.getByText("Highly accurate timestamps, but around 4x slower.")).toBeTruthy();
  });
});

describe("the route /", () => {
  it.each<[string, SessionValue, { home: boolean; files: boolean }]>([
    ["an empty queue shows the idle home", fakeSession(), { home: true, files: false }],
    ["one job shows the session without the file list", fakeSession({ queue: fakeQueue({ jobs: [fakeJob("a", { status: "running" })] }) }), { home: false, files: false }],
    [
      "two jobs show the file list",
      fakeSession({ queue: fakeQueue({ jobs: [fakeJob("a", { status: "done" }), fakeJob("b", { status: "done" })] }) }),
      { home: false, files: true },
    ],
  ])("%s", async (_name, session, expected) => {
    await home(session);
    expect(screen.queryByRole("radiogroup", { name: "Daverizezi from" }) !== null).toBe(expected.home);
    expect(screen.queryByRole("heading", { name: /^Files · / }) !== null).toBe(expected.files);
  });
});
