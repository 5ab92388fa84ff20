import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { idleLinks, idleRecording } from "../test/fake-session";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { setCatalogueLocale } from "../i18n/catalogue";
import type { Locale } from "../i18n/locales";
import { ProjectStore, TRANSCRIPTS_CHANGED, type TranscriptProject } from "../projects/store";
import type { TranscriptionJob, TranscriptionQueue } from "../queue/types";
import { SessionContext, type SessionValue } from "../session/context";
import { SettingsProvider } from "../settings/provider";
import { MemoryFileSystem, memoryPath } from "../shell/memory-fs";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { OPEN_SETTINGS, TOGGLE_SIDEBAR } from "../views/frame-actions";
import { ProgressNoticeProvider } from "../views/notices";
import logoDark from "../assets/logo-dark.svg";
import logoLight from "../assets/logo-light.svg";
import { RecentsSidebar } from "./sidebar";

const PROJECTS = "/home/user/Documents/Nembrosa Daverizezi";

afterEach(cleanup);

// The test page lays nothing out: give the list's scroll box a window's height.
const clientHeight = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight");
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.testid === "recents-list" ? 520 : 0;
    },
  });
});
afterAll(() => {
  delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
  void clientHeight;
});

const record = (over: Partial<TranscriptProject> = {}) =>
  JSON.stringify({ version: 1, name: "x", sourcePath: "", createdAt: "2025-01-31T08:05:00.000Z", modelPath: null, segments: [{ start: 0, stop: 100, text: "Hi." }], ...over });

// Project folders named "<name>-<stamp>", one minute apart so the order is known.
function folders(names: string[]): Record<string, string> {
  const files: Record<string, string> = {};
  names.forEach((name, i) => {
    const min = String(i % 60).padStart(2, "0");
    const hour = String(10 + Math.floor(i / 60) % 10).padStart(2, "0");
    files[`${PROJECTS}/${name}-2025013${1 + Math.floor(i / 600)}-${hour}${min}00/transcript.json`] = record({ name });
  });
  return files;
}

function fakeQueue(over: Partial<TranscriptionQueue> = {}): TranscriptionQueue {
  return {
    jobs: [],
    activeId: null,
    selectedId: null,
    selectedJob: null,
    running: false,
    isAborting: false,
    hasResults: false,
    batch: null,
    batchSummary: null,
    unexportedCount: 0,
    enqueue: vi.fn(),
    daverizeziJob: vi.fn(),
    hydrate: vi.fn(() => "job-1"),
    selectJob: vi.fn(),
    setSegments: vi.fn(),
    renameJob: vi.fn(async () => true),
    previewJobName: vi.fn(),
    setJobSummary: vi.fn(),
    setJobThread: vi.fn(),
    setSpeakerName: vi.fn(),
    cancelCurrent: vi.fn(),
    cancelAll: vi.fn(),
    reset: vi.fn(),
    dismissBatchSummary: vi.fn(),
    exportFinished: vi.fn(async () => {}),
    ...over,
  };
}

function session(queue: TranscriptionQueue): SessionValue {
  return { mode: "working", queue, dragging: false, panel: "none", setPanel: vi.fn(), recording: idleRecording(), recordElapsed: 0, link: idleLinks(), collectingFolder: false, browse: vi.fn(async () => {}), startNew: vi.fn() };
}

