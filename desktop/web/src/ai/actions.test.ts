import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeAi, type FakeAi } from "../../../backend/tests/e2e/fake_ai.mjs";
import type { ThreadEntry } from "../projects/store";
import type { TranscriptionJob } from "../queue/types";
import { installMockPageApi, MockBackend } from "../shell/mock";
import { loopbackFetch } from "../test/loopback-fetch";
import { cleanUpDictationWith, TranscriptAi, utf8Prefix, type AiActionDeps, type TranscriptAiState } from "./actions";
import { makeAiClient, type RequestLimits } from "./clients";
import { defaultAiSettings, type AiSettings } from "./settings";

let ai: FakeAi;
const backend = new MockBackend({});
installMockPageApi(window, backend, "main");
backend.httpHandler = loopbackFetch;

beforeAll(async () => {
  ai = await startFakeAi();
});
afterAll(() => ai.close());
beforeEach(() => ai.reset());

function settingsWith(change: (s: AiSettings) => void = () => {}): AiSettings {
  const s = defaultAiSettings();
  s.connection = { ...s.connection, platform: "ollama", model: "m", ollamaBaseUrl: ai.url };
  s.tasks.summary = { ...s.tasks.summary, enabled: true, prompt: "Summarise in {language} ({speakers}):\n{transcript}" };
  change(s);
  return s;
}

function job(fields: Partial<TranscriptionJob> = {}): TranscriptionJob {
  return {
    id: "j1",
    name: "talk",
    path: "/m/talk.wav",
    source: "file",
    status: "done",
    progress: 100,
    segments: [
      { start: 0, stop: 1, text: " Hello there.", speaker: 0 },
      { start: 1, stop: 2, text: " We pick Thursday.", speaker: 1 },
    ],
    ...fields,
  } as TranscriptionJob;
}

// A queue of jobs the actions write through, recording what they asked.
function setup(settings: AiSettings = settingsWith(), jobs: TranscriptionJob[] = [job()]) {
  const queue = {
    jobs,
    summaries: [] as [string, string][],
    threads: [] as [string, ThreadEntry[]][],
    setJobSummary(id: string, summary: string) {
      queue.summaries.push([id, summary]);
      queue.jobs = queue.jobs.map((j) => (j.id === id ? { ...j, summary } : j));
    },
    setJobThread(id: string, thread: ThreadEntry[]) {
      queue.threads.push([id, thread]);
      queue.jobs = queue.jobs.map((j) => (j.id === id ? { ...j, thread } : j));
    },
  };
  const current = { settings };
  const notices: string[] = [];
  const deps: AiActionDeps = {
    settings: () => Promise.resolve(current.settings),
    settingsNow: () => current.settings,
    client: makeAiClient,
    queue: () => queue,
    language: () => "French",
    speakerWord: () => "Intervenant",
    errorNotice: (title) => notices.push(title),
  };
  // Listeners hear every change at once, so the test sees each state.
  const store = new TranscriptAi(deps, (fn) => fn());
  const states: TranscriptAiState[] = [];
  store.subscribe(() => states.push(store.get()));
  return { store, queue, notices, states, current };
}

const prompts = () => ai.requests.map((r) => String(r.body?.prompt ?? ""));

