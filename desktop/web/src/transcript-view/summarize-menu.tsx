// The summarize menu of the transcript's toolbar, and its fine-tune dialog for a
// one-off prompt that is never saved.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import { Dialog } from "../views/dialog";
import { Icon } from "../views/icons";
import { useDismiss } from "../views/use-dismiss";

export interface SummaryPresetChoice {
  id: string;
  label: string;
  prompt: string;
}

// What the fine-tune dialog starts from: the summary task's settings.
export interface SummaryPromptSetup {
  presets: readonly SummaryPresetChoice[];
  preset: string;
  prompt: string;
  isValid(prompt: string): boolean;
}

const CUSTOM = "custom";

export function SummarizeMenu({
  pending,
  failed,
  hasSummary,
  setup,
  onSummarize,
}: {
  pending: boolean;
  failed: boolean;
  hasSummary: boolean;
  setup: () => SummaryPromptSetup;
  onSummarize: (prompt?: string) => void;
}) {
  const t = useMessages();
  const [open, setOpen] = useState(false);
  const [tuning, setTuning] = useState<SummaryPromptSetup | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  const label = pending ? t("aiViewSummarizing") : failed ? t("aiViewTryAgain") : hasSummary ? t("aiViewImproveSummary") : t("aiViewSummarize");

  useDismiss(open, root, close);

  const item = "flex w-full items-center gap-2 rounded-md px-3 py-2 text-start text-sm hover:bg-hover disabled:opacity-40 disabled:hover:bg-transparent";
  return (
    <div ref={root} className="relative" data-summarize-menu="">
      <button type="button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)} className="flex items-center gap-1 rounded-lg px-3 py-1.5 text-sm hover:bg-hover">
        {pending ? (
          <span data-spinner="" className="h-4 w-4 animate-spin rounded-full border-2 border-accent border-t-transparent motion-reduce:animate-none" />
        ) : (
          <Icon name="sparkles" size={16} />
        )}
        {label}
        <Icon name="chevron-down" size={14} />
      </button>
      {open ? (
        <div role="menu" className="absolute end-0 top-full z-30 mt-1 w-64 rounded-lg bg-surface p-1 shadow-lg ring-1 ring-line">
          <button
            type="button"
            role="menuitem"
            disabled={pending}
            onClick={() => {
              setOpen(false);
              onSummarize();
            }}
            className={item}
          >
            <Icon name="sparkles" size={16} />
            {label}
          </button>
          <button
            type="button"
            role="menuitem"
            disabled={pending}
            onClick={() => {
              setOpen(false);
              setTuning(setup());
            }}
            className={item}
          >
            <Icon name="adjustments" size={16} />
            {t("aiViewFineTune")}
          </button>
          {failed ? (
            <p role="alert" className="px-3 py-2 text-sm text-danger">
              {t("aiViewSummaryFailed")}
            </p>
          ) : null}
        </div>
      ) : null}
      {tuning ? (
        <FineTuneDialog
          setup={tuning}
          pending={pending}
          onClose={() => setTuning(null)}
          onSummarize={(prompt) => {
            setTuning(null);
            onSummarize(prompt);
          }}
        />
      ) : null}
    </div>
  );
}

function FineTuneDialog({ setup, pending, onClose, onSummarize }: { setup: SummaryPromptSetup; pending: boolean; onClose: () => void; onSummarize: (prompt: string) => void }) {
  const t = useMessages();
  const id = useId();
  const known = setup.presets.some((p) => p.id === setup.preset);
  const [preset, setPreset] = useState(known ? setup.preset : CUSTOM);
  const [prompt, setPrompt] = useState(setup.prompt);
  const valid = setup.isValid(prompt);
  return (
    <Dialog
      open
      onClose={onClose}
      title={t("aiViewFineTune")}
      size="lg"
      footer={
        <div className="flex justify-end gap-2">
          <button type="button" onClick={onClose} className="rounded-lg px-4 py-2 text-sm hover:bg-hover">
            {t("cancel")}
          </button>
          <button type="button" disabled={!valid || pending} onClick={() => onSummarize(prompt)} className="rounded-lg bg-accent px-4 py-2 text-sm text-page disabled:opacity-40">
            {pending ? t("aiViewSummarizing") : t("aiViewSummarize")}
          </button>
        </div>
      }
    >
      <div className="flex flex-col gap-3">
        <label className="flex flex-col gap-1 text-sm" htmlFor={`${id}-preset`}>
          <span className="font-medium">{t("aiPresets")}</span>
          <select
            id={`${id}-preset`}
            value={preset}
            onChange={(e) => {
              const chosen = setup.presets.find((p) => p.id === e.target.value);
              if (!chosen) return;
              setPreset(chosen.id);
              setPrompt(chosen.prompt);
            }}
            className="rounded-lg border border-line bg-surface px-2 py-1"
          >
            {setup.presets.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label}
              </option>
            ))}
            {preset === CUSTOM ? (
              <option value={CUSTOM} disabled>
                {t("presetCustom")}
              </option>
            ) : null}
          </select>
        </label>
        <label className="flex flex-col gap-1 text-sm" htmlFor={`${id}-prompt`}>
          <span className="font-medium">{t("llmPrompt")}</span>
          <textarea
            id={`${id}-prompt`}
            rows={8}
            value={prompt}
            onChange={(e) => {
              setPrompt(e.target.value);
              setPreset(CUSTOM);
            }}
            className="rounded-lg border border-line bg-surface p-2 font-mono text-sm"
          />
        </label>
        {valid ? null : (
          <p role="alert" className="text-sm text-danger">
            {t("promptMustContainPlaceholder", { placeholder: "{transcript}" })}
          </p>
        )}
      </div>
    </Dialog>
  );
}