async function sidebar(files: Record<string, string | null>, opts: { width?: string; queue?: TranscriptionQueue; answers?: boolean[]; expanded?: boolean; locale?: Locale; settings?: Record<string, unknown> } = {}) {
  const page = freshPage({ dialogAnswers: opts.answers ?? [], stores: { "app_config.json": opts.settings ?? {} } });
  if (opts.locale) setCatalogueLocale(opts.locale);
  page.backend.handle("open_path", () => null);
  if (opts.width !== undefined) localStorage.setItem("nembrosa_sidebar_width", opts.width);
  const fs = new MemoryFileSystem().seed(files);
  const store = new ProjectStore({ fs, path: memoryPath(), log: { warn: () => {}, error: () => {} } });
  const bridge = bridgeFor(page.api);
  if (opts.settings) await bridge.open();
  const value = opts.queue ? session(opts.queue) : null;
  const view = (expanded: boolean) => (
    <SettingsProvider bridge={bridge}>
      <ProgressNoticeProvider>
        <SessionContext.Provider value={value}>
          <RecentsSidebar expanded={expanded} store={store} fs={fs} bridge={bridge} />
        </SessionContext.Provider>
      </ProgressNoticeProvider>
    </SettingsProvider>
  );
  const r = await act(async () => {
    const r = render(view(opts.expanded ?? true));
    await settle();
    return r;
  });
  return { ...page, fs, store, rerender: (expanded: boolean) => r.rerender(view(expanded)) };
}

// The names of the rendered rows, top to bottom.
const rows = () => screen.queryAllByRole("listitem").map((li) => within(li).getAllByRole("button")[0]!.querySelector("span")!.textContent);
const separator = () => screen.getByRole("separator", { name: "Resize sidebar" });
const aside = () => screen.getByRole("complementary", { name: "Recents" });

async function menu(rowName: string, item: string) {
  const row = screen.getAllByRole("listitem").find((li) => li.textContent?.includes(rowName))!;
  await act(async () => {
    fireEvent.click(within(row).getByRole("button", { name: "Transcript actions" }));
    await settle();
  });
  return within(row).getByRole("menuitem", { name: item }) as HTMLButtonElement;
}

describe("the sidebar's width", () => {
  it.each([
    ["500", 380],
    ["abc", 256],
    ["0", 256],
    ["-300", 256],
    ["", 256],
    ["200", 248],
    ["301", 301],
  ])("a stored %j shows %d px", async (stored, shown) => {
    await sidebar({}, { width: stored });
    expect(aside().style.width).toBe(`${shown}px`);
    expect(separator().getAttribute("aria-valuenow")).toBe(String(shown));
  });

  it("follows a drag within its limits, stores it on release, and a double-click restores 256", async () => {
    await sidebar({});
    fireEvent.pointerDown(separator(), { button: 0, clientX: 256, pointerId: 1 });
    fireEvent.pointerMove(separator(), { clientX: 330, pointerId: 1 });
    expect(aside().style.width).toBe("330px");
    fireEvent.pointerMove(separator(), { clientX: 900, pointerId: 1 });
    expect(aside().style.width).toBe("380px");
    fireEvent.pointerMove(separator(), { clientX: 100, pointerId: 1 });
    expect(aside().style.width).toBe("248px");
    expect(localStorage.getItem("nembrosa_sidebar_width")).toBeNull();
    fireEvent.pointerMove(separator(), { clientX: 320, pointerId: 1 });
    fireEvent.pointerUp(separator(), { clientX: 320, pointerId: 1 });
    expect(localStorage.getItem("nembrosa_sidebar_width")).toBe("320");
    // Moves after the release change nothing.
    fireEvent.pointerMove(separator(), { clientX: 360, pointerId: 1 });
    expect(aside().style.width).toBe("320px");
    fireEvent.doubleClick(separator());
    expect(aside().style.width).toBe("256px");
    expect(localStorage.getItem("nembrosa_sidebar_width")).toBe("256");
  });

  it("dragged to the far left, collapses instead of narrowing, and keeps the stored width", async () => {
    const { rerender } = await sidebar({}, { width: "300" });
    const toggles = vi.fn();
    window.addEventListener(TOGGLE_SIDEBAR, toggles);
    try {
      fireEvent.pointerDown(separator(), { button: 0, clientX: 300, pointerId: 1 });
      fireEvent.pointerMove(separator(), { clientX: 60, pointerId: 1 });
      expect(toggles).not.toHaveBeenCalled();
      fireEvent.pointerMove(separator(), { clientX: 40, pointerId: 1 });
      expect(toggles).toHaveBeenCalledTimes(1);
      fireEvent.pointerMove(separator(), { clientX: 20, pointerId: 1 });
      fireEvent.pointerUp(separator(), { clientX: 20, pointerId: 1 });
      expect(toggles).toHaveBeenCalledTimes(1);
      expect(localStorage.getItem("nembrosa_sidebar_width")).toBe("300");
    } finally {
      window.removeEventListener(TOGGLE_SIDEBAR, toggles);
    }
    // Collapsed, nothing of it is left on the page.
    rerender(false);
    expect(screen.queryByRole("complementary")).toBeNull();
    expect(screen.queryByRole("separator")).toBeNull();
  });
});