describe("summaries", () => {
  it("a transcript that fits one chunk is one streamed request; the draft grows and the summary is stored", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { store, queue, states } = setup(settingsWith(), [job({ summary: "the old summary", speakerNames: { 0: "Ana", 1: "Bo" } })]);
    ai.script({ pieces: ["  Short ", "and sweet. "] });
    expect(await store.summarize(queue.jobs[0]!)).toBe(true);
    expect(ai.requests).toHaveLength(1);
    expect(ai.requests[0]?.stream).toBe(true);
    // The transcript again, not the previous summary; the speaker names and the language filled in.
    expect(prompts()[0]).toBe("Summarise in French (Ana, Bo):\n[Ana] Hello there.\n[Bo] We pick Thursday.\n");
    expect(queue.summaries).toEqual([["j1", "Short and sweet."]]);
    expect(states.map((s) => s.drafts.j1)).toContain("  Short ");
    expect(states.map((s) => s.drafts.j1)).toContain("  Short and sweet. ");
    expect(states[0]).toMatchObject({ pending: { j1: true }, showSummary: "j1" });
    expect(store.get()).toMatchObject({ pending: {}, drafts: {}, progress: {}, errors: {} });
  });

  it("a transcript of three chunks makes three single answers, then one stream over the parts with their headers", async () => {
    const lines = Array.from({ length: 30 }, (_, i) => ({ start: i, stop: i + 1, text: `line ${i} ${"x".repeat(700)}` }));
    const { store, queue, states } = setup(
      settingsWith((s) => (s.connection.contextTokens = 4096)),
      [job({ segments: lines })],
    );
    ai.script({ text: " first part " }, { text: "second part" }, { text: "third part" }, { text: "All of it." });
    expect(await store.summarize(queue.jobs[0]!)).toBe(true);
    expect(ai.requests.map((r) => r.stream)).toEqual([false, false, false, true]);
    // Each part fits the input budget of 4,096 tokens (8,192 bytes).
    for (const p of prompts().slice(0, 3)) expect(new TextEncoder().encode(p).length).toBeLessThanOrEqual(8192);
    expect(prompts()[3]).toBe(
      "Summarise in French ():\n--- Part 1 of 3 ---\nfirst part\n\n--- Part 2 of 3 ---\nsecond part\n\n--- Part 3 of 3 ---\nthird part",
    );
    const progress = states.map((s) => s.progress.j1).filter((p, i, all) => p && p !== all[i - 1]);
    expect(progress).toEqual([
      { done: 0, total: 3 },
      { done: 1, total: 3 },
      { done: 2, total: 3 },
      { done: 3, total: 3 },
    ]);
    expect(queue.summaries).toEqual([["j1", "All of it."]]);
    expect(store.get().progress).toEqual({});
  });

  it("a failure in the second of three parts ends the summary: error kept, progress gone, old summary stays", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const lines = Array.from({ length: 30 }, (_, i) => ({ start: i, stop: i + 1, text: `line ${i} ${"x".repeat(700)}` }));
    const { store, queue, notices } = setup(
      settingsWith((s) => (s.connection.contextTokens = 4096)),
      [job({ segments: lines, summary: "kept" })],
    );
    ai.script({ text: "first" }, { status: 500, message: "model crashed" });
    expect(await store.summarize(queue.jobs[0]!)).toBe(false);
    expect(ai.requests).toHaveLength(2);
    expect(queue.summaries).toEqual([]);
    expect(queue.jobs[0]?.summary).toBe("kept");
    expect(store.get()).toMatchObject({ pending: {}, progress: {}, drafts: {}, errors: { j1: "Ollama: 500 Internal Server Error · model crashed" } });
    expect(notices).toEqual(["Could not create summary"]);
    expect(error).toHaveBeenCalledWith("summarize failed:", expect.any(Error));
    // The next attempt clears the error first.
    ai.script({ text: "a" }, { text: "b" }, { text: "c" }, { text: "fine now" });
    expect(await store.summarize(queue.jobs[0]!)).toBe(true);
    expect(store.get().errors).toEqual({});
  });

  it("an empty answer fails with the summary error; nothing is stored", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { store, queue } = setup();
    ai.script({ pieces: ["  ", "\n"] });
    expect(await store.summarize(queue.jobs[0]!)).toBe(false);
    expect(store.get().errors.j1).toBe("Could not create summary");
    expect(queue.summaries).toEqual([]);
  });

  it("does nothing for a blank prompt, a job without segments, or while the same job is being summarised", async () => {
    const { store, queue } = setup();
    expect(await store.summarize(queue.jobs[0]!, "   ")).toBe(false);
    expect(await store.summarize(job({ segments: [] }))).toBe(false);
    ai.script({ pieces: ["slow"], pieceDelayMs: 200 });
    const first = store.summarize(queue.jobs[0]!, "One-off: {transcript}");
    expect(await store.summarize(queue.jobs[0]!)).toBe(false);
    expect(await first).toBe(true);
    expect(ai.requests).toHaveLength(1);
    expect(prompts()[0]).toMatch(/^One-off: \[Intervenant 1\] Hello there\./);
    expect(store.get().pending).toEqual({});
  });
});

