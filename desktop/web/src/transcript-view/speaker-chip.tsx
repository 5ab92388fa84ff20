// A row's speaker: its label, and in an editable job the dialog that renames the
// speaker or moves the row to another one.
import { useState } from "react";
import { useMessages } from "../i18n/use-messages";
import type { TranscriptionJob, TranscriptionQueue } from "../queue/types";
import { rowSegments, speakerLabel, type TranscriptRow } from "../transcript/model";
import { Dialog } from "../views/dialog";
import { Icon } from "../views/icons";
import { assignSpeaker, newSpeakerIndex } from "./logic";

const NAME_LIMIT = 64;

export function SpeakerChip({
  row,
  job,
  queue,
  editable,
  speakers,
}: {
  row: TranscriptRow;
  job: TranscriptionJob;
  queue: TranscriptionQueue;
  editable: boolean;
  speakers: readonly number[];
}) {
  const t = useMessages();
  const [open, setOpen] = useState(false);
  const prefix = t("speakerPrefix");
  const speaker = row.speaker;
  if (speakers.length === 0 || (speaker === undefined && !editable)) return null;
  const label = speaker === undefined ? "" : speakerLabel(speaker, prefix, job.speakerNames);
  if (!editable) return <span className="shrink-0 text-sm font-medium text-accent">{label}</span>;
  const title = speaker === undefined ? t("assignSpeaker") : t("renameSpeaker");
  return (
    <>
      <button
        type="button"
        title={title}
        aria-label={speaker === undefined ? title : `${label} · ${title}`}
        data-speaker-chip=""
        onClick={() => setOpen(true)}
        className={
          speaker === undefined
            ? "flex shrink-0 items-center gap-1 self-start rounded border border-dashed border-line px-1.5 text-sm text-muted opacity-0 group-hover:opacity-100 focus:opacity-100"
            : "shrink-0 self-start rounded px-1 text-sm font-medium text-accent hover:bg-hover"
        }
      >
        {speaker === undefined ? (
          <>
            <Icon name="plus" size={12} />
            {prefix}
          </>
        ) : (
          label
        )}
      </button>
      {open ? <SpeakerDialog row={row} job={job} queue={queue} speakers={speakers} title={title} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

function SpeakerDialog({
  row,
  job,
  queue,
  speakers,
  title,
  onClose,
}: {
  row: TranscriptRow;
  job: TranscriptionJob;
  queue: TranscriptionQueue;
  speakers: readonly number[];
  title: string;
  onClose: () => void;
}) {
  const t = useMessages();
  const prefix = t("speakerPrefix");
  const speaker = row.speaker;
  const fresh = newSpeakerIndex(speakers);
  const [name, setName] = useState(() => (speaker === undefined ? "" : (job.speakerNames?.[speaker] ?? "")));
  const [chosen, setChosen] = useState<number>(speaker ?? speakers[0] ?? fresh);
  const save = () => {
    if (speaker !== undefined) queue.setSpeakerName(job.id, speaker, name);
    if (chosen !== speaker) {
      const next = assignSpeaker(job.segments, rowSegments(row), chosen);
      if (next !== job.segments) queue.setSegments(job.id, [...next]);
    }
    onClose();
  };
  const choices = [...speakers.map((s) => ({ value: s, label: speakerLabel(s, prefix, job.speakerNames) })), { value: fresh, label: t("newSpeaker") }];
  return (
    <Dialog
      open
      onClose={onClose}
      title={title}
      size="sm"
      footer={
        <>
          <button type="button" onClick={onClose} className="rounded-lg px-3 py-1.5 text-sm hover:bg-hover">
            {t("cancel")}
          </button>
          <button type="button" onClick={save} className="rounded-lg bg-accent px-3 py-1.5 text-sm text-page">
            {t("save")}
          </button>
        </>
      }
    >
      <form
        className="flex flex-col gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        {speaker !== undefined ? (
          <label className="flex flex-col gap-1 text-sm">
            <span>{t("renameSpeaker")}</span>
            <input
              data-autofocus=""
              value={name}
              maxLength={NAME_LIMIT}
              placeholder={speakerLabel(speaker, prefix)}
              onChange={(e) => setName(e.target.value)}
              className="rounded-lg border border-line bg-surface px-2 py-1"
            />
          </label>
        ) : null}
        <fieldset className="flex flex-col gap-1 text-sm">
          <legend className="mb-1">{t("speakerOfThisLine")}</legend>
          {choices.map((c) => (
            <label key={c.value} className="flex items-center gap-2">
              <input type="radio" name="speaker" checked={chosen === c.value} onChange={() => setChosen(c.value)} />
              <span>{c.label}</span>
            </label>
          ))}
        </fieldset>
      </form>
    </Dialog>
  );
}