describe("the list", () => {
  it("shows the logo variant of the theme in use", async () => {
    const logos: string[] = [];
    for (const theme of ["light", "dark"]) {
      await sidebar({}, { settings: { "general.theme": theme } });
      const logo = within(aside()).getByRole("presentation") as HTMLImageElement;
      logos.push(logo.getAttribute("src")!);
      cleanup();
    }
    expect(logos).toEqual([logoLight, logoDark]);
    expect(logoLight).not.toBe(logoDark);
  });

  it("shows the projects newest first, with their age, and an empty text without any", async () => {
    await sidebar(folders(["Oldest", "Middle", "Newest"]));
    expect(rows()).toEqual(["Newest", "Middle", "Oldest"]);
    cleanup();
    await sidebar({ [`${PROJECTS}/stray.txt`]: "x" });
    expect(screen.getByText("Transcripts you create appear here")).toBeTruthy();
  });

  it("offers search only above 8 projects; it trims, ignores case and says when nothing matches", async () => {
    const eight = ["Team call", "Lecture", "Standup", "Interview", "Podcast", "Voice memo", "Call with Ana", "Review"];
    await sidebar(folders(eight));
    expect(screen.queryByRole("searchbox", { name: "Search recents" })).toBeNull();
    cleanup();
    await sidebar(folders([...eight, "Ninth"]));
    const search = screen.getByRole("searchbox", { name: "Search recents" });
    fireEvent.change(search, { target: { value: "  CALL " } });
    expect(rows()).toEqual(["Call with Ana", "Team call"]);
    fireEvent.change(search, { target: { value: "zzz" } });
    expect(screen.getByText("No matches")).toBeTruthy();
  });

  it("reads the list again on a change notice", async () => {
    const { fs } = await sidebar(folders(["First"]));
    fs.seed(folders(["First", "Second"]));
    await act(async () => {
      window.dispatchEvent(new Event(TRANSCRIPTS_CHANGED));
      await settle();
    });
    expect(rows()).toHaveLength(2);
  });

  it("gathers the notices that come during a read into one more read, which shows the last change", async () => {
    const { fs, store } = await sidebar(folders(["First"]));
    const reads = vi.spyOn(store, "listProjects");
    act(() => {
      for (let i = 0; i < 30; i++) {
        if (i === 29) fs.seed(folders(["First", "Second"]));
        window.dispatchEvent(new Event(TRANSCRIPTS_CHANGED));
      }
    });
    await vi.waitFor(async () => {
      await act(settle);
      expect(rows()).toHaveLength(2);
    });
    await act(settle);
    expect(reads).toHaveBeenCalledTimes(2);
  });

  it("renders a bounded window of a long list", async () => {
    const names = Array.from({ length: 2000 }, (_, i) => `Project ${i}`);
    await sidebar(folders(names));
    const shown = screen.getAllByRole("listitem").length;
    expect(shown).toBeGreaterThan(0);
    expect(shown).toBeLessThan(40);
    // The list keeps the whole height for its scroll bar.
    expect(screen.getByRole("list").style.height).toBe(`${2000 * 52}px`);
  });
});