describe("automatic summaries", () => {
  const at = (id: string, status: TranscriptionJob["status"], fields: Partial<TranscriptionJob> = {}) => job({ id, status, ...fields });

  it("summarise a job that finished in this window once, never a restored, failed or already summarised one", async () => {
    const { store, queue, current } = setup(settingsWith((s) => (s.tasks.summary.autoOnFinish = true)), []);
    const summarize = vi.spyOn(store, "summarize").mockResolvedValue(true);
    store.observeJobs([at("new", "queued"), at("restored", "done", { hydrated: true }), at("failed", "running"), at("had", "running"), at("late", "running", { hydrated: true })]);
    store.observeJobs([at("new", "running"), at("restored", "done", { hydrated: true }), at("failed", "error"), at("had", "running"), at("late", "running", { hydrated: true })]);
    expect(summarize).not.toHaveBeenCalled();
    store.observeJobs([at("new", "done"), at("restored", "done", { hydrated: true }), at("failed", "error"), at("had", "done", { summary: "s" }), at("late", "done", { hydrated: true })]);
    expect(summarize.mock.calls.map(([j]) => j.id)).toEqual(["new"]);
    // Seen again, or re-run and finished again: never a second time.
    store.observeJobs([at("new", "done")]);
    store.observeJobs([at("new", "running")]);
    store.observeJobs([at("new", "done")]);
    expect(summarize).toHaveBeenCalledTimes(1);
    // A job first seen already done is never summarised automatically.
    store.observeJobs([at("first-seen-done", "done")]);
    expect(summarize).toHaveBeenCalledTimes(1);
    // With the automatic summaries off, a finishing job is left alone.
    current.settings = settingsWith((s) => (s.tasks.summary.autoOnFinish = false));
    store.observeJobs([at("other", "running")]);
    store.observeJobs([at("other", "done")]);
    expect(summarize).toHaveBeenCalledTimes(1);
    expect(queue.summaries).toEqual([]);
  });

  it("jobs that went away are forgotten, and several finishing at once all start", async () => {
    const { store } = setup(settingsWith((s) => (s.tasks.summary.autoOnFinish = true)), []);
    const summarize = vi.spyOn(store, "summarize").mockResolvedValue(true);
    store.observeJobs([at("a", "running"), at("b", "running")]);
    store.observeJobs([]);
    // "a" came back as a new job: nothing was seen of it before.
    store.observeJobs([at("a", "done")]);
    expect(summarize).not.toHaveBeenCalled();
    store.observeJobs([at("c", "running"), at("d", "running")]);
    store.observeJobs([at("c", "done"), at("d", "done")]);
    expect(summarize.mock.calls.map(([j]) => j.id)).toEqual(["c", "d"]);
  });
});

describe("questions", () => {
  it("sends the whole transcript that fits, with the earlier thread, and appends to the thread as it is now", async () => {
    const thread = [{ question: "Who spoke?", answer: "Two people." }];
    const { store, queue, states } = setup(settingsWith(), [job({ thread })]);
    ai.script({ pieces: ["On ", "Thursday. "] });
    const asked = store.ask(queue.jobs[0]!, "  When is the meeting?  ");
    expect(store.get().asking).toEqual({ j1: "When is the meeting?" });
    expect(await asked).toBe(true);
    expect(prompts()[0]).toBe(
      [
        "Answer the question about this transcript in French, using markdown. Be direct and specific; quote the transcript where it helps. If the transcript does not say, say so.",
        'Transcript:\n"""\n[Intervenant 1] Hello there.\n[Intervenant 2] We pick Thursday.\n\n"""',
        "Earlier questions:\nQ: Who spoke?\nA: Two people.",
        "Question: When is the meeting?",
      ].join("\n\n"),
    );
    expect(queue.threads).toEqual([["j1", [...thread, { question: "When is the meeting?", answer: "On Thursday." }]]]);
    expect(states.map((s) => s.answerDrafts.j1)).toContain("On ");
    expect(store.get()).toMatchObject({ asking: {}, answerDrafts: {} });
  });

  it.each([
    { name: "the stored summary", summary: "Decided: Thursday.", context: "Decided: Thursday." },
    // 4,096 tokens leave 8,192 - 2,000 bytes: the cut falls between the two bytes of an "é".
    { name: "the first bytes of the transcript", summary: undefined, context: "a" + "é".repeat(3095) },
  ])("a transcript too large for the budget sends $name, labelled as a summary", async ({ summary, context }) => {
    const long = [{ start: 0, stop: 1, text: "a" + "é".repeat(5000) }];
    const { store, queue } = setup(settingsWith((s) => (s.connection.contextTokens = 4096)), [job({ segments: long, ...(summary ? { summary } : {}) })]);
    ai.script({ text: "Thursday" });
    expect(await store.ask(queue.jobs[0]!, "When?")).toBe(true);
    const sent = prompts()[0]!;
    expect(sent).toContain(`Transcript (summary):\n"""\n${context}\n"""`);
    expect(sent).not.toContain("Earlier questions:");
  });

  it("an empty question does nothing; a failure shows the notice and keeps the thread", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { store, queue, notices } = setup();
    expect(await store.ask(queue.jobs[0]!, "   ")).toBe(false);
    ai.script({ status: 503, message: "overloaded" });
    expect(await store.ask(queue.jobs[0]!, "Why?")).toBe(false);
    ai.script({ pieces: [" "] });
    expect(await store.ask(queue.jobs[0]!, "Why?")).toBe(false);
    expect(queue.threads).toEqual([]);
    expect(notices).toEqual(["Could not get an answer", "Could not get an answer"]);
    expect(error).toHaveBeenCalledWith("ask failed:", expect.any(Error));
    expect(store.get()).toMatchObject({ asking: {}, answerDrafts: {} });
  });

  it("a question and a summary of the same job run side by side", async () => {
    const { store, queue } = setup();
    ai.script({ pieces: ["sum"], pieceDelayMs: 100 }, { pieces: ["ans"] });
    const [summarised, answered] = await Promise.all([store.summarize(queue.jobs[0]!), store.ask(queue.jobs[0]!, "Q?")]);
    expect([summarised, answered]).toEqual([true, true]);
  });

  it("removing an entry writes the thread without it; removing the only one writes an empty thread", () => {
    const a = { question: "a", answer: "1" };
    const b = { question: "b", answer: "2" };
    const { store, queue } = setup(settingsWith(), [job({ thread: [a, b] })]);
    store.removeThreadEntry(queue.jobs[0]!, 0);
    store.removeThreadEntry(queue.jobs[0]!, 0);
    store.removeThreadEntry(queue.jobs[0]!, 0);
    expect(queue.threads).toEqual([
      ["j1", [b]],
      ["j1", []],
    ]);
  });
});

