// The steps of a job that has no output yet, with a hint when it takes a while.
import { useEffect, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import type { MessageKey } from "../i18n/messages";
import { Icon } from "../views/icons";
import { settledLabel } from "./logic";

const HINT_AFTER_MS = 6000;
const STEPS: { id: string; label: MessageKey }[] = [
  { id: "preparing", label: "stagePreparingAudio" },
  { id: "speakers", label: "stageRecognizingSpeakers" },
  { id: "transcribing", label: "stageStartingTranscription" },
];

// `still`: the current step's marker holds still, for a batch whose banner and file list
// already show the run moving; a turning one repaints the window for as long as the
// job shows no progress, which for short files is all of it.
export function StageProgress({ stage, withSpeakers, still = false }: { stage: string | undefined; withSpeakers: boolean; still?: boolean }) {
  const t = useMessages();
  const [hint, setHint] = useState(false);
  const [sawSpeakers, setSawSpeakers] = useState(false);
  // The pane remounts this per job, so the timer counts time on one job only.
  useEffect(() => {
    const timer = setTimeout(() => setHint(true), HINT_AFTER_MS);
    return () => clearTimeout(timer);
  }, []);
  const current = stage === "speakers" || stage === "transcribing" ? stage : "preparing";
  useEffect(() => {
    if (current === "speakers") setSawSpeakers(true);
  }, [current]);
  const steps = STEPS.filter((s) => s.id !== "speakers" || withSpeakers || sawSpeakers || current === "speakers");
  const at = steps.findIndex((s) => s.id === current);
  return (
    <div className="flex flex-col gap-3 p-4" data-stage-progress="">
      <ol className="flex flex-col gap-2 text-sm">
        {steps.map((s, i) => {
          const state = i < at ? "done" : i === at ? "current" : "pending";
          return (
            <li key={s.id} data-step={s.id} data-state={state} className={`flex items-center gap-2 ${state === "pending" ? "text-muted" : ""}`}>
              <span className="flex w-4 justify-center" aria-hidden="true">
                {state === "done" ? (
                  <Icon name="check" size={16} />
                ) : state === "current" ? (
                  <span data-marker="" className={`h-3.5 w-3.5 rounded-full border-2 border-accent ${still ? "" : "animate-spin border-t-transparent motion-reduce:animate-none"}`} />
                ) : (
                  <span className="h-1.5 w-1.5 rounded-full bg-line" />
                )}
              </span>
              <span>{state === "current" ? t(s.label) : settledLabel(t(s.label))}</span>
            </li>
          );
        })}
      </ol>
      <div className="flex flex-col gap-2" aria-hidden="true">
        {["w-11/12", "w-9/12", "w-10/12"].map((w) => (
          <div key={w} className={`h-3 rounded bg-hover ${w}`} />
        ))}
      </div>
      {hint ? <p className="text-sm text-muted">{t("stageLongRecordingHint")}</p> : null}
    </div>
  );
}
