// What the AI does with transcripts and dictated text: summaries (in parts when
// a transcript is long), questions in a thread kept with the job, automatic
// summaries of new transcripts, and the clean-up of dictated text. The state the
// transcript view draws lives in one store per main window.
import { catalogueText, languageNameInEnglish } from "../i18n/catalogue";
import type { ThreadEntry } from "../projects/store";
import type { TranscriptionJob, TranscriptionQueue } from "../queue/types";
import { configBridge } from "../settings/bridge";
import { errorText } from "../shared/values";
import { transcriptPlainText } from "../transcript/model";
import { toast } from "../views/toast";
import { chunkTranscriptLines, fillPrompt, inputByteBudget, utf8Length, type PromptValues } from "./budget";
import { DEFAULT_LIMITS, DICTATION_LIMITS, makeAiClient, type AiClient, type RequestLimits } from "./clients";
import { aiSettingsWithKeys, readAiSettings, type AiConnection, type AiSettings } from "./settings";

// Room kept beside the transcript for the question prompt's own words and the thread.
const QUESTION_RESERVE_BYTES = 2000;

export interface SummaryProgress {
  // Parts finished so far (the part under way is done + 1), of total.
  done: number;
  total: number;
}

// Per job id; a job without an entry has nothing going on.
export interface TranscriptAiState {
  pending: Readonly<Record<string, true>>;
  // The summary text streamed so far.
  drafts: Readonly<Record<string, string>>;
  // While a long transcript is summarised part by part.
  progress: Readonly<Record<string, SummaryProgress>>;
  // The message of the last failed summary, until the next attempt.
  errors: Readonly<Record<string, string>>;
  // The question under way.
  asking: Readonly<Record<string, string>>;
  // Its answer streamed so far.
  answerDrafts: Readonly<Record<string, string>>;
  // The job whose summary just started, for the view to show; consumed by it.
  showSummary: string | null;
}

export const EMPTY_AI_STATE: TranscriptAiState = { pending: {}, drafts: {}, progress: {}, errors: {}, asking: {}, answerDrafts: {}, showSummary: null };

// What the actions reach outside themselves; the window's own by default.
export interface AiActionDeps {
  // The settings with the API key in use, read when a request starts.
  settings(): Promise<AiSettings>;
  // The settings without keys, for decisions that cannot wait (automatic summaries).
  settingsNow(): AiSettings;
  client(connection: AiConnection, limits: RequestLimits): AiClient;
  queue(): Pick<TranscriptionQueue, "jobs" | "setJobSummary" | "setJobThread">;
  language(): string;
  speakerWord(): string;
  errorNotice(title: string): void;
}

type Fields = { [K in keyof TranscriptAiState]: TranscriptAiState[K] };

function without<T>(map: Readonly<Record<string, T>>, id: string): Readonly<Record<string, T>> {
  if (!(id in map)) return map;
  const next = { ...map };
  delete next[id];
  return next;
}

// The first `bytes` UTF-8 bytes of the text, never cutting a character.
export function utf8Prefix(text: string, bytes: number): string {
  let used = 0;
  let end = 0;
  for (const ch of text) {
    const size = utf8Length(ch);
    if (used + size > bytes) break;
    used += size;
    end += ch.length;
  }
  return text.slice(0, end);
}

function jobText(job: TranscriptionJob, deps: AiActionDeps): string {
  return transcriptPlainText(job.segments, deps.speakerWord(), job.speakerNames);
}

function speakersOf(job: TranscriptionJob): string {
  return Object.values(job.speakerNames ?? {})
    .filter((n) => n.trim() !== "")
    .join(", ");
}

export function partsSource(answers: readonly string[]): string {
  return answers.map((a, i) => `--- Part ${i + 1} of ${answers.length} ---\n${a}`).join("\n\n");
}

export function questionPrompt(language: string, context: string, whole: boolean, thread: readonly ThreadEntry[], question: string): string {
  const blocks = [
    `Answer the question about this transcript in ${language}, using markdown. Be direct and specific; quote the transcript where it helps. If the transcript does not say, say so.`,
    `Transcript${whole ? "" : " (summary)"}:\n"""\n${context}\n"""`,
  ];
  if (thread.length > 0) blocks.push(`Earlier questions:\n${thread.map((e) => `Q: ${e.question}\nA: ${e.answer}`).join("\n\n")}`);
  blocks.push(`Question: ${question}`);
  return blocks.join("\n\n");
}

// One per main window: the actions, their state, and the watch for finished jobs.
export class TranscriptAi {
  private state: TranscriptAiState = EMPTY_AI_STATE;
  private readonly listeners = new Set<() => void>();
  private readonly running = new Set<string>();
  private readonly lastStatus = new Map<string, TranscriptionJob["status"]>();
  private readonly autoSummarized = new Set<string>();
  private notifyScheduled = false;

