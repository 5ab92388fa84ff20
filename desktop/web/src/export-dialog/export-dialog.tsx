// The "Export" dialog of a transcript: format and options (kept in the store),
// a live preview, a copy for the text formats and a save through the save dialog.
import { baseName, errorText } from "../shared/values";
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import type { ExportFormat, TextDirection } from "../export/text";
import { useMessages } from "../i18n/use-messages";
import type { TranscriptionJob } from "../queue/types";
import { useConfigBridge, useSettings } from "../settings/provider";
import { useSetting } from "../settings/use-setting";
import { clipboard } from "../shell";
import { Dialog } from "../views/dialog";
import { toast } from "../views/toast";
import {
  contentFixOnOpen,
  copyOffered,
  EXPORT_FORMATS,
  exportPreview,
  hasSummary,
  readChoices,
  timestampsLocked,
  type StoredChoices,
} from "./model";
import { ExportPreviewBox } from "./preview";
import { revealPath, saveExport, shellSaveIo, type SaveIo } from "./save";

export interface ExportDialogProps {
  open: boolean;
  // The job whose transcript (and summary) is exported; nothing is saved without one.
  job: TranscriptionJob | null;
  onClose: () => void;
  // The file operations of the save; the program's by default.
  io?: SaveIo;
}


function Choice<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T | null;
  options: { value: T; label: string; disabled?: boolean }[];
  onChange: (v: T) => void;
}) {
  return (
    <div className="flex flex-col gap-1" role="group" aria-label={label}>
      <span className="text-sm font-medium">{label}</span>
      <div className="flex gap-1 rounded-lg bg-page p-1">
        {options.map((o) => (
          <button
            key={o.value}
            type="button"
            aria-pressed={o.value === value}
            disabled={o.disabled}
            className="flex-1 rounded-md px-2 py-1 text-sm hover:bg-hover disabled:opacity-40 aria-pressed:bg-surface aria-pressed:shadow-sm"
            onClick={() => onChange(o.value)}
          >
            {o.label}
          </button>
        ))}
      </div>
    </div>
  );
}

