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

export function StageProgress({ stage, withSpeakers }: { stage: string | undefined; withSpeakers: boolean }) {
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
                {state === "done" ? <Icon name="check" size={16} /> : state === "current" ? <span className="h-3.5 w-3.5 animate-spin rounded-full motion-reduce:animate-none border-2 border-accent border-t-transparent" /> : <span className="h-1.5 w-1.5 rounded-full bg-line" />}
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
