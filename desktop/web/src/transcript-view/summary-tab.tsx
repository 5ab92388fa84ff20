// The "Summary" tab: the summary as it streams in or as stored, its parts'
// progress and its last error, then the questions asked about the transcript
// and the box to ask another.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useMessages } from "../i18n/use-messages";
import type { TranscriptionJob } from "../queue/types";
import { Icon } from "../views/icons";
import { SafeMarkdown } from "./markdown";
import type { TranscriptOptions } from "./options";

// One job's AI work as the view shows it, and what it can start.
export interface JobAi {
  enabled: boolean;
  pending: boolean;
  draft: string | undefined;
  progress: { done: number; total: number } | undefined;
  error: string | undefined;
  asking: boolean;
  // The question under way, when the store keeps it.
  question?: string | undefined;
  answerDraft: string | undefined;
  summarize(prompt?: string): void;
  ask(question: string): Promise<boolean>;
  removeThreadEntry(index: number): void;
}

const TEXT_SIZES = { sm: "text-sm leading-[1.7]", md: "text-base leading-[1.75]", lg: "text-lg leading-[1.8]" } as const;

function Placeholder({ children }: { children: ReactNode }) {
  return (
    <p className="flex items-center gap-2 text-muted" data-placeholder="">
      <span className="h-3.5 w-3.5 animate-spin rounded-full border-2 border-accent border-t-transparent motion-reduce:animate-none" />
      {children}
    </p>
  );
}

function PartsProgress({ done, total }: { done: number; total: number }) {
  const t = useMessages();
  return (
    <div className="mb-4 flex flex-col gap-1" data-summary-progress="">
      <div className="flex justify-between text-sm text-muted">
        <span>{t("aiViewSummarizing")}</span>
        <span>{t("aiViewPartOf", { done: Math.min(done + 1, total), total })}</span>
      </div>
      <div role="progressbar" aria-label={t("aiViewSummarizing")} aria-valuemin={0} aria-valuemax={total} aria-valuenow={done} className="h-1.5 overflow-hidden rounded bg-hover">
        <div className="h-full bg-accent" style={{ width: `${(100 * done) / total}%` }} />
      </div>
    </div>
  );
}

function SummaryBody({ job, ai }: { job: TranscriptionJob; ai: JobAi }) {
  const t = useMessages();
  if (ai.pending && ai.draft) return <SafeMarkdown text={ai.draft} caret />;
  if (job.summary)
    return (
      <>
        <SafeMarkdown text={job.summary} />
        {ai.pending ? (
          <div className="mt-4">
            <Placeholder>{t("aiViewSummarizing")}</Placeholder>
          </div>
        ) : null}
      </>
    );
  if (ai.pending) return <Placeholder>{t("aiViewSummarizing")}</Placeholder>;
  if (ai.error)
    return (
      <p role="alert" className="text-danger">
        {ai.error}
      </p>
    );
  return null;
}

export function SummaryTab({ job, ai, options }: { job: TranscriptionJob; ai: JobAi; options: TranscriptOptions }) {
  const t = useMessages();
  const thread = job.thread ?? [];
  // The question under way is shown from the moment it is sent until its answer is stored.
  const [asked, setAsked] = useState<string | null>(null);
  const [question, setQuestion] = useState("");
  const box = useRef<HTMLInputElement>(null);
  const end = useRef<HTMLDivElement>(null);
  const askingNow = ai.asking || asked !== null;
  const shownQuestion = asked ?? ai.question ?? null;

  // Follows the thread as it grows, but opening the tab starts at the summary.
  const opened = useRef(true);
  useEffect(() => {
    if (opened.current) {
      opened.current = false;
      return;
    }
    end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [asked, ai.answerDraft, thread.length]);

  const submit = () => {
    const q = question.trim();
    if (q === "" || ai.asking) return;
    setQuestion("");
    setAsked(q);
    void ai.ask(q).finally(() => {
      setAsked(null);
      box.current?.focus();
    });
    box.current?.focus();
  };

  const progress = ai.pending && ai.progress && ai.progress.done < ai.progress.total ? ai.progress : undefined;
  return (
    <div className={`min-h-0 flex-1 overflow-auto p-4 ${TEXT_SIZES[options.textSize]}`} dir={options.textDirection} data-summary-tab="">
      {progress ? <PartsProgress done={progress.done} total={progress.total} /> : null}
      <div data-summary="">
        <SummaryBody job={job} ai={ai} />
      </div>
      {thread.length > 0 || askingNow ? (
        <section className="mt-6 border-t border-line pt-4" aria-label={t("aiViewAskAbout")} data-thread="">
          <h2 className="mb-3 font-semibold">{t("aiViewAskAbout")}</h2>
          <ol className="flex flex-col gap-4">
            {thread.map((entry, i) => (
              <li key={`${i}:${entry.question}`} data-thread-entry={i}>
                <div className="mb-1 flex items-start justify-between gap-2">
                  <p className="font-medium" data-question="">
                    {entry.question}
                  </p>
                  <button
                    type="button"
                    title={t("aiViewRemove")}
                    aria-label={t("aiViewRemove")}
                    onClick={() => ai.removeThreadEntry(i)}
                    className="shrink-0 rounded p-1 text-muted hover:bg-hover hover:text-ink"
                  >
                    <Icon name="trash" size={14} />
                  </button>
                </div>
                <SafeMarkdown text={entry.answer} />
              </li>
            ))}
            {askingNow ? (
              <li data-thread-pending="">
                {shownQuestion !== null ? (
                  <p className="mb-1 font-medium" data-question="">
                    {shownQuestion}
                  </p>
                ) : null}
                {ai.answerDraft ? <SafeMarkdown text={ai.answerDraft} caret /> : <Placeholder>{t("aiViewSummarizing")}</Placeholder>}
              </li>
            ) : null}
          </ol>
          <div ref={end} />
        </section>
      ) : null}
      {ai.enabled && job.segments.length > 0 ? (
        <form
          className="mt-6 flex items-center gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <input
            ref={box}
            type="text"
            aria-label={t("aiViewAskAbout")}
            placeholder={t("aiViewAskPlaceholder")}
            value={question}
            onChange={(e) => setQuestion(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter" || e.shiftKey) return;
              e.preventDefault();
              submit();
            }}
            className="min-w-0 flex-1 rounded-lg border border-line bg-surface px-3 py-2 text-sm outline-none focus:ring-2 focus:ring-accent"
          />
          <button
            type="submit"
            aria-busy={ai.asking || undefined}
            disabled={question.trim() === ""}
            className="flex items-center gap-1 rounded-lg bg-accent px-4 py-2 text-sm text-page disabled:opacity-40"
          >
            {ai.asking ? <span className="h-3.5 w-3.5 animate-spin rounded-full border-2 border-page border-t-transparent motion-reduce:animate-none" /> : null}
            {t("aiViewAsk")}
          </button>
        </form>
      ) : null}
    </div>
  );
}
