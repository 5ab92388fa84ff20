// The job's name, renamed in place.
import { useLayoutEffect, useRef, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import type { TranscriptionJob, TranscriptionQueue } from "../queue/types";
import { clickCaret } from "./dom";
import { caretRange, type Caret } from "./logic";

export function TranscriptTitle({ job, queue }: { job: TranscriptionJob; queue: TranscriptionQueue }) {
  const t = useMessages();
  const [editing, setEditing] = useState<{ original: string; caret: Caret } | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const busy = useRef(false);
  const disabled = job.status === "queued" || job.status === "running";

  useLayoutEffect(() => {
    const el = input.current;
    if (!editing || !el) return;
    el.focus();
    const [start, end] = caretRange(editing.caret, el.value.length);
    el.setSelectionRange(start, end);
    // Placed once, when the field opens.
  }, [editing?.original]);

  const close = () => setEditing(null);
  const cancel = () => {
    if (!editing) return;
    queue.previewJobName(job.id, editing.original);
    close();
  };
  const commit = async () => {
    if (!editing || busy.current || !input.current) return;
    const name = input.current.value.trim();
    if (name === "") return cancel();
    if (name === editing.original) return close();
    busy.current = true;
    let renamed = false;
    try {
      renamed = await queue.renameJob(job.id, name);
    } catch (e) {
      console.error("failed to rename the transcript:", e);
    } finally {
      busy.current = false;
    }
    if (renamed) close();
    else input.current?.focus();
  };

  if (editing) {
    return (
      <input
        ref={input}
        aria-label={t("transcriptName")}
        defaultValue={job.name}
        onChange={(e) => queue.previewJobName(job.id, e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void commit();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            cancel();
          }
        }}
        onBlur={() => void commit()}
        className="min-w-0 flex-1 rounded-md border border-line bg-surface px-2 py-1 text-base font-semibold outline-none focus:ring-2 focus:ring-accent"
      />
    );
  }
  return (
    <button
      type="button"
      disabled={disabled}
      title={t("transcriptName")}
      onClick={(e) => setEditing({ original: job.name, caret: clickCaret(e.currentTarget, e) })}
      className="min-w-0 truncate rounded-md px-2 py-1 text-start text-base font-semibold hover:bg-hover disabled:hover:bg-transparent"
    >
      {job.name}
    </button>
  );
}
