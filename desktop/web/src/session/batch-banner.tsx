// Above the transcript while a batch of files runs: its progress and time left;
// after it, what the batch did with a way to its files.
import { useState } from "react";
import { useMessages } from "../i18n/use-messages";
import type { BatchProgress, BatchSummary } from "../queue/types";
import { invoke } from "../shell";
import { Icon } from "../views/icons";
import { toast } from "../views/toast";
import { useSession } from "./context";

const minutes = (seconds: number) => Math.max(1, Math.round(seconds / 60));

function RunningBanner({ batch }: { batch: BatchProgress }) {
  const t = useMessages();
  const counter = t("sessionDoneOfTotal", { done: batch.done, total: batch.total });
  const left =
    batch.done > 0 && batch.secondsPerFile !== null ? ` · ${t("batchMinutesLeft", { minutes: minutes((batch.total - batch.done) * batch.secondsPerFile) })}` : "";
  const share = batch.total > 0 ? (batch.done / batch.total) * 100 : 0;
  return (
    <div data-testid="batch-banner" className="flex flex-col gap-1 rounded-lg bg-surface px-3 py-2 ring-1 ring-line">
      <div className="flex justify-between gap-2 text-sm">
        <span className="font-medium">{t("batchLabel")}</span>
        <span data-testid="batch-counter" className="tabular-nums text-muted">
          {counter}
          {left}
        </span>
      </div>
      <div role="progressbar" aria-label={t("batchLabel")} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(share)} className="h-2 overflow-hidden rounded-full bg-hover">
        <div className="h-full rounded-full bg-accent" style={{ width: `${Math.max(2, Math.min(100, share))}%` }} />
      </div>
    </div>
  );
}

// "3 exported, 1 failed", or the plain count when no export ran; then how
// many transcripts were not kept as projects.
export function batchCountsLine(summary: BatchSummary, t: ReturnType<typeof useMessages>): string {
  const { exported, skipped, fallback, failed } = summary;
  const parts: string[] = [];
  if (exported + skipped + fallback + failed === 0) parts.push(t("batchFilesTranscribed", { count: summary.total }));
  else {
    parts.push(t("batchExported", { count: exported }));
    if (skipped > 0) parts.push(t("batchSkipped", { count: skipped }));
    if (fallback > 0) parts.push(t("batchFallback", { count: fallback }));
    if (failed > 0) parts.push(t("batchFailed", { count: failed }));
  }
  if (summary.notSaved > 0) parts.push(t("batchNotKept", { count: summary.notSaved }));
  return parts.join(", ");
}

function FinishedNotice({ summary, onDismiss }: { summary: BatchSummary; onDismiss: () => void }) {
  const t = useMessages();
  const [details, setDetails] = useState(false);
  const folder = summary.folder;
  return (
    <div role="status" data-testid="batch-finished" className="flex flex-col gap-2 rounded-lg bg-surface px-3 py-2 ring-1 ring-line">
      <div className="flex items-start gap-2">
        <span className="mt-0.5 text-accent">
          <Icon name="check" size={18} />
        </span>
        <div className="flex min-w-0 flex-1 flex-col gap-0.5">
          <p className="text-sm font-semibold">{t("batchFinished", { total: summary.total, minutes: minutes(summary.seconds) })}</p>
          <p className="text-sm text-muted">
            <span data-testid="batch-counts">{batchCountsLine(summary, t)}</span>
            {summary.exceptions.length > 0 ? (
              <>
                {" · "}
                <button type="button" aria-expanded={details} onClick={() => setDetails((d) => !d)} className="text-accent hover:underline">
                  {details ? t("batchHideDetails") : t("batchShowDetails")}
                </button>
              </>
            ) : null}
          </p>
        </div>
        <div className="flex shrink-0 gap-1">
          {folder ? (
            <button
              type="button"
              onClick={() =>
                void invoke("open_path", { path: folder }).catch((e: unknown) => {
                  console.error("failed to open the export folder:", e);
                  toast.error(e instanceof Error ? e.message : String(e));
                })
              }
              className="rounded-lg px-2 py-1 text-sm text-accent hover:bg-hover"
            >
              {t("batchOpenFolder")}
            </button>
          ) : null}
          <button type="button" onClick={onDismiss} className="rounded-lg px-2 py-1 text-sm text-muted hover:bg-hover">
            {t("ui_dismiss")}
          </button>
        </div>
      </div>
      {details ? (
        <ul data-testid="batch-details" className="flex flex-col gap-0.5 ps-7 text-sm">
          {summary.exceptions.map((e, i) => (
            <li key={i} className="break-words">
              <span dir="auto">{e.name}</span> · {e.detail}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

export function BatchBanner() {
  const { queue } = useSession();
  if (queue.batch && queue.batch.total > 1) return <RunningBanner batch={queue.batch} />;
  if (queue.batchSummary) return <FinishedNotice summary={queue.batchSummary} onDismiss={() => queue.dismissBatchSummary()} />;
  return null;
}
