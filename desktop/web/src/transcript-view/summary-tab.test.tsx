import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TranscriptionJob } from "../queue/types";
import type { MockBackend } from "../shell/mock";
import { freshPage, settle } from "../test/mock-window";
import { SafeMarkdown } from "./markdown";
import type { TranscriptOptions } from "./options";
import { SummarizeMenu, type SummaryPromptSetup } from "./summarize-menu";
import { SummaryTab, type JobAi } from "./summary-tab";

let backend: MockBackend;
beforeEach(() => {
  ({ backend } = freshPage());
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete (window as { __ran?: unknown }).__ran;
});

const opened = () => backend.callsOf("plugin:opener|open_url").map((c) => c.args.url);

describe("AI Markdown", () => {
  it("renders headings, lists and emphasis", () => {
    render(<SafeMarkdown text={"# Overview\n\nThe **budget** was cut.\n\n- one\n- two"} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Overview");
    expect(document.querySelector("strong")!.textContent).toBe("budget");
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual(["one", "two"]);
  });

  it("keeps an answer carrying a script, an HTML image, a Markdown image and a javascript: link inert", async () => {
    const fetched = vi.spyOn(window, "fetch");
    const answer = [
      "Here <script>window.__ran = 1</script> it is.",
      "",
      '<img src="http://127.0.0.1:9/html.png" onerror="window.__ran = 2">',
      "",
      "![a chart](http://127.0.0.1:9/md.png)",
      "",
      "[click me](javascript:window.__ran=3) and [data](data:text/html,<b>x</b>)",
    ].join("\n");
    render(<SafeMarkdown text={answer} />);
    await settle();
    const box = document.querySelector("[data-markdown]")!;
    expect(box.querySelectorAll("script, img, iframe, object")).toHaveLength(0);
    expect(box.querySelectorAll("a")).toHaveLength(0);
    // The raw HTML stays visible as text, the image as its description.
    expect(box.textContent).toContain("<script>window.__ran = 1</script>");
    expect(box.querySelector("[data-inert-image]")!.textContent).toBe("a chart");
    fireEvent.click(screen.getByText("click me"));
    fireEvent.click(screen.getByText("data"));
    await settle();
    expect((window as { __ran?: unknown }).__ran).toBeUndefined();
    expect(fetched).not.toHaveBeenCalled();
    expect(opened()).toEqual([]);
  });

  it("opens web links through the opener and never navigates the page", async () => {
    render(<SafeMarkdown text={"See [the notes](https://example.test/notes?a=1) or [mail](mailto:a@example.test)."} />);
    const link = screen.getByRole("link", { name: "the notes" });
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    await settle();
    expect(click.defaultPrevented).toBe(true);
    expect(opened()).toEqual(["https://example.test/notes?a=1"]);
    expect(screen.queryByRole("link", { name: "mail" })).toBeNull();
  });
});

const OPTIONS = { textSize: "lg", textDirection: "rtl" } as TranscriptOptions;
const SEGMENTS = [{ start: 0, stop: 100, text: "Hello." }];

function job(fields: Partial<TranscriptionJob> = {}): TranscriptionJob {
  return { id: "j1", name: "call", path: "/m/call.wav", source: "file", status: "done", progress: 100, segments: SEGMENTS, ...fields };
}

function ai(fields: Partial<JobAi> = {}): JobAi {
  return {
    enabled: true,
    pending: false,
    draft: undefined,
    progress: undefined,
    error: undefined,
    asking: false,
    answerDraft: undefined,
    summarize: vi.fn(),
    ask: vi.fn(() => Promise.resolve(true)),
    removeThreadEntry: vi.fn(),
    ...fields,
  };
}

const summaryText = () => document.querySelector("[data-summary]")!.textContent;
const placeholders = () => document.querySelectorAll("[data-placeholder]").length;

describe("the Summary tab", () => {
  // [state, job fields, what the summary area shows, placeholders, caret shown]
  const cases: [string, Partial<JobAi>, Partial<TranscriptionJob>, string, number, boolean][] = [
    ["pending, nothing yet", { pending: true }, {}, "Summarizing", 1, false],
    ["streaming", { pending: true, draft: "## So far" }, { summary: "old" }, "So far", 0, true],
    ["stored", {}, { summary: "The **plan**." }, "The plan.", 0, false],
    ["stored, a new one pending", { pending: true }, { summary: "The plan." }, "The plan.Summarizing", 1, false],
    ["failed", { error: "Claude: 401 Unauthorized" }, {}, "Claude: 401 Unauthorized", 0, false],
    ["failed with a summary kept", { error: "boom" }, { summary: "Kept." }, "Kept.", 0, false],
  ];
  it.each(cases)("%s", (_name, state, fields, text, waiting, caret) => {
    render(<SummaryTab job={job(fields)} ai={ai(state)} options={OPTIONS} />);
    expect(summaryText()).toBe(text);
    expect(placeholders()).toBe(waiting);
    expect(document.querySelectorAll("[data-caret]")).toHaveLength(caret ? 1 : 0);
    if (state.error && !fields.summary) expect(screen.getByRole("alert").textContent).toBe(state.error);
    const tab = document.querySelector<HTMLElement>("[data-summary-tab]")!;
    expect([tab.dir, tab.className.includes("text-lg")]).toEqual(["rtl", true]);
  });

  it("counts the part under way while a summary in parts runs, and hides the bar once every part is done", () => {
    const { rerender } = render(<SummaryTab job={job()} ai={ai({ pending: true, progress: { done: 0, total: 3 } })} options={OPTIONS} />);
    const bar = () => document.querySelector("[data-summary-progress]");
    expect(bar()!.textContent).toBe("SummarizingPart 1 of 3");
    rerender(<SummaryTab job={job()} ai={ai({ pending: true, progress: { done: 2, total: 3 } })} options={OPTIONS} />);
    expect(bar()!.textContent).toContain("Part 3 of 3");
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("2");
    expect(screen.getByRole("progressbar").firstElementChild!.getAttribute("style")).toContain("width: 66.6");
    rerender(<SummaryTab job={job()} ai={ai({ pending: true, progress: { done: 3, total: 3 }, draft: "Final" })} options={OPTIONS} />);
    expect(bar()).toBeNull();
    expect(summaryText()).toBe("Final");
  });

  it("shows the thread with a Remove per entry, and asks: the question at once, its streamed answer, the box cleared and focused", async () => {
    let answer = (_ok: boolean) => {};
    const ask = vi.fn(() => new Promise<boolean>((r) => (answer = r)));
    const remove = vi.fn();
    const thread = [
      { question: "Who came?", answer: "**Ana** and Bo." },
      { question: "When?", answer: "At nine." },
    ];
    const state = ai({ ask, removeThreadEntry: remove });
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    const { rerender } = render(<SummaryTab job={job({ summary: "S", thread })} ai={state} options={OPTIONS} />);
    // Opened on the summary, not scrolled down to the thread.
    expect(scrolled).not.toHaveBeenCalled();
    const section = screen.getByRole("region", { name: "Ask about this transcript" });
    expect(within(section).getAllByRole("listitem").map((li) => li.querySelector("[data-question]")!.textContent)).toEqual(["Who came?", "When?"]);
    expect(within(section).getAllByRole("listitem")[0]!.querySelector("strong")!.textContent).toBe("Ana");
    fireEvent.click(within(section).getAllByRole("button", { name: "Remove" })[1]!);
    expect(remove).toHaveBeenCalledWith(1);

    const box = screen.getByRole("textbox", { name: "Ask about this transcript" }) as HTMLInputElement;
    expect(box.placeholder).toBe("What was decided about the budget?");
    const button = screen.getByRole("button", { name: "Ask" });
    expect(button.hasAttribute("disabled")).toBe(true);
    fireEvent.change(box, { target: { value: "   " } });
    expect(button.hasAttribute("disabled")).toBe(true);
    fireEvent.change(box, { target: { value: "  What about the budget? " } });
    // Shift+Enter does not send.
    fireEvent.keyDown(box, { key: "Enter", shiftKey: true });
    expect(ask).not.toHaveBeenCalled();
    fireEvent.keyDown(box, { key: "Enter" });
    expect(ask).toHaveBeenCalledWith("What about the budget?");
    expect(box.value).toBe("");
    expect(document.activeElement).toBe(box);
    const pending = () => document.querySelector("[data-thread-pending]");
    expect(pending()!.textContent).toBe("What about the budget?Summarizing");
    expect(scrolled).toHaveBeenLastCalledWith({ behavior: "smooth", block: "end" });

    rerender(<SummaryTab job={job({ summary: "S", thread })} ai={{ ...state, asking: true, answerDraft: "It was *cut*" }} options={OPTIONS} />);
    expect(pending()!.querySelector("em")!.textContent).toBe("cut");
    expect(pending()!.querySelectorAll("[data-caret]")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Ask" }).getAttribute("aria-busy")).toBe("true");

    const stored = [...thread, { question: "What about the budget?", answer: "It was cut." }];
    rerender(<SummaryTab job={job({ summary: "S", thread: stored })} ai={state} options={OPTIONS} />);
    await act(async () => {
      answer(true);
      await settle();
    });
    expect(pending()).toBeNull();
    expect(within(section).getAllByRole("listitem")).toHaveLength(3);
  });

  it("offers no question box while summaries are off or the job has no segments, but still shows the thread", () => {
    const thread = [{ question: "q", answer: "a" }];
    const { rerender } = render(<SummaryTab job={job({ thread })} ai={ai({ enabled: false })} options={OPTIONS} />);
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(screen.getByRole("region", { name: "Ask about this transcript" })).toBeTruthy();
    rerender(<SummaryTab job={job({ segments: [] })} ai={ai()} options={OPTIONS} />);
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(screen.queryByRole("region")).toBeNull();
  });
});

const SETUP: SummaryPromptSetup = {
  presets: [
    { id: "summary", label: "Summary", prompt: "Sum {transcript}" },
    { id: "tldr", label: "TL;DR", prompt: "Short {transcript}" },
  ],
  preset: "tldr",
  prompt: "Short {transcript}",
  isValid: (p) => p.includes("{transcript}") || p.includes("%s"),
};

describe("the summarize menu", () => {
  function menu(props: Partial<Parameters<typeof SummarizeMenu>[0]> = {}) {
    const onSummarize = vi.fn();
    const view = render(<SummarizeMenu pending={false} failed={false} hasSummary={false} setup={() => SETUP} onSummarize={onSummarize} {...props} />);
    return { onSummarize, view };
  }
  const trigger = () => screen.getByRole("button", { expanded: false });

  const labels: [{ hasSummary?: boolean; failed?: boolean; pending?: boolean }, string][] = [
    [{}, "Summarize"],
    [{ hasSummary: true }, "Improve summary"],
    [{ hasSummary: true, failed: true }, "Try again"],
    [{ hasSummary: true, failed: true, pending: true }, "Summarizing"],
  ];
  it.each(labels)("%j reads %j", (props, label) => {
    menu(props);
    expect(trigger().textContent).toBe(label);
    expect(document.querySelectorAll("[data-spinner]")).toHaveLength(props.pending ? 1 : 0);
    fireEvent.click(trigger());
    const items = screen.getAllByRole("menuitem");
    expect(items.map((i) => [i.textContent, i.hasAttribute("disabled")])).toEqual([
      [label, Boolean(props.pending)],
      ["Fine-tune summary…", Boolean(props.pending)],
    ]);
    expect(screen.queryByRole("alert")?.textContent ?? null).toBe(props.failed ? "Could not create summary" : null);
  });

  it("summarizes with the configured prompt from its first item", () => {
    const { onSummarize } = menu({ hasSummary: true });
    fireEvent.click(trigger());
    fireEvent.click(screen.getByRole("menuitem", { name: "Improve summary" }));
    expect(onSummarize).toHaveBeenCalledWith();
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("fine-tunes: starts at the configured preset, loads a chosen one, marks edits custom and checks the prompt", () => {
    const { onSummarize } = menu();
    fireEvent.click(trigger());
    fireEvent.click(screen.getByRole("menuitem", { name: "Fine-tune summary…" }));
    const dialog = screen.getByRole("dialog", { name: "Fine-tune summary…" });
    const select = within(dialog).getByRole("combobox", { name: "Start from" }) as HTMLSelectElement;
    const editor = within(dialog).getByRole("textbox", { name: "Prompt" }) as HTMLTextAreaElement;
    expect([select.value, editor.value, editor.getAttribute("rows")]).toEqual(["tldr", "Short {transcript}", "8"]);
    fireEvent.change(select, { target: { value: "summary" } });
    expect(editor.value).toBe("Sum {transcript}");
    fireEvent.change(editor, { target: { value: "Only the decisions." } });
    expect(select.value).toBe("custom");
    expect(within(dialog).getByRole("alert").textContent).toBe("The prompt needs {transcript} somewhere, or the model never sees the text.");
    const go = within(dialog).getByRole("button", { name: "Summarize" });
    expect(go.hasAttribute("disabled")).toBe(true);
    fireEvent.change(editor, { target: { value: "Only the decisions: %s" } });
    expect(within(dialog).queryByRole("alert")).toBeNull();
    fireEvent.click(go);
    expect(onSummarize).toHaveBeenCalledWith("Only the decisions: %s");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("fine-tune's Cancel closes without summarizing", () => {
    const { onSummarize } = menu();
    fireEvent.click(trigger());
    fireEvent.click(screen.getByRole("menuitem", { name: "Fine-tune summary…" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onSummarize).not.toHaveBeenCalled();
  });
});
