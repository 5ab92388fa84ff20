// The session's files: one row per job with its state, the running file's cancel
// and the whole queue's cancel.
import { memo, useCallback, useRef } from "react";
import { autoExportRowText } from "../export/auto-export";
import type { MessageKey } from "../i18n/messages";
import type { Params } from "../i18n/catalogue";
import { useMessages } from "../i18n/use-messages";
import type { TranscriptionJob } from "../queue/types";
import { Icon } from "../views/icons";
import { Tooltip } from "../views/tooltip";
import { useSession } from "./context";

type Translate = (key: MessageKey, params?: Params) => string;

const STAGE_LABELS: Record<string, MessageKey> = {
  preparing: "stagePreparing",
  speakers: "stageSpeakers",
  transcribing: "stageTranscribing",
};

// Unknown or missing stage names read as the first stage.
export function stageLabel(stage: string | undefined, t: Translate): string {
  return t((stage !== undefined && Object.hasOwn(STAGE_LABELS, stage) ? STAGE_LABELS[stage] : undefined) ?? "stagePreparing");
}

export interface StatusLine {
  text: string;
  danger: boolean;
  // Width of the running job's bar in percent; absent for other states.
  bar?: number;
}

export function jobStatusLine(job: TranscriptionJob, t: Translate): StatusLine {
  switch (job.status) {
    case "running": {
      const started = job.progress > 0 || job.segments.length > 0;
      const progress = Math.min(100, Math.max(0, job.progress));
      return { text: started ? `${Math.round(progress)}%` : stageLabel(job.stage, t), danger: false, bar: Math.max(2, progress) };
    }
    case "done": {
      const text = job.exported
        ? autoExportRowText(job.exported, t)
        : job.seconds === undefined
          ? t("daverizezid")
          : t("daverizezidIn", { total: Math.round(job.seconds) });
      return job.notSaved ? { text: `${text} · ${t("projectNotKept")}`, danger: true } : { text, danger: false };
    }
    case "error":
      return { text: job.error || t("errorTitle"), danger: true };
    case "cancelled":
      return { text: t("ui_cancel"), danger: false };
    case "queued":
      return { text: t("loading"), danger: false };
  }
}

function StatusIcon({ status, notSaved }: { status: TranscriptionJob["status"]; notSaved: boolean }) {
  if (status === "done" && notSaved) return <Icon name="exclamation-circle" size={16} />;
  switch (status) {
    // Still: its bar and percentage show the work; a turning icon here would repaint the
    // window beside the transcript pane's own.
    case "running":
      return <Icon name="refresh" size={16} />;
    case "done":
      return <Icon name="check" size={16} />;
    case "error":
      return <Icon name="exclamation-circle" size={16} />;
    case "cancelled":
      return <Icon name="ban" size={16} />;
    case "queued":
      return <span aria-hidden className="m-1 size-2 rounded-full bg-muted" />;
  }
}

// A row draws again only when its job or its selection changed: the queue publishes
// the running job a few times a second, and redrawing hundreds of finished rows each
// time costs the web process far more than the one row that changed.
const FileRow = memo(function FileRow({
  job,
  selected,
  onSelect,
  onCancel,
}: {
  job: TranscriptionJob;
  selected: boolean;
  onSelect: (id: string) => void;
  onCancel: () => void;
}) {
  const t = useMessages();
  const line = jobStatusLine(job, t);
  return (
    <li data-status={job.status} aria-current={selected ? "true" : undefined} className={`flex items-start gap-1 rounded-lg ${selected ? "bg-hover" : "hover:bg-hover/60"}`}>
      <button type="button" onClick={() => onSelect(job.id)} className="flex min-w-0 flex-1 items-start gap-2 px-2 py-2 text-start">
        <span className={`mt-0.5 inline-flex shrink-0 ${job.status === "error" || line.danger ? "text-danger" : job.status === "done" ? "text-accent" : "text-muted"}`}>
          <StatusIcon status={job.status} notSaved={job.notSaved === true} />
        </span>
        <span className="flex min-w-0 flex-1 flex-col gap-1">
          <span className="truncate text-sm font-medium" dir="auto">
            {job.name}
          </span>
          <span data-testid="status-line" className={`break-words text-xs ${line.danger ? "text-danger" : "text-muted"}`}>
            {line.text}
          </span>
          {line.bar !== undefined ? (
            <span className="block h-1 overflow-hidden rounded-full bg-line" aria-hidden>
              <span data-testid="job-bar" className="block h-full rounded-full bg-accent" style={{ width: `${line.bar}%` }} />
            </span>
          ) : null}
        </span>
      </button>
      {job.status === "running" ? (
        <Tooltip title={t("cancelThisFile")}>
          <button type="button" aria-label={t("cancelThisFile")} onClick={onCancel} className="m-1 shrink-0 rounded p-1 text-muted hover:bg-line hover:text-ink">
            <Icon name="x" size={14} />
          </button>
        </Tooltip>
      ) : null}
    </li>
  );
});

export function FileList({ className = "" }: { className?: string }) {
  const t = useMessages();
  const { queue } = useSession();
  // The queue's actions are bound anew with each state; the rows get stable ones.
  const latest = useRef(queue);
  latest.current = queue;
  const select = useCallback((id: string) => latest.current.selectJob(id), []);
  const cancel = useCallback(() => latest.current.cancelCurrent(), []);
  const count = queue.batch ? t("sessionDoneOfTotal", { done: queue.batch.done, total: queue.batch.total }) : String(queue.jobs.length);
  return (
    <section aria-labelledby="file-list-heading" className={`flex min-h-0 flex-col gap-2 ${className}`}>
      <div className="flex items-center justify-between gap-2 px-2">
        <h2 id="file-list-heading" className="text-sm font-semibold text-muted">
          {t("sessionFiles")} · <span className="tabular-nums">{count}</span>
        </h2>
        {queue.running ? (
          <button type="button" disabled={queue.isAborting} onClick={() => queue.cancelAll()} className="text-sm text-accent hover:underline disabled:text-muted disabled:no-underline">
            {queue.isAborting ? t("sessionAborting") : t("ui_cancel")}
          </button>
        ) : null}
      </div>
      <ul className="flex min-h-0 flex-col gap-0.5 overflow-y-auto">
        {queue.jobs.map((job) => (
          <FileRow key={job.id} job={job} selected={job.id === queue.selectedId} onSelect={select} onCancel={cancel} />
        ))}
      </ul>
    </section>
  );
}
