// The bar above the transcript: its name, search, export, cancel, a new session
// and the view options.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { readAiSettings } from "../ai/settings";
import { readAutoExportSettings } from "../export/auto-export-settings";
import { useMessages } from "../i18n/use-messages";
import type { TranscriptionJob } from "../queue/types";
import { useSession } from "../session/context";
import { useConfigBridge } from "../settings/provider";
import { useSetting } from "../settings/use-setting";
import { Dialog } from "../views/dialog";
import { Icon } from "../views/icons";
import { summarySetup } from "./job-ai";
import type { TranscriptOptions } from "./options";
import { SummarizeMenu } from "./summarize-menu";
import type { JobAi } from "./summary-tab";
import { TranscriptTitle } from "./title";
import { useDismiss } from "../views/use-dismiss";

// The settings dialog listens for this on the window; it opens at the given section.
function openAutoExportSettings(): void {
  window.dispatchEvent(new CustomEvent("nembrosa:open-settings", { detail: { scrollTo: "auto-export" } }));
}

function ToolButton({ label, onClick, disabled, children, pressed }: { label: string; onClick: () => void; disabled?: boolean; pressed?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-pressed={pressed}
      disabled={disabled}
      onClick={onClick}
      className="rounded-lg p-2 text-muted hover:bg-hover hover:text-ink disabled:opacity-40 disabled:hover:bg-transparent"
    >
      {children}
    </button>
  );
}

export function TranscriptToolbar({
  job,
  ai,
  options,
  searchOpen,
  query,
  onSearch,
  onExport,
}: {
  job: TranscriptionJob;
  ai: JobAi;
  options: TranscriptOptions;
  searchOpen: boolean;
  query: string;
  onSearch: (open: boolean, query: string) => void;
  onExport?: ((job: TranscriptionJob) => void) | undefined;
}) {
  const t = useMessages();
  const session = useSession();
  const queue = session.queue;
  const [viewOpen, setViewOpen] = useState(false);
  const bridge = useConfigBridge();
  // Without an export dialog to open there is nothing to offer.
  const exportable = onExport !== undefined && (job.segments.length > 0 || Boolean(job.summary));

  return (
    <div className="flex flex-wrap items-center gap-1 border-b border-line px-3 py-2" data-transcript-toolbar="">
      <div className="flex min-w-0 flex-1">
        <TranscriptTitle job={job} queue={queue} />
      </div>
      {searchOpen ? (
        <SearchField query={query} onChange={(q) => onSearch(true, q)} onClose={() => onSearch(false, "")} />
      ) : (
        <ToolButton label={t("searchTranscript")} disabled={job.segments.length === 0} onClick={() => onSearch(true, "")}>
          <Icon name="search" size={18} />
        </ToolButton>
      )}
      {ai.enabled && job.segments.length > 0 && job.status !== "running" ? (
        <SummarizeMenu
          pending={ai.pending}
          failed={ai.error !== undefined}
          hasSummary={Boolean(job.summary)}
          setup={() => summarySetup(readAiSettings(bridge), t)}
          onSummarize={ai.summarize}
        />
      ) : null}
      {queue.jobs.length > 1 ? (
        <ExportMenu disabled={!exportable} count={queue.unexportedCount} onExport={() => onExport?.(job)} onExportAll={() => void queue.exportFinished()} />
      ) : (
        <button type="button" disabled={!exportable} onClick={() => onExport?.(job)} className="flex items-center gap-1 rounded-lg px-3 py-1.5 text-sm hover:bg-hover disabled:opacity-40">
          <Icon name="upload" size={16} />
          {t("exportDialogTitle")}
        </button>
      )}
      {queue.running ? (
        <button type="button" disabled={queue.isAborting} onClick={() => queue.cancelAll()} className="rounded-lg px-3 py-1.5 text-sm text-danger hover:bg-hover disabled:opacity-60">
          {queue.isAborting ? t("aborting") : t("cancel")}
        </button>
      ) : null}
      <button type="button" onClick={() => session.startNew()} className="flex items-center gap-1 rounded-lg px-3 py-1.5 text-sm hover:bg-hover">
        <Icon name="plus" size={16} />
        {t("newSession")}
      </button>
      <ToolButton label={t("viewOptions")} onClick={() => setViewOpen(true)}>
        <Icon name="adjustments" size={18} />
      </ToolButton>
      <ViewOptionsDialog open={viewOpen} onClose={() => setViewOpen(false)} options={options} />
    </div>
  );
}

