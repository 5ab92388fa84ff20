import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TranscriptAiProvider } from "../ai/provider";
import { resetCatalogueForTests } from "../i18n/catalogue";
import type { TranscriptionJob, TranscriptionQueue } from "../queue/types";
import { ConfigBridge } from "../settings/bridge";
import { SettingsProvider } from "../settings/provider";
import type { TranscriptSegment } from "../transcript/model";
import { ProgressNoticeProvider } from "../views/notices";
import { FakeSession, newControl, type FakeControl } from "../test/fake-queue";
import { PLAYER_SEEK, PLAYER_TIME, PLAYER_TOGGLE } from "./logic";
import { TranscriptPane } from "./transcript-pane";

let bridge: ConfigBridge;
let control: FakeControl;

beforeEach(() => {
  localStorage.clear();
  resetCatalogueForTests();
  bridge = new ConfigBridge();
  control = newControl();
  // happy-dom lays nothing out; the list needs a viewport to place rows in.
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(480);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function job(fields: Partial<TranscriptionJob> = {}): TranscriptionJob {
  return { id: "j1", name: "interview", path: "/media/interview.wav", source: "file", status: "done", progress: 100, segments: [], ...fields };
}

const THREE: TranscriptSegment[] = [
  { start: 0, stop: 100, text: " One." },
  { start: 100, stop: 200, text: " Two." },
  { start: 200, stop: 300, text: " Three." },
];

function show(
  jobs: TranscriptionJob[],
  { running = false, settings = {} as Record<string, unknown>, onExport = vi.fn(), batch = null as TranscriptionQueue["batch"] } = {},
) {
  for (const [k, v] of Object.entries(settings)) bridge.set(k, v);
  return render(
    <SettingsProvider bridge={bridge}>
      <ProgressNoticeProvider>
        <FakeSession jobs={jobs} control={control} running={running} batch={batch}>
          <TranscriptAiProvider>
            <TranscriptPane onExport={onExport} />
          </TranscriptAiProvider>
        </FakeSession>
      </ProgressNoticeProvider>
    </SettingsProvider>,
  );
}

const rowTexts = () => Array.from(document.querySelectorAll("[data-row]")).map((r) => r.querySelector(".min-w-0")?.textContent);
const sentence = (id: number) => document.querySelector<HTMLElement>(`[data-sentence="${id}"]`)!;
const editor = () => screen.queryByRole("textbox", { name: "Edit line" }) as HTMLTextAreaElement | null;
const calls = (name: string) => control.calls.filter((c) => c[0] === name);
const playerTime = (seconds: number, playing = true) =>
  act(() => {
    window.dispatchEvent(new CustomEvent(PLAYER_TIME, { detail: { seconds, playing } }));
  });

describe("search", () => {
  it("keeps the rows with a match, marks every occurrence ignoring case, and restores all on close", () => {
    show([job({ segments: [{ start: 0, stop: 100, text: "The cat saw a CAT." }, { start: 100, stop: 200, text: "A dog." }, { start: 200, stop: 300, text: "Concatenate." }] })]);
    fireEvent.click(screen.getByRole("button", { name: "Search transcript" }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search transcript" }), { target: { value: "cat" } });
    expect(rowTexts()).toEqual(["The cat saw a CAT.", "Concatenate."]);
    expect(Array.from(document.querySelectorAll("mark")).map((m) => m.textContent)).toEqual(["cat", "CAT", "cat"]);

    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "(x" } });
    expect(screen.getByText("No matching lines.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "View options" }).hasAttribute("disabled")).toBe(false);

    fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Escape" });
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(rowTexts()).toEqual(["The cat saw a CAT.", "A dog.", "Concatenate."]);
    expect(document.querySelectorAll("mark")).toHaveLength(0);
  });

  it("cannot open on a job without segments", () => {
    show([job({ status: "running", progress: 5, segments: [] })], { running: true });
    expect(screen.getByRole("button", { name: "Search transcript" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByTitle("Transcript name").hasAttribute("disabled")).toBe(true);
  });
});

describe("line editor", () => {
  // [key, modifiers, caret at, text typed, edited segment texts afterwards, sentence then edited, caret there]
  const cases: [string, { shiftKey?: boolean }, "start" | "end" | "middle", string | null, number | null, number][] = [
    ["Enter", {}, "end", "Two!", 2, 0],
    ["Tab", {}, "end", "Two!", 2, 0],
    ["Tab", { shiftKey: true }, "end", "Two!", 0, 4],
    ["ArrowUp", {}, "start", null, 0, 4],
    ["ArrowDown", {}, "end", null, 2, 0],
    ["ArrowUp", {}, "middle", null, 1, 2],
    ["ArrowDown", {}, "middle", null, 1, 2],
    ["Escape", {}, "end", "Two!", null, 0],
  ];
  it.each(cases)("%s %j with the caret at the %s", (key, mods, at, typed, next, caret) => {
    show([job({ segments: THREE })]);
    fireEvent.click(sentence(1));
    const box = editor()!;
    expect(box.value).toBe("Two.");
    expect(document.activeElement).toBe(box);
    if (typed !== null) fireEvent.change(box, { target: { value: typed } });
    const pos = at === "start" ? 0 : at === "end" ? box.value.length : 2;
    box.setSelectionRange(pos, pos);
    fireEvent.keyDown(box, { key, ...mods });
    if (key === "Escape" || typed === null) expect(calls("setSegments")).toEqual([]);
    else expect(calls("setSegments").map((c) => (c[2] as TranscriptSegment[]).map((s) => s.text))).toEqual([[" One.", "Two!", " Three."]]);
    const now = editor();
    if (next === null) {
      expect(now).toBeNull();
      expect(sentence(1).textContent).toBe("Two.");
      expect(document.activeElement).toBe(sentence(1));
      return;
    }
    expect(now!.value).toBe(["One.", typed ?? "Two.", "Three."][next]);
    expect([now!.selectionStart, now!.selectionEnd]).toEqual([caret, caret]);
  });

  it("commits once, moves past neither end, and leaves an unchanged or blank text alone", () => {
    show([job({ segments: THREE })]);
    fireEvent.click(sentence(1));
    fireEvent.change(editor()!, { target: { value: "  Two?  " } });
    const box = editor()!;
    // The field loses the focus before the view has replaced it.
    act(() => {
      fireEvent.keyDown(box, { key: "Enter" });
      fireEvent.blur(box);
    });
    expect(calls("setSegments").map((c) => (c[2] as TranscriptSegment[])[1]!.text)).toEqual(["Two?"]);
    expect(editor()!.value).toBe("Three.");
    fireEvent.keyDown(editor()!, { key: "Enter" });
    expect(editor()).toBeNull();
    expect(document.activeElement).toBe(sentence(2));

    fireEvent.click(sentence(0));
    fireEvent.keyDown(editor()!, { key: "Tab", shiftKey: true });
    expect(editor()).toBeNull();
    fireEvent.click(sentence(0));
    fireEvent.change(editor()!, { target: { value: "   " } });
    fireEvent.blur(editor()!);
    expect(editor()).toBeNull();
    expect(calls("setSegments")).toHaveLength(1);
  });

  it("rewrites both segments of a sentence that spans them, and the row regroups", () => {
    const segments = [
      { start: 0, stop: 100, text: "The cat sat" },
      { start: 100, stop: 200, text: "on the mat. It left." },
    ];
    show([job({ segments })], { settings: { "transcript.lines": "sentences" } });
    expect(rowTexts()).toEqual(["The cat sat on the mat.", "It left."]);
    fireEvent.click(sentence(0));
    fireEvent.change(editor()!, { target: { value: "A dog lay on the rug." } });
    fireEvent.keyDown(editor()!, { key: "Escape" });
    expect(calls("setSegments")).toEqual([]);
    fireEvent.click(sentence(0));
    fireEvent.change(editor()!, { target: { value: "A dog lay on the rug." } });
    fireEvent.blur(editor()!);
    expect(calls("setSegments")).toEqual([
      [
        "setSegments",
        "j1",
        [
          { start: 0, stop: 155, text: "A dog lay on the rug." },
          { start: 155, stop: 200, text: "It left." },
        ],
      ],
    ]);
    expect(rowTexts()).toEqual(["A dog lay on the rug.", "It left."]);
  });

  it("opens with Enter on a focused sentence; not at all in a running or queued job", () => {
    show([job({ segments: THREE })]);
    fireEvent.keyDown(sentence(0), { key: "Enter" });
    expect(editor()!.selectionStart).toBe(4);
    cleanup();
    for (const status of ["running", "queued"] as const) {
      show([job({ status, progress: 50, segments: THREE })], { running: true });
      fireEvent.click(sentence(0));
      expect(editor()).toBeNull();
      expect(sentence(0).getAttribute("tabindex")).toBeNull();
      cleanup();
    }
    show([job({ status: "cancelled", hydrated: true, segments: THREE })]);
    fireEvent.click(sentence(0));
    expect(editor()).not.toBeNull();
  });
});

describe("playing along", () => {
  it("seeks from a row or a modified click, and toggles the player with the space bar outside fields", () => {
    const seeks: unknown[] = [];
    let toggles = 0;
    const onSeek = (e: Event) => seeks.push((e as CustomEvent).detail);
    const onToggle = () => toggles++;
    window.addEventListener(PLAYER_SEEK, onSeek);
    window.addEventListener(PLAYER_TOGGLE, onToggle);
    try {
      show([job({ segments: THREE })]);
      fireEvent.click(screen.getAllByRole("button", { name: "Play from here" })[1]!);
      for (const mod of ["altKey", "ctrlKey", "metaKey"]) fireEvent.click(sentence(2), { [mod]: true });
      expect(seeks).toEqual([{ seconds: 1 }, { seconds: 2 }, { seconds: 2 }, { seconds: 2 }]);
      expect(editor()).toBeNull();

      fireEvent.keyDown(document.body, { key: " " });
      fireEvent.keyDown(document.body, { key: " ", ctrlKey: true });
      fireEvent.click(sentence(0));
      fireEvent.keyDown(editor()!, { key: " " });
      expect(toggles).toBe(1);
    } finally {
      window.removeEventListener(PLAYER_SEEK, onSeek);
      window.removeEventListener(PLAYER_TOGGLE, onToggle);
    }
  });

  it("highlights the sentence under the player's time, none between sentences, only the sentence in a longer row", () => {
    const gapped = [
      { start: 0, stop: 100, text: "First." },
      { start: 300, stop: 400, text: "Second." },
    ];
    show([job({ segments: gapped })]);
    const activeRows = () => Array.from(document.querySelectorAll("[data-row][data-active]")).map((r) => r.getAttribute("data-row"));
    playerTime(0.5);
    expect(activeRows()).toEqual(["0"]);
    playerTime(2);
    expect(activeRows()).toEqual([]);
    playerTime(3);
    expect(activeRows()).toEqual(["1"]);
    playerTime(9);
    expect(activeRows()).toEqual([]);
    cleanup();

    show([job({ segments: [{ start: 0, stop: 200, text: "One here. Two here." }] })], { settings: { "transcript.lines": "sentences" } });
    fireEvent.click(screen.getByRole("button", { name: "View options" }));
    fireEvent.click(screen.getByRole("button", { name: "Paragraphs" }));
    playerTime(1.5);
    expect(document.querySelectorAll("[data-row][data-active]")).toHaveLength(0);
    expect(document.querySelector("[data-sentence][data-active]")?.textContent).toBe("Two here.");
  });

  it("follows the playing row until a wheel gesture; then offers Jump to playing for 3 s", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const scrolls = vi.spyOn(HTMLElement.prototype, "scrollTo");
    const segments = Array.from({ length: 40 }, (_, i) => ({ start: i * 100, stop: i * 100 + 90, text: `Line ${i}.` }));
    show([job({ segments })]);
    playerTime(10);
    expect(scrolls).toHaveBeenCalled();
    const jump = () => screen.queryByRole("button", { name: "Jump to playing" });

    fireEvent.wheel(document.querySelector("[data-transcript-scroller]")!);
    scrolls.mockClear();
    playerTime(20);
    expect(scrolls).not.toHaveBeenCalled();
    expect(jump()).not.toBeNull();
    act(() => vi.advanceTimersByTime(2000));
    fireEvent.wheel(document.querySelector("[data-transcript-scroller]")!);
    act(() => vi.advanceTimersByTime(2999));
    expect(jump()).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(jump()).toBeNull();

    fireEvent.wheel(document.querySelector("[data-transcript-scroller]")!);
    fireEvent.click(jump()!);
    expect(jump()).toBeNull();
    expect(scrolls).toHaveBeenCalled();
    scrolls.mockClear();
    playerTime(30);
    expect(scrolls).toHaveBeenCalled();

    // Keys count as a gesture only in the list, not in the rest of the window.
    screen.getByRole("button", { name: "View options" }).focus();
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    scrolls.mockClear();
    playerTime(31);
    expect(scrolls).toHaveBeenCalled();
    fireEvent.keyDown(document.body, { key: "End" });
    scrolls.mockClear();
    playerTime(32);
    expect(scrolls).not.toHaveBeenCalled();
    fireEvent.click(jump()!);

    // Stopped: a gesture stops following but offers nothing, and stopping disarms.
    fireEvent.wheel(document.querySelector("[data-transcript-scroller]")!);
    playerTime(30, false);
    expect(jump()).toBeNull();
    fireEvent.keyDown(document.body, { key: "PageDown" });
    expect(jump()).toBeNull();
  });
});

it("keeps the newest line in view while a job runs, until a gesture; back near the bottom it follows again", () => {
  const scrolls = vi.spyOn(HTMLElement.prototype, "scrollTo");
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(1000);
  show([job({ status: "running", progress: 40, segments: THREE })], { running: true });
  const add = (n: number) =>
    act(() => control.update("j1", { segments: [...control.jobs()[0]!.segments, { start: n * 100, stop: n * 100 + 90, text: `Line ${n}.` }] }));
  add(3);
  expect(scrolls).toHaveBeenCalled();
  const scroller = document.querySelector<HTMLElement>("[data-transcript-scroller]")!;
  fireEvent.wheel(scroller);
  scrolls.mockClear();
  add(4);
  expect(scrolls).not.toHaveBeenCalled();
  scroller.scrollTop = 300;
  fireEvent.scroll(scroller);
  add(5);
  expect(scrolls).not.toHaveBeenCalled();
  scroller.scrollTop = 430;
  fireEvent.scroll(scroller);
  add(6);
  expect(scrolls).toHaveBeenCalled();
  expect(document.querySelector("[data-pulse]")).not.toBeNull();
});

describe("speakers", () => {
  const speakerSegments: TranscriptSegment[] = [
    { start: 0, stop: 100, text: "Hello.", speaker: 0 },
    { start: 100, stop: 200, text: "Hi.", speaker: 3 },
    { start: 200, stop: 300, text: "Who's there?" },
  ];

  it("moves a row to a new speaker, one above the highest", () => {
    show([job({ segments: speakerSegments })]);
    fireEvent.click(screen.getByRole("button", { name: "Speaker 1 · Rename speaker" }));
    const dialog = screen.getByRole("dialog", { name: "Rename speaker" });
    expect(within(dialog).getAllByRole("radio").map((r) => r.parentElement?.textContent)).toEqual(["Speaker 1", "Speaker 4", "New speaker"]);
    fireEvent.click(within(dialog).getByLabelText("New speaker"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    expect(calls("setSegments").map((c) => (c[2] as TranscriptSegment[]).map((s) => s.speaker))).toEqual([[4, 3, undefined]]);
    expect(screen.getByRole("button", { name: "Speaker 5 · Rename speaker" })).toBeTruthy();
  });

  it("renames a speaker everywhere, assigns one to a row without, and shows only labels when read-only", () => {
    show([job({ segments: speakerSegments })]);
    fireEvent.click(screen.getByRole("button", { name: "Speaker 4 · Rename speaker" }));
    const field = screen.getByRole("textbox", { name: "Rename speaker" }) as HTMLInputElement;
    expect([field.placeholder, field.maxLength]).toEqual(["Speaker 4", 64]);
    fireEvent.change(field, { target: { value: " Ada " } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(calls("setSpeakerName")).toEqual([["setSpeakerName", "j1", 3, " Ada "]]);
    expect(calls("setSegments")).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Assign speaker" }));
    const dialog = screen.getByRole("dialog", { name: "Assign speaker" });
    expect(within(dialog).queryByRole("textbox")).toBeNull();
    expect((within(dialog).getByLabelText("Speaker 1") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(within(dialog).getByLabelText("Ada"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    expect(calls("setSegments").map((c) => (c[2] as TranscriptSegment[]).map((s) => s.speaker))).toEqual([[0, 3, 3]]);
    cleanup();

    show([job({ status: "running", progress: 40, segments: speakerSegments })], { running: true });
    expect(document.querySelectorAll("[data-speaker-chip]")).toHaveLength(0);
    expect(screen.getAllByText("Speaker 1")).toHaveLength(1);
    cleanup();
    show([job({ segments: THREE })]);
    expect(document.querySelectorAll("[data-speaker-chip]")).toHaveLength(0);
  });
});

describe("view options", () => {
  it("regroup the rows by line mode, hide timestamps and speakers, and are stored", () => {
    const segments = [
      { start: 0, stop: 150, text: "It began. Then it", speaker: 0 },
      { start: 150, stop: 300, text: "went on.", speaker: 0 },
    ];
    show([job({ segments })]);
    expect(rowTexts()).toEqual(["It began. Then it", "went on."]);
    expect(screen.getAllByRole("button", { name: "Play from here" })[1]!.textContent).toBe("00:01");
    fireEvent.click(screen.getByRole("button", { name: "View options" }));
    const dialog = screen.getByRole("dialog", { name: "View options" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Sentences" }));
    expect(rowTexts()).toEqual(["It began.", "Then it went on."]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Paragraphs" }));
    expect(rowTexts()).toEqual(["It began. Then it went on."]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Right to left" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Large" }));
    fireEvent.click(within(dialog).getByRole("switch", { name: "Show timestamps" }));
    fireEvent.click(within(dialog).getByRole("switch", { name: "Show speakers" }));
    expect(["transcript.lines", "transcript.textDirection", "transcript.textSize", "transcript.showTimestamps", "transcript.showSpeakers"].map((k) => bridge.get(k, null))).toEqual([
      "paragraphs",
      "rtl",
      "lg",
      false,
      false,
    ]);
    const scroller = document.querySelector("[data-transcript-scroller]")!;
    expect(scroller.getAttribute("dir")).toBe("rtl");
    expect(scroller.className).toContain("text-lg");
    expect(screen.getByRole("button", { name: "Play from here" }).textContent).toBe("");
    expect(document.querySelectorAll("[data-speaker-chip]")).toHaveLength(0);
  });
});

describe("toolbar and title", () => {
  it("renames with Enter, keeps the field when the queue refuses, restores on Escape or an empty name", async () => {
    show([job({ segments: THREE })]);
    const title = () => screen.getByTitle("Transcript name");
    fireEvent.click(title());
    const field = () => screen.getByRole("textbox", { name: "Transcript name" }) as HTMLInputElement;
    fireEvent.change(field(), { target: { value: "interview 2" } });
    expect(calls("previewJobName")).toEqual([["previewJobName", "j1", "interview 2"]]);
    control.renameAnswer = false;
    await act(async () => fireEvent.keyDown(field(), { key: "Enter" }));
    expect(calls("renameJob")).toEqual([["renameJob", "j1", "interview 2"]]);
    expect(document.activeElement).toBe(field());
    fireEvent.keyDown(field(), { key: "Escape" });
    expect(calls("previewJobName").at(-1)).toEqual(["previewJobName", "j1", "interview"]);
    expect(title().textContent).toBe("interview");

    control.renameAnswer = true;
    fireEvent.click(title());
    fireEvent.change(field(), { target: { value: "  " } });
    await act(async () => fireEvent.blur(field()));
    expect(title().textContent).toBe("interview");
    fireEvent.click(title());
    fireEvent.change(field(), { target: { value: "final" } });
    await act(async () => fireEvent.keyDown(field(), { key: "Enter" }));
    expect(title().textContent).toBe("final");
    expect(calls("renameJob")).toHaveLength(2);
  });

  it("cancels the queue while it runs, starts anew, and offers the export menu with several jobs", () => {
    const onExport = vi.fn();
    bridge.set("transcription.autoExport", { enabled: true, formats: ["normal", "srt"] });
    show(
      [
        job({ segments: THREE }),
        job({ id: "j2", name: "second", status: "done", segments: THREE }),
        job({ id: "j3", name: "third", status: "running", progress: 10, segments: [] }),
      ],
      { running: true, onExport },
    );
    expect(screen.getByTitle("Transcript name").hasAttribute("disabled")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "New" }));
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    const menu = screen.getByRole("menu");
    expect(within(menu).getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["Export this transcript…", "Export all finished (2)", "Auto-exportOn · TXT, SRT"]);
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Export all finished (2)" }));
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Export this transcript…" }));
    expect(onExport.mock.calls.map((c) => (c[0] as TranscriptionJob).id)).toEqual(["j1"]);
    expect(control.calls.map((c) => c[0])).toEqual(["cancelAll", "startNew", "exportFinished"]);
  });

  it.each([[{ enabled: true }], [{ enabled: true, formats: [] }]])("names the default format in the export menu when %j is stored", (stored) => {
    bridge.set("transcription.autoExport", stored);
    show([job({ segments: THREE }), job({ id: "j2", name: "second", status: "done", segments: THREE })]);
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    expect(screen.getByRole("menuitem", { name: /^Auto-export/ }).textContent).toBe("Auto-exportOn · VTT");
  });

  it("shows the Summary tab only for a job with a summary", () => {
    show([job({ segments: THREE, summary: "All about numbers." })]);
    fireEvent.click(screen.getByRole("tab", { name: "Summary" }));
    expect(screen.getByText("All about numbers.")).toBeTruthy();
    cleanup();
    show([job({ segments: THREE })]);
    expect(screen.queryByRole("tab")).toBeNull();
    expect(screen.getByRole("button", { name: "Export" }).hasAttribute("disabled")).toBe(false);
  });
});

describe("before there are lines", () => {
  it("offers a saved recording for transcription once a model is chosen, with the run's options", () => {
    // The settings provider reads the chosen model's metadata, which no backend answers here.
    vi.spyOn(console, "error").mockImplementation(() => {});
    show([job({ status: "done", hydrated: true, savedPath: "/projects/rec.json", path: "/rec/rec.wav" })]);
    const button = screen.getByRole("button", { name: "Daverizezi" });
    expect(screen.getByText("Recording ready")).toBeTruthy();
    expect(button.hasAttribute("disabled")).toBe(true);
    const ready = document.querySelector<HTMLElement>("[data-recording-ready]")!;
    expect(within(ready).getByRole("combobox", { name: "Language" })).toBeTruthy();
    fireEvent.click(within(ready).getByRole("button", { name: "More Options" }));
    expect(within(ready).getByRole("switch", { name: /Stable timestamps/ })).toBeTruthy();
    act(() => bridge.set("model.path", "/models/base.bin"));
    fireEvent.click(button);
    expect(control.calls).toEqual([["daverizeziJob", "j1"]]);
  });

  it("shows the steps of a starting job, the speakers step when asked for, and a hint after 6 s", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    show([job({ status: "running", progress: 0, stage: "transcribing", segments: [] })], { running: true });
    const steps = () => Array.from(document.querySelectorAll("[data-step]")).map((s) => `${s.getAttribute("data-state")}:${s.textContent}`);
    expect(steps()).toEqual(["done:Preparing audio", "current:Starting transcription..."]);
    const hint = () => screen.queryByText(/^Long recordings can take a few minutes/);
    act(() => vi.advanceTimersByTime(5999));
    expect(hint()).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(hint()).not.toBeNull();
    cleanup();
    show([job({ status: "running", progress: 0, stage: "preparing" })], { running: true, settings: { "transcription.recognizeSpeakers": true } });
    expect(steps()).toEqual(["current:Preparing audio...", "pending:Recognizing speakers", "pending:Starting transcription"]);
  });

  it("turns the current step's marker for one file, and holds it still in a batch, whose banner shows the run", () => {
    const marker = () => document.querySelector('[data-state="current"] [data-marker]')!;
    const turning: [string, boolean][] = [];
    for (const [label, batch] of [
      ["one file", null],
      ["a batch of one", { total: 1, done: 0, startedAt: 0, secondsPerFile: null }],
      ["a batch of three", { total: 3, done: 1, startedAt: 0, secondsPerFile: 4 }],
    ] as const) {
      show([job({ status: "running", progress: 0, stage: "preparing" })], { running: true, batch });
      turning.push([label, marker().classList.contains("animate-spin")]);
      cleanup();
    }
    expect(turning).toEqual([
      ["one file", true],
      ["a batch of one", true],
      ["a batch of three", false],
    ]);
  });

  it.each([
    [{ status: "running", progress: 12 }, "Transcript will be displayed here shortly..."],
    [{ status: "queued", progress: 0 }, "Loading..."],
    [{ status: "error", progress: 0, error: "The model failed." }, "The model failed."],
  ] as const)("a job %j without lines says %j", (fields, text) => {
    show([job({ ...fields, segments: [] })], { running: fields.status === "running" });
    expect(screen.getByText(text)).toBeTruthy();
  });
});