  constructor(
    private readonly deps: AiActionDeps,
    // Streamed pieces land at most once per frame for the views.
    private readonly schedule: (fn: () => void) => void = defaultSchedule,
  ) {}

  get = (): TranscriptAiState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  isRunning(key: string): boolean {
    return this.running.has(key);
  }

  private set(change: (s: Fields) => Partial<Fields>): void {
    this.state = { ...this.state, ...change(this.state) };
    if (this.notifyScheduled) return;
    this.notifyScheduled = true;
    this.schedule(() => {
      this.notifyScheduled = false;
      for (const fn of Array.from(this.listeners)) fn();
    });
  }

  clearShowSummary = (): void => {
    if (this.state.showSummary !== null) this.set(() => ({ showSummary: null }));
  };

  private currentJob(id: string): TranscriptionJob | undefined {
    return this.deps.queue().jobs.find((j) => j.id === id);
  }

  // True when a summary was stored.
  summarize = async (job: TranscriptionJob, oneOffPrompt?: string): Promise<boolean> => {
    if (job.segments.length === 0 || this.running.has(job.id)) return false;
    this.running.add(job.id);
    const id = job.id;
    let started = false;
    try {
      // The whole request runs with the settings read here.
      const settings = await this.deps.settings();
      const prompt = oneOffPrompt ?? settings.tasks.summary.prompt;
      if (prompt.trim() === "") return false;
      started = true;
      this.set((s) => ({ pending: { ...s.pending, [id]: true }, errors: without(s.errors, id), drafts: { ...s.drafts, [id]: "" }, showSummary: id }));
      const client = this.deps.client(settings.connection, DEFAULT_LIMITS);
      const values: PromptValues = { language: this.deps.language(), speakers: speakersOf(job) };
      const text = jobText(job, this.deps);
      const chunks = chunkTranscriptLines(text.split("\n"), fillPrompt(prompt, { ...values, transcript: "" }), settings.connection.contextTokens);
      let source = chunks[0] ?? "";
      if (chunks.length > 1) {
        // One part after another, never at once: a local service runs one at a time anyway.
        const answers: string[] = [];
        for (const [index, chunk] of chunks.entries()) {
          this.set((s) => ({ progress: { ...s.progress, [id]: { done: index, total: chunks.length } } }));
          answers.push((await client.ask(fillPrompt(prompt, { ...values, transcript: chunk }))).trim());
        }
        this.set((s) => ({ progress: { ...s.progress, [id]: { done: chunks.length, total: chunks.length } } }));
        source = partsSource(answers);
      }
      const answer = await client.stream(fillPrompt(prompt, { ...values, transcript: source }), (piece) =>
        this.set((s) => ({ drafts: { ...s.drafts, [id]: (s.drafts[id] ?? "") + piece } })),
      );
      const summary = answer.trim();
      if (!summary) throw new Error(catalogueText("summaryFailed"));
      this.deps.queue().setJobSummary(id, summary);
      return true;
    } catch (e) {
      console.error("summarize failed:", e);
      this.set((s) => ({ errors: { ...s.errors, [id]: errorText(e) } }));
      this.deps.errorNotice(catalogueText("summaryFailed"));
      return false;
    } finally {
      this.running.delete(id);
      if (started) this.set((s) => ({ pending: without(s.pending, id), progress: without(s.progress, id), drafts: without(s.drafts, id) }));
    }
  };

  // True when an answer was stored in the job's thread.
  ask = async (job: TranscriptionJob, question: string): Promise<boolean> => {
    const q = question.trim();
    const key = `ask:${job.id}`;
    if (!q || this.running.has(key)) return false;
    const id = job.id;
    this.running.add(key);
    this.set((s) => ({ asking: { ...s.asking, [id]: q }, answerDrafts: { ...s.answerDrafts, [id]: "" } }));
    try {
      const settings = await this.deps.settings();
      const latest = this.currentJob(id) ?? job;
      const text = jobText(latest, this.deps);
      const room = Math.max(0, inputByteBudget(settings.connection.contextTokens) - QUESTION_RESERVE_BYTES);
      const whole = utf8Length(text) < room;
      const context = whole ? text : (latest.summary ?? utf8Prefix(text, room));
      const prompt = questionPrompt(this.deps.language(), context, whole, latest.thread ?? [], q);
      const answer = (
        await this.deps
          .client(settings.connection, DEFAULT_LIMITS)
          .stream(prompt, (piece) => this.set((s) => ({ answerDrafts: { ...s.answerDrafts, [id]: (s.answerDrafts[id] ?? "") + piece } })))
      ).trim();
      if (!answer) throw new Error(catalogueText("askFailed"));
      // Appended to the thread as the queue holds it now: an entry removed meanwhile stays removed.
      const thread = this.currentJob(id)?.thread ?? latest.thread ?? [];
      this.deps.queue().setJobThread(id, [...thread, { question: q, answer }]);
      return true;
    } catch (e) {
      console.error("ask failed:", e);
      this.deps.errorNotice(catalogueText("askFailed"));
      return false;
    } finally {
      this.running.delete(key);
      this.set((s) => ({ asking: without(s.asking, id), answerDrafts: without(s.answerDrafts, id) }));
    }
  };