function SearchField({ query, onChange, onClose }: { query: string; onChange: (q: string) => void; onClose: () => void }) {
  const t = useMessages();
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <div className="flex items-center gap-1 rounded-lg border border-line bg-surface px-2">
      <Icon name="search" size={16} />
      <input
        ref={field}
        type="text"
        role="searchbox"
        aria-label={t("searchTranscript")}
        placeholder={t("searchTranscript")}
        value={query}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.preventDefault();
          e.stopPropagation();
          onClose();
        }}
        className="w-48 bg-transparent py-1 text-sm outline-none"
      />
      <button type="button" aria-label={t("ui_close")} title={t("ui_close")} onClick={onClose} className="rounded p-0.5 text-muted hover:bg-hover">
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}

function ExportMenu({ disabled, count, onExport, onExportAll }: { disabled: boolean; count: number; onExport: () => void; onExportAll: () => void }) {
  const t = useMessages();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  const [stored] = useSetting("transcription.autoExport", undefined, useConfigBridge());
  const auto = readAutoExportSettings(stored);
  const formats = auto.formats.map((f) => (f === "normal" ? "TXT" : f.toUpperCase())).join(", ");
  const state = auto.enabled ? `${t("autoExportOn")} · ${formats}` : t("autoExportOff");

  useDismiss(open, root, close);

  const choose = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  const item = "flex w-full items-center justify-between gap-4 rounded-md px-3 py-2 text-start text-sm hover:bg-hover disabled:opacity-40";
  return (
    <div ref={root} className="relative">
      <button type="button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)} className="flex items-center gap-1 rounded-lg px-3 py-1.5 text-sm hover:bg-hover">
        <Icon name="upload" size={16} />
        {t("exportDialogTitle")}
        <Icon name="chevron-down" size={14} />
      </button>
      {open ? (
        <div role="menu" className="absolute end-0 top-full z-30 mt-1 w-72 rounded-lg bg-surface p-1 shadow-lg ring-1 ring-line">
          <button type="button" role="menuitem" disabled={disabled} onClick={choose(onExport)} className={item}>
            {t("exportThisTranscript")}
          </button>
          <button type="button" role="menuitem" disabled={count === 0} onClick={choose(onExportAll)} className={item}>
            {t("exportAllFinished", { count })}
          </button>
          <button type="button" role="menuitem" onClick={choose(openAutoExportSettings)} className={item}>
            <span>{t("autoExport")}</span>
            <span className="text-xs text-muted">{state}</span>
          </button>
        </div>
      ) : null}
    </div>
  );
}

function Choice<T extends string>({ label, value, choices, onChoose }: { label: string; value: T; choices: { value: T; label: string }[]; onChoose: (v: T) => void }) {
  return (
    <fieldset className="flex flex-col gap-1">
      <legend className="mb-1 text-sm font-medium">{label}</legend>
      <div className="flex gap-1 rounded-lg bg-hover p-1">
        {choices.map((c) => (
          <button
            key={c.value}
            type="button"
            aria-pressed={c.value === value}
            onClick={() => onChoose(c.value)}
            className="flex-1 rounded-md px-2 py-1 text-sm aria-pressed:bg-surface aria-pressed:font-medium aria-pressed:shadow"
          >
            {c.label}
          </button>
        ))}
      </div>
    </fieldset>
  );
}

export function ViewOptionsDialog({ open, onClose, options }: { open: boolean; onClose: () => void; options: TranscriptOptions }) {
  const t = useMessages();
  return (
    <Dialog open={open} onClose={onClose} title={t("viewOptions")} size="sm">
      <div className="flex flex-col gap-4">
        <Choice
          label={t("linesLayout")}
          value={options.lines}
          onChoose={options.setLines}
          choices={[
            { value: "original", label: t("linesOriginal") },
            { value: "sentences", label: t("linesSentences") },
            { value: "paragraphs", label: t("linesParagraphs") },
          ]}
        />
        <Choice
          label={t("textSize")}
          value={options.textSize}
          onChoose={options.setTextSize}
          choices={[
            { value: "sm", label: t("textSizeSmall") },
            { value: "md", label: t("textSizeMedium") },
            { value: "lg", label: t("textSizeLarge") },
          ]}
        />
        <Choice
          label={t("textDirection")}
          value={options.textDirection}
          onChoose={options.setTextDirection}
          choices={[
            { value: "ltr", label: t("textDirectionLtr") },
            { value: "rtl", label: t("textDirectionRtl") },
          ]}
        />
        <label className="flex items-center justify-between gap-2 text-sm">
          <span>{t("showTimestamps")}</span>
          <input type="checkbox" role="switch" checked={options.showTimestamps} onChange={(e) => options.setShowTimestamps(e.target.checked)} />
        </label>
        <label className="flex items-center justify-between gap-2 text-sm">
          <span>{t("showSpeakers")}</span>
          <input type="checkbox" role="switch" checked={options.showSpeakers} onChange={(e) => options.setShowSpeakers(e.target.checked)} />
        </label>
      </div>
    </Dialog>
  );
}
