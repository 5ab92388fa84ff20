import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { TranscriptionJob } from "../queue/types";
import { SettingsProvider } from "../settings/provider";
import { MemoryFileSystem } from "../shell/memory-fs";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { resetToastsForTests, toast } from "../views/toast";
import { ExportDialog, useExportDialog } from "./export-dialog";

vi.mock("../export/pdf", () => ({
  renderPdf: () => Promise.reject(new Error("the PDF renderer did not load")),
}));

afterEach(cleanup);
beforeEach(resetToastsForTests);

// The page has no layout here: the preview box gets its fixed height and every row 30 px.
const sizes: [string, (el: HTMLElement) => number][] = [
  ["clientHeight", (el) => (el.hasAttribute("data-export-preview") ? 384 : 0)],
  ["offsetHeight", (el) => (el.hasAttribute("data-preview-row") ? 30 : 0)],
];
beforeAll(() => {
  for (const [prop, size] of sizes)
    Object.defineProperty(HTMLElement.prototype, prop, { configurable: true, get(this: HTMLElement) { return size(this); } });
});
afterAll(() => {
  for (const [prop] of sizes) delete (HTMLElement.prototype as unknown as Record<string, unknown>)[prop];
});

function job(fields: Partial<TranscriptionJob> = {}): TranscriptionJob {
  return {
    id: "j1",
    name: "Interview",
    path: "/media/talks/Interview.wav",
    source: "file",
    status: "done",
    progress: 100,
    segments: [
      { start: 6345, stop: 6500, text: " Hello there. ", speaker: 0 },
      { start: 6500, stop: 7210, text: "Fine, thanks.", speaker: 1 },
    ],
    ...fields,
  };
}

const OPTIONS = { format: "pdf", content: "transcript", theme: "light", showTimestamps: false, showSpeakers: true };

async function mount(the: TranscriptionJob | null, stored: Record<string, unknown> = {}) {
  const page = freshPage({ stores: { "app_config.json": { "transcript.exportOptions": OPTIONS, ...stored } } });
  const fs = new MemoryFileSystem();
  page.backend.serveFiles(fs);
  page.backend.handle("open_path", () => null);
  const bridge = bridgeFor(page.api);
  await bridge.open();
  let open = true;
  const closed: number[] = [];
  const view = () => (
    <SettingsProvider bridge={bridge}>
      <ExportDialog open={open} job={the} onClose={() => { open = false; closed.push(1); rerender(view()); }} />
    </SettingsProvider>
  );
  let rerender: (ui: React.ReactElement) => void = () => {};
  await act(async () => {
    rerender = render(view()).rerender;
    await settle();
  });
  const stored_ = () => page.backend.storeContents()["transcript.exportOptions"] as Record<string, unknown>;
  return { page, fs, bridge, closed, stored: stored_ };
}

const previewBox = () => screen.getByRole("region", { name: "Export preview" });
const previewText = () => previewBox().textContent;
const rows = () => Array.from(previewBox().querySelectorAll<HTMLElement>("[data-preview-row]"));
const switchNamed = (name: string) => screen.getByRole("switch", { name }) as HTMLInputElement;

async function click(el: HTMLElement) {
  await act(async () => {
    fireEvent.click(el);
    await settle();
  });
}