describe("utf8Prefix", () => {
  it.each([
    ["abc", 2, "ab"],
    ["éé", 3, "é"],
    ["a😀b", 4, "a"],
    ["a😀b", 5, "a😀"],
    ["abc", 0, ""],
  ])("%j cut to %i bytes is %j", (text, bytes, expected) => {
    expect(utf8Prefix(text, bytes)).toBe(expected);
  });
});

describe("dictation clean-up", () => {
  const limits: RequestLimits = { connectMs: 2_000, inactivityMs: 2_000, totalMs: 400 };
  const deps = (settings: AiSettings) => ({ settings: () => Promise.resolve(settings), client: makeAiClient, limits });
  const on = () =>
    settingsWith((s) => {
      s.tasks.dictation = { ...s.tasks.dictation, enabled: true, prompt: "Fix: {text} / {language}{speakers}" };
    });

  it("takes a non-blank answer as it comes; a blank one keeps the text", async () => {
    ai.script({ text: "So, I think we should move the meeting.\n" }, { text: "  \n " });
    expect(await cleanUpDictationWith(deps(on()), "so um i think")).toBe("So, I think we should move the meeting.\n");
    expect(prompts()[0]).toBe("Fix: so um i think / ");
    expect(await cleanUpDictationWith(deps(on()), "so um i think")).toBe("so um i think");
  });

  it.each([
    { name: "a service that hangs", answer: { hang: "before-headers" as const } },
    { name: "an error status", answer: { status: 401, message: "bad key" } },
  ])("$name gives the raw text, logged", async ({ answer }) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    ai.script(answer);
    const started = Date.now();
    expect(await cleanUpDictationWith(deps(on()), "raw words")).toBe("raw words");
    expect(Date.now() - started).toBeLessThan(limits.inactivityMs);
    expect(error).toHaveBeenCalledWith("dictation clean-up failed, using the raw text:", expect.any(Error));
  });

  it("a settings read that never ends still gives the raw text at the total limit", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const stuck = { settings: () => new Promise<AiSettings>(() => {}), client: makeAiClient, limits };
    expect(await cleanUpDictationWith(stuck, "raw")).toBe("raw");
  });

  it("sends nothing when the task is off or the text is blank", async () => {
    expect(await cleanUpDictationWith(deps(settingsWith()), "words")).toBe("words");
    expect(await cleanUpDictationWith(deps(on()), "   ")).toBe("   ");
    expect(ai.requests).toEqual([]);
  });
});