function Switch({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="flex items-center justify-between gap-3 text-sm">
      <span>{label}</span>
      <input type="checkbox" role="switch" className="size-4 accent-accent" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

export function ExportDialog(props: ExportDialogProps) {
  return props.open ? <OpenExportDialog {...props} /> : null;
}

// Mounted only while open, so nothing is rendered for a closed dialog.
function OpenExportDialog({ job, onClose, io = shellSaveIo }: ExportDialogProps) {
  const t = useMessages();
  const { exportOptions, setExportOptions } = useSettings();
  const bridge = useConfigBridge();
  const [storedDirection] = useSetting("transcript.textDirection", undefined, bridge);
  const [lineMode] = useSetting("transcript.lines", undefined, bridge);
  const [direction, setDirection] = useState<TextDirection>(storedDirection === "rtl" ? "rtl" : "ltr");
  const [busy, setBusy] = useState(false);
  const choices = readChoices(exportOptions);
  const summaryAvailable = hasSummary(job);

  // The stored direction leads while the dialog is open; the dialog's own choice is not stored.
  useEffect(() => setDirection(storedDirection === "rtl" ? "rtl" : "ltr"), [storedDirection]);

  useEffect(() => {
    const fix = contentFixOnOpen(job, exportOptions);
    if (fix) setExportOptions(fix);
  }, [job, exportOptions, setExportOptions]);

  const texts = useMemo(() => ({ speakerPrefix: t("speakerPrefix"), transcript: t("exportTranscript"), summary: t("exportSummary") }), [t]);
  const preview = useMemo(
    () => {
      try {
        return { value: exportPreview(job, choices, direction, lineMode, texts), error: null };
      } catch (e) {
        return { value: null, error: errorText(e) };
      }
    },
    // `choices` is rebuilt each drawing; its fields are what matter.
    [job, choices.format, choices.content, choices.theme, choices.showTimestamps, choices.showSpeakers, direction, lineMode, texts],
  );

  useEffect(() => {
    if (preview.error !== null) toast.error(t("exportFailed"), preview.error);
  }, [preview.error, t]);

  const store = (fields: Partial<StoredChoices>) => setExportOptions(fields);
  const format = choices.format;
  const entry = EXPORT_FORMATS.find((f) => f.id === format)!;

  const copy = useCallback(async () => {
    if (!preview.value) return;
    try {
      await clipboard.writeText(preview.value.text);
      toast.success(t("exportCopied"));
    } catch (e) {
      toast.error(t("exportFailed"), errorText(e));
    }
  }, [preview.value, t]);

  const save = useCallback(async () => {
    if (!preview.value || busy) return;
    setBusy(true);
    try {
      const saved = await saveExport({ job, preview: preview.value, dialogTitle: t("exportDialogTitle"), filterName: t(entry.label) }, io);
      if (saved === null) return;
      toast.success(t("saveSuccess"), {
        description: baseName(saved),
        action: { label: t("showInFolder"), onClick: () => void revealPath(saved).catch((e: unknown) => toast.error(t("exportFailed"), errorText(e))) },
      });
      onClose();
    } catch (e) {
      // The dialog stays open so the user can try another place or format.
      toast.error(t("exportFailed"), errorText(e));
    } finally {
      setBusy(false);
    }
  }, [busy, entry.label, io, job, onClose, preview.value, t]);

  const footer: ReactNode = (
    <>
      {copyOffered(format) ? (
        <button type="button" className="rounded-lg px-3 py-1.5 ring-1 ring-line hover:bg-hover" disabled={!preview.value} onClick={() => void copy()}>
          {t("exportCopy")}
        </button>
      ) : null}
      <button type="button" className="rounded-lg bg-accent px-3 py-1.5 text-surface hover:opacity-90 disabled:opacity-50" disabled={busy || !preview.value} onClick={() => void save()}>
        {t("exportSave")}
      </button>
    </>
  );

  return (
    <Dialog open onClose={onClose} title={t("exportDialogTitle")} size="xl" footer={footer}>
      <p className="mb-3 text-sm text-muted">{t("exportDialogDescription")}</p>
      <div className="grid gap-4 md:grid-cols-[17rem_minmax(0,1fr)]">
        <div className="flex flex-col gap-4">
          <div className="flex flex-col gap-1">
            <span className="text-sm font-medium" id="export-format-label">{t("format")}</span>
            <div role="radiogroup" aria-labelledby="export-format-label" className="grid grid-cols-3 gap-1">
              {EXPORT_FORMATS.map((f) => (
                <button
                  key={f.id}
                  type="button"
                  role="radio"
                  aria-checked={f.id === format}
                  data-format={f.id}
                  className="rounded-md px-2 py-1 text-sm ring-1 ring-line hover:bg-hover aria-checked:bg-accent aria-checked:text-surface"
                  onClick={() => store({ format: f.id as ExportFormat })}
                >
                  {t(f.label)}
                </button>
              ))}
            </div>
            <p className="text-sm text-muted">{t(entry.description)}</p>
          </div>
          <fieldset className="flex flex-col gap-3">
            <legend className="mb-2 font-medium">{t("exportOptions")}</legend>
            <Choice
              label={t("exportContent")}
              value={summaryAvailable ? (choices.content === "both" ? null : choices.content) : "transcript"}
              options={[
                { value: "transcript", label: t("exportTranscript") },
                { value: "summary", label: t("exportSummary"), disabled: !summaryAvailable },
              ]}
              onChange={(content) => store({ content })}
            />
            <Choice
              label={t("theme")}
              value={choices.theme}
              options={[
                { value: "light", label: t("ui_shell_themeLight") },
                { value: "dark", label: t("ui_shell_themeDark") },
              ]}
              onChange={(theme) => store({ theme })}
            />
            <Choice
              label={t("textDirection")}
              value={direction}
              options={[
                { value: "ltr", label: t("textDirectionLtr") },
                { value: "rtl", label: t("textDirectionRtl") },
              ]}
              onChange={setDirection}
            />
            <Switch
              label={t("autoExportShowTimestamps")}
              checked={timestampsLocked(format) || choices.showTimestamps}
              disabled={timestampsLocked(format)}
              onChange={(showTimestamps) => store({ showTimestamps })}
            />
            <Switch label={t("autoExportShowSpeakers")} checked={choices.showSpeakers} onChange={(showSpeakers) => store({ showSpeakers })} />
          </fieldset>
        </div>
        <div className="flex min-w-0 flex-col gap-1">
          <span className="text-sm font-medium">{t("exportPreview")}</span>
          {preview.value ? <ExportPreviewBox preview={preview.value} label={t("exportPreviewAriaLabel")} /> : <div className="h-96 rounded-lg ring-1 ring-line" />}
        </div>
      </div>
    </Dialog>
  );
}

// The toolbar's way in: the stored content falls back to the transcript for a
// job without a summary before the dialog opens.
export function useExportDialog(options: { io?: SaveIo; onClosed?: () => void } = {}): {
  openExport: (job: TranscriptionJob) => void;
  dialog: ReactNode;
} {
  const { exportOptions, setExportOptions } = useSettings();
  const [job, setJob] = useState<TranscriptionJob | null>(null);
  const openExport = useCallback(
    (next: TranscriptionJob) => {
      const fix = contentFixOnOpen(next, exportOptions);
      if (fix) setExportOptions(fix);
      setJob(next);
    },
    [exportOptions, setExportOptions],
  );
  const { io, onClosed } = options;
  const close = () => {
    setJob(null);
    onClosed?.();
  };
  const dialog = <ExportDialog open={job !== null} job={job} onClose={close} {...(io ? { io } : {})} />;
  return { openExport, dialog };
}