describe("the export preview", () => {
  it.each<[string, Record<string, unknown>, string[], string[]]>([
    ["plain text without times", { format: "normal" }, ["Speaker 1", "Hello there.", "Speaker 2"], ["01:03", "\u00b7"]],
    ["plain text with times", { format: "normal", showTimestamps: true }, ["01:03.450 --> 01:05.000 · Speaker 1", "Hello there."], []],
    // Cues carry their times whatever the stored switch says.
    ["SRT", { format: "srt" }, ["1", "00:01:03,450 --> 00:01:05,000", "[Speaker 1] Hello there.", "2"], ["WEBVTT"]],
    ["WebVTT", { format: "vtt" }, ["WEBVTT", "01:03.450 --> 01:05.000", "[Speaker 2] Fine, thanks."], ["00:01:03"]],
    ["CSV", { format: "csv", showSpeakers: false }, ["content,text", '"transcript","Hello there."'], ["speaker"]],
  ])("%s shows its text line by line", async (_name, options, present, absent) => {
    await mount(job(), { "transcript.exportOptions": { ...OPTIONS, ...options } });
    const lines = rows().map((r) => r.textContent);
    for (const p of present) expect(lines).toContain(p);
    for (const a of absent) expect(previewText()).not.toContain(a);
  });

  it("locks the timestamps on for SRT and WebVTT only, without storing it", async () => {
    const { stored } = await mount(job(), { "transcript.exportOptions": { ...OPTIONS, format: "srt" } });
    expect([switchNamed("Show timestamps").checked, switchNamed("Show timestamps").disabled]).toEqual([true, true]);
    await click(screen.getByRole("radio", { name: "WebVTT" }));
    expect([switchNamed("Show timestamps").checked, switchNamed("Show timestamps").disabled]).toEqual([true, true]);
    await click(screen.getByRole("radio", { name: "Plain text" }));
    expect([switchNamed("Show timestamps").checked, switchNamed("Show timestamps").disabled]).toEqual([false, false]);
    expect(stored()).toEqual({ ...OPTIONS, format: "normal" });
    expect(screen.getByText("Plain text without formatting.")).toBeTruthy();
  });

  it("forces the content to the transcript without a summary, and offers the summary with one", async () => {
    const { stored } = await mount(job(), { "transcript.exportOptions": { ...OPTIONS, format: "normal", content: "summary" } });
    expect(stored()).toMatchObject({ content: "transcript" });
    expect(previewText()).toContain("Hello there.");
    expect((screen.getByRole("button", { name: "Summary" }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();

    const withSummary = await mount(job({ summary: "Short talk." }), { "transcript.exportOptions": { ...OPTIONS, format: "normal", content: "summary" } });
    expect(withSummary.stored()).toMatchObject({ content: "summary" });
    expect(rows().map((r) => r.textContent)).toEqual(["Short talk."]);
    await click(screen.getByRole("button", { name: "Transcript" }));
    expect(withSummary.stored()).toMatchObject({ content: "transcript" });
    expect(previewText()).not.toContain("Short talk.");
  });

  it.each(["html", "docx", "pdf"])("%s shows the page's nodes as rows, never its markup", async (format) => {
    const hostile = job({ name: "Talk <b>bold</b>", segments: [{ start: 0, stop: 100, text: '<img src=x onerror="alert(1)"> & more', speaker: 0 }] });
    await mount(hostile, { "transcript.exportOptions": { ...OPTIONS, format, theme: "dark" } });
    const box = previewBox();
    expect(rows().map((r) => r.textContent)).toEqual(["Talk <b>bold</b>", 'Speaker 1<img src=x onerror="alert(1)"> & more']);
    expect(box.querySelector("img, b, script, style")).toBeNull();
    expect(box.querySelector("h1")?.getAttribute("style")).toContain("color: #89c8af");
    expect(box.getAttribute("style")).toContain("background: #262626");
    expect(screen.queryByRole("button", { name: "Copy" })).toBeNull();
  });

  it("shows Markdown without raw HTML or images, and opens only web links", async () => {
    const segments = [
      { start: 0, stop: 100, text: "See [site](https://example.org/a) and [bad](javascript:alert(1)) here." },
      { start: 100, stop: 200, text: "![pic](https://example.org/p.png) <span>raw</span> [mail](mailto:a@b.c)" },
    ];
    const { page } = await mount(job({ segments }), { "transcript.exportOptions": { ...OPTIONS, format: "md", showSpeakers: false } });
    const box = previewBox();
    expect(box.querySelector("h1")?.textContent).toBe("Interview");
    expect(box.querySelector("img, span")).toBeNull();
    expect(box.textContent).not.toContain("<span>");
    await click(within(box).getByText("bad"));
    await click(within(box).getByText("mail"));
    expect(page.backend.opened).toEqual([]);
    await click(within(box).getByText("site"));
    expect(page.backend.opened).toEqual(["https://example.org/a"]);
  });

  it("colours JSON by token and keeps it left to right in a right-to-left dialog", async () => {
    await mount(job(), { "transcript.exportOptions": { ...OPTIONS, format: "json" }, "transcript.textDirection": "rtl" });
    const row = rows().find((r) => r.textContent === '      "speaker": 1')!;
    expect(row.getAttribute("dir")).toBe("ltr");
    const tokens = Array.from(row.querySelectorAll("[data-token]")).map((t) => [t.getAttribute("data-token"), t.textContent]);
    expect(tokens).toEqual([["plain", "      "], ["key", '"speaker"'], ["punctuation", ":"], ["plain", " "], ["number", "1"]]);
  });

  it("starts from the stored direction, follows it while open, and never stores its own", async () => {
    const { bridge, page } = await mount(job(), { "transcript.exportOptions": { ...OPTIONS, format: "normal" }, "transcript.textDirection": "rtl" });
    expect(rows()[0]?.getAttribute("dir")).toBe("rtl");
    await click(screen.getByRole("button", { name: "Left to right" }));
    expect(rows()[0]?.getAttribute("dir")).toBe("ltr");
    expect(bridge.get("transcript.textDirection", "ltr")).toBe("rtl");
    await act(async () => {
      page.backend.setKey("transcript.textDirection", "ltr");
      await settle();
      page.backend.setKey("transcript.textDirection", "rtl");
      await settle();
    });
    expect(rows()[0]?.getAttribute("dir")).toBe("rtl");
  });

  it("draws a bounded window of a long preview's rows", async () => {
    const segments = Array.from({ length: 2000 }, (_, i) => ({ start: i * 100, stop: i * 100 + 90, text: `Line ${i + 1}` }));
    await mount(job({ segments }), { "transcript.exportOptions": { ...OPTIONS, format: "srt" } });
    const drawn = rows().length;
    expect(drawn).toBeGreaterThan(12);
    expect(drawn).toBeLessThan(40);
    expect(rows()[0]?.textContent).toBe("1");
  });
});

describe("copy and save", () => {
  it("copies the preview text of a text format", async () => {
    const { page } = await mount(job(), { "transcript.exportOptions": { ...OPTIONS, format: "vtt", showSpeakers: false } });
    await click(screen.getByRole("button", { name: "Copy" }));
    expect(page.backend.clipboardText).toBe("WEBVTT\n\n01:03.450 --> 01:05.000\nHello there.\n\n01:05.000 --> 01:12.100\nFine, thanks.");
    expect(toast.list().map((n) => n.title)).toEqual(["Copied to clipboard"]);
  });

  it("proposes a safe name in the downloads folder and writes the text where the user chose", async () => {
    const { page, fs, closed } = await mount(job({ name: "CON.wav" }), { "transcript.exportOptions": { ...OPTIONS, format: "normal" } });
    page.backend.handle("plugin:dialog|save", () => "/home/user/Desktop/chosen.txt");
    await fs.mkdir("/home/user/Desktop", { recursive: true });
    await click(screen.getByRole("button", { name: "Save" }));
    expect(page.backend.callsOf("plugin:dialog|save")[0]?.args).toEqual({
      title: "Export",
      defaultPath: "/home/user/Downloads/_CON.txt",
      filters: [{ name: "Plain text", extensions: ["txt"] }],
      canCreateDirectories: true,
    });
    expect(await fs.readTextFile("/home/user/Desktop/chosen.txt")).toBe("Speaker 1\nHello there.\n\nSpeaker 2\nFine, thanks.");
    expect(closed).toEqual([1]);
    const [notice] = toast.list();
    expect([notice?.title, notice?.body, notice?.action?.label]).toEqual(["Saved Successfully!", "chosen.txt", "Show in folder"]);
    await act(async () => {
      toast.act(notice!.id);
      await settle();
    });
    expect(page.backend.callsOf("open_path").map((c) => c.args)).toEqual([{ path: "/home/user/Desktop/chosen.txt" }]);
  });

  it("falls back to the media's folder when the downloads folder cannot be resolved", async () => {
    const { page } = await mount(job({ name: "talk.mp3", path: "/media/talks/talk.mp3" }), { "transcript.exportOptions": { ...OPTIONS, format: "srt" } });
    page.backend.handle("plugin:path|resolve_directory", () => {
      throw "no downloads folder";
    });
    page.backend.handle("plugin:dialog|save", () => null);
    await click(screen.getByRole("button", { name: "Save" }));
    expect(page.backend.callsOf("plugin:dialog|save")[0]?.args).toMatchObject({ defaultPath: "/media/talks/talk.srt" });
    // Cancelled: nothing written, the dialog stays.
    expect(page.backend.callsOf("plugin:fs|write_text_file")).toEqual([]);
    expect(screen.getByRole("dialog", { name: "Export" })).toBeTruthy();
    expect(toast.list()).toEqual([]);
  });

  it("keeps the dialog open with the error text when the write fails", async () => {
    const { page, closed } = await mount(job(), { "transcript.exportOptions": { ...OPTIONS, format: "csv" } });
    page.backend.handle("plugin:dialog|save", () => "/readonly/out.csv");
    page.backend.handle("plugin:fs|write_text_file", () => {
      throw "Permission denied (os error 13)";
    });
    await click(screen.getByRole("button", { name: "Save" }));
    expect(closed).toEqual([]);
    expect(screen.getByRole("dialog", { name: "Export" })).toBeTruthy();
    expect(toast.list().map((n) => [n.type, n.title, n.body])).toEqual([["error", "The export failed", "Permission denied (os error 13)"]]);
    // Saving again works once the place is writable.
    page.backend.handle("plugin:fs|write_text_file", () => null);
    await click(screen.getByRole("button", { name: "Save" }));
    expect(closed).toEqual([1]);
  });

  it("keeps the dialog open with the error text when the render fails", async () => {
    const { page, closed } = await mount(job(), { "transcript.exportOptions": { ...OPTIONS, format: "pdf" } });
    page.backend.handle("plugin:dialog|save", () => "/out/file.pdf");
    await click(screen.getByRole("button", { name: "Save" }));
    expect(toast.list().map((n) => [n.type, n.title, n.body])).toEqual([["error", "The export failed", "the PDF renderer did not load"]]);
    expect(page.backend.callsOf("plugin:fs|write_file")).toEqual([]);
    expect(closed).toEqual([]);
  });

  // PDF bytes are checked where its fonts load: the page tests and the program.
  it.each<[string, number[]]>([["docx", [0x50, 0x4b, 0x03, 0x04]]])("writes %s as bytes", async (format, magic) => {
    const { page, fs } = await mount(job(), { "transcript.exportOptions": { ...OPTIONS, format } });
    await fs.mkdir("/out", { recursive: true });
    page.backend.handle("plugin:dialog|save", () => `/out/file.${format}`);
    await click(screen.getByRole("button", { name: "Save" }));
    await act(async () => {
      for (let i = 0; i < 500 && !(await fs.exists(`/out/file.${format}`)) && toast.list().length === 0; i++) await new Promise((r) => setTimeout(r, 20));
    });
    expect(toast.list().map((n) => n.title)).toEqual(["Saved Successfully!"]);
    expect(Array.from(fs.bytes(`/out/file.${format}`)!.subarray(0, 4))).toEqual(magic);
    expect(page.backend.callsOf("plugin:dialog|save")[0]?.args).toMatchObject({ defaultPath: "/home/user/Downloads/Interview." + format });
  }, 30_000);

  it("saves nothing for an empty transcript without a summary", async () => {
    const { page } = await mount(job({ segments: [] }), { "transcript.exportOptions": { ...OPTIONS, format: "normal" } });
    await click(screen.getByRole("button", { name: "Save" }));
    expect(page.backend.callsOf("plugin:dialog|save")).toEqual([]);
  });
});

describe("opening from the toolbar", () => {
  function Toolbar({ the }: { the: TranscriptionJob }) {
    const { openExport, dialog } = useExportDialog();
    return (
      <>
        <button type="button" onClick={() => openExport(the)}>Export</button>
        {dialog}
      </>
    );
  }

  it("switches a stored summary content to the transcript before opening, and closes", async () => {
    const page = freshPage({ stores: { "app_config.json": { "transcript.exportOptions": { ...OPTIONS, content: "both" } } } });
    const bridge = bridgeFor(page.api);
    await bridge.open();
    await act(async () => {
      render(
        <SettingsProvider bridge={bridge}>
          <Toolbar the={job()} />
        </SettingsProvider>,
      );
      await settle();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    await click(screen.getByRole("button", { name: "Export" }));
    expect(page.backend.storeContents()["transcript.exportOptions"]).toEqual({ ...OPTIONS, content: "transcript" });
    expect(screen.getByRole("dialog", { name: "Export" })).toBeTruthy();
    await click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