describe("a row's menu", () => {
  const team = `${PROJECTS}/Team call-20250131-090500`;

  it("renames through the store; blanks, the same name and Escape change nothing", async () => {
    const { fs } = await sidebar({ [`${team}/transcript.json`]: record({ name: "Team call" }) });
    for (const typed of ["   ", "Team call", "  Team call  "]) {
      await act(async () => fireEvent.click(await menu("Team call", "Rename")));
      const input = screen.getByRole("textbox", { name: "Transcript name" }) as HTMLInputElement;
      expect(input.value).toBe("Team call");
      fireEvent.change(input, { target: { value: typed } });
      await act(async () => {
        fireEvent.keyDown(input, { key: "Enter" });
        await settle();
      });
    }
    await act(async () => fireEvent.click(await menu("Team call", "Rename")));
    fireEvent.change(screen.getByRole("textbox", { name: "Transcript name" }), { target: { value: "Other" } });
    await act(async () => {
      fireEvent.keyDown(screen.getByRole("textbox", { name: "Transcript name" }), { key: "Escape" });
      await settle();
    });
    expect(fs.log.filter((l) => l.startsWith("rename") || l.startsWith("writeTextFile"))).toEqual([]);

    await act(async () => fireEvent.click(await menu("Team call", "Rename")));
    const input = screen.getByRole("textbox", { name: "Transcript name" });
    fireEvent.change(input, { target: { value: "Weekly: plan" } });
    await act(async () => {
      fireEvent.blur(input);
      await settle();
    });
    expect(JSON.parse(fs.text(`${PROJECTS}/Weekly- plan-20250131-090500/transcript.json`)!).name).toBe("Weekly- plan");
    expect(fs.isDir(team)).toBe(false);
    expect(rows()).toEqual(["Weekly- plan"]);
  });

  it.each([
    ["yes", true, false],
    ["no", false, true],
  ])("deletes after the warning only when answered %s", async (_a, answer, kept) => {
    const { fs, backend } = await sidebar({ [`${team}/transcript.json`]: record({ name: "Team call" }), [`${team}/audio.mp3`]: "MP3" }, { answers: [answer] });
    await act(async () => {
      fireEvent.click(await menu("Team call", "Delete"));
      await settle();
    });
    expect(backend.questions).toEqual([
      expect.objectContaining({ title: "Delete transcript", kind: "warning", message: "Delete “Team call”? The transcript and its copy of the audio will be removed." }),
    ]);
    expect(fs.isDir(team)).toBe(kept);
    expect(rows()).toHaveLength(kept ? 1 : 0);
  });

  it("shows the project's folder", async () => {
    const { backend } = await sidebar({ [`${team}/transcript.json`]: record({ name: "Team call" }) });
    await act(async () => {
      fireEvent.click(await menu("Team call", "Show in folder"));
      await settle();
    });
    expect(backend.callsOf("open_path").map((c) => c.args)).toEqual([{ path: team }]);
  });

  it.each([
    ["the source when it is still there", { "/media/call.mp3": "MP3", [`${team}/audio.mp3`]: "MP3" }, "/media/call.mp3"],
    ["the copy when the source is gone", { [`${team}/audio.mp3`]: "MP3" }, `${team}/audio.mp3`],
    ["nothing without either", {}, null],
  ])("re-transcribes from %s", async (_what, media, expected) => {
    const queue = fakeQueue();
    await sidebar({ [`${team}/transcript.json`]: record({ name: "Team call", sourcePath: "/media/call.mp3", audioFile: "audio.mp3" }), ...media }, { queue });
    const item = await menu("Team call", "Re-transcribe");
    expect(item.disabled).toBe(expected === null);
    if (expected === null) return;
    await act(async () => fireEvent.click(item));
    const dialog = screen.getByRole("dialog", { name: "Re-transcribe" });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Re-transcribe" })));
    expect(queue.enqueue).toHaveBeenCalledWith([{ name: "Team call", path: expected, projectName: "Team call" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("leaves the re-transcription for the models settings when a model is to be chosen", async () => {
    const queue = fakeQueue();
    await sidebar({ [`${team}/transcript.json`]: record({ name: "Team call", audioFile: "audio.mp3" }), [`${team}/audio.mp3`]: "MP3" }, { queue });
    const item = await menu("Team call", "Re-transcribe");
    expect(item.disabled).toBe(false);
    await act(async () => fireEvent.click(item));
    const opened = vi.fn();
    window.addEventListener(OPEN_SETTINGS, opened);
    try {
      await act(async () => fireEvent.click(within(screen.getByRole("dialog", { name: "Re-transcribe" })).getByRole("button", { name: /Select Model/ })));
      expect((opened.mock.calls[0]![0] as CustomEvent).detail).toEqual({ scrollTo: "models" });
    } finally {
      window.removeEventListener(OPEN_SETTINGS, opened);
    }
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(queue.enqueue).not.toHaveBeenCalled();
  });
});

describe("with the queue", () => {
  const team = `${PROJECTS}/Team call-20250131-090500`;
  const files = { [`${team}/transcript.json`]: record({ name: "Old name", audioFile: "audio.mp3" }), [`${team}/audio.mp3`]: "MP3" };

  it("opens a project under its listed name with its media copy, and not while the queue runs", async () => {
    const idle = fakeQueue();
    await sidebar(files, { queue: idle });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /^Team call/ }));
      await settle();
    });
    expect(idle.hydrate).toHaveBeenCalledWith(expect.objectContaining({ name: "Team call", audioFile: "audio.mp3" }), `${team}/transcript.json`, `${team}/audio.mp3`, "file");
    cleanup();
    const busy = fakeQueue({ running: true });
    await sidebar(files, { queue: busy });
    const row = screen.getByRole("button", { name: /^Team call/ }) as HTMLButtonElement;
    expect(row.disabled).toBe(true);
    expect((await menu("Team call", "Re-transcribe")).disabled).toBe(true);
  });

  it("lists the unsaved jobs with their status and shows the open job's name on its project", async () => {
    const job = (id: string, over: Partial<TranscriptionJob>): TranscriptionJob => ({ id, name: id, path: `/m/${id}.wav`, source: "file", status: "queued", progress: 0, segments: [], ...over });
    const open = job("Renaming", { status: "done", savedPath: `${team}/transcript.json`, hydrated: true });
    const queue = fakeQueue({
      jobs: [
        job("Starting", { status: "running", stage: "preparing" }),
        job("Diarizing", { status: "running", stage: "speakers" }),
        job("Decoding", { status: "running", stage: "transcribing" }),
        job("Unknown", { status: "running", stage: "vad" }),
        job("First text", { status: "running", stage: "transcribing", segments: [{ start: 0, stop: 90, text: "Hi" }] }),
        job("Halfway", { status: "running", progress: 42.6, stage: "transcribing" }),
        job("Waiting", { status: "queued" }),
        job("Broken", { status: "error", error: "bad file" }),
        job("Stopped", { status: "cancelled" }),
        job("Finished", { status: "done" }),
        job("Saved", { status: "done", savedPath: "/p/x/transcript.json" }),
        open,
      ],
      running: true,
      selectedJob: open,
      selectedId: open.id,
    });
    await sidebar(files, { queue });
    const section = screen.getByRole("region", { name: "In progress" });
    expect(within(section).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "StartingPreparing audio...",
      "DiarizingRecognizing speakers...",
      "DecodingStarting transcription...",
      "UnknownPreparing audio...",
      "First textTranscribing... 0%",
      "HalfwayTranscribing... 43%",
      "WaitingQueued",
      "BrokenError",
      "StoppedCancel",
      "Finished",
    ]);
    fireEvent.click(within(section).getByRole("button", { name: /^Waiting/ }));
    expect(queue.selectJob).toHaveBeenCalledWith("Waiting");
    const row = screen.getByRole("button", { name: /^Renaming/ });
    expect(row.getAttribute("aria-current")).toBe("true");
    cleanup();
    // The labels follow the interface's language.
    await sidebar(files, { queue: fakeQueue({ jobs: [job("Starting", { status: "running", stage: "speakers" })], running: true }), locale: "fr-FR" });
    expect(within(screen.getByRole("region", { name: "En cours" })).getByRole("button").textContent).toBe("StartingReconnaissance des intervenants...");
  });
});