  removeThreadEntry = (job: TranscriptionJob, index: number): void => {
    const thread = this.currentJob(job.id)?.thread ?? job.thread ?? [];
    if (index < 0 || index >= thread.length) return;
    this.deps.queue().setJobThread(
      job.id,
      thread.filter((_, i) => i !== index),
    );
  };

  // Called whenever the jobs change: a job that has just finished its
  // transcription in this window is summarised once, when the settings ask for it.
  observeJobs = (jobs: readonly TranscriptionJob[]): void => {
    const candidates: TranscriptionJob[] = [];
    for (const job of jobs) {
      const seen = this.lastStatus.get(job.id);
      if (seen !== undefined && seen !== "done" && job.status === "done" && !job.hydrated && !job.summary && job.segments.length > 0) candidates.push(job);
    }
    const present = new Set(jobs.map((j) => j.id));
    for (const job of jobs) this.lastStatus.set(job.id, job.status);
    for (const id of Array.from(this.lastStatus.keys())) if (!present.has(id)) this.lastStatus.delete(id);
    if (candidates.length === 0) return;
    const { enabled, autoOnFinish } = this.deps.settingsNow().tasks.summary;
    if (!enabled || !autoOnFinish) return;
    for (const job of candidates) {
      if (this.autoSummarized.has(job.id)) continue;
      this.autoSummarized.add(job.id);
      void this.summarize(job);
    }
  };
}

function defaultSchedule(fn: () => void): void {
  if (typeof requestAnimationFrame === "function" && typeof document !== "undefined" && document.visibilityState === "visible") {
    requestAnimationFrame(fn);
  } else {
    // A hidden window draws no frames; its listeners still hear of the change.
    setTimeout(fn, 0);
  }
}

// The window's own: the settings bridge, the credential store and the HTTP plugin.
export function windowAiDeps(queue: () => Pick<TranscriptionQueue, "jobs" | "setJobSummary" | "setJobThread">, bridge = configBridge): AiActionDeps {
  return {
    settings: () => aiSettingsWithKeys(bridge),
    settingsNow: () => readAiSettings(bridge),
    client: makeAiClient,
    queue,
    language: languageNameInEnglish,
    speakerWord: () => catalogueText("speakerPrefix"),
    errorNotice: (title) => void toast.error(title),
  };
}

export interface DictationDeps {
  settings(): Promise<AiSettings>;
  client(connection: AiConnection, limits: RequestLimits): AiClient;
  limits: RequestLimits;
}

// The text to type or copy: the service's clean version when it gives one, else
// the text as dictated. Never fails and never waits longer than the total limit,
// the credential store included, so dictation is never held up.
export async function cleanUpDictationWith(deps: DictationDeps, text: string): Promise<string> {
  if (text.trim() === "") return text;
  const work = (async () => {
    const settings = await deps.settings();
    const task = settings.tasks.dictation;
    if (!task.enabled || task.prompt.trim() === "") return text;
    const answer = await deps.client(settings.connection, deps.limits).ask(fillPrompt(task.prompt, { text }));
    return answer.trim() === "" ? text : answer;
  })();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<never>((_, reject) => {
    const ms = deps.limits.totalMs;
    if (ms !== undefined) timer = setTimeout(() => reject(new Error(catalogueText("aiServiceTooSlow", { seconds: Math.round(ms / 1000) }))), ms);
  });
  try {
    return await Promise.race([work, deadline]);
  } catch (e) {
    console.error("dictation clean-up failed, using the raw text:", e);
    return text;
  } finally {
    clearTimeout(timer);
    // The request ends by its own limit; its outcome no longer matters.
    work.catch(() => {});
  }
}

export function cleanUpDictation(text: string): Promise<string> {
  return cleanUpDictationWith({ settings: () => aiSettingsWithKeys(configBridge), client: makeAiClient, limits: DICTATION_LIMITS }, text);
}
