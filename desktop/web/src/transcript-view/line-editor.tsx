// The text box that stands in for a sentence while it is corrected.
import { useLayoutEffect, useRef, type KeyboardEvent } from "react";
import { useMessages } from "../i18n/use-messages";
import { caretRange, type Caret } from "./logic";

export type Move = "next" | "previous" | null;

function grow(el: HTMLTextAreaElement): void {
  el.style.height = "auto";
  el.style.height = `${el.scrollHeight}px`;
}

export function LineEditor({
  text,
  caret,
  onCommit,
  onCancel,
}: {
  text: string;
  caret: Caret;
  onCommit: (text: string, move: Move) => void;
  onCancel: () => void;
}) {
  const t = useMessages();
  const box = useRef<HTMLTextAreaElement>(null);
  // Leaving the field after a key already finished must not commit a second time.
  const done = useRef(false);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.focus();
    const [start, end] = caretRange(caret, el.value.length);
    el.setSelectionRange(start, end);
    grow(el);
    // Only the caret asked for on opening counts.
  }, []);

  const finish = (move: Move) => {
    if (done.current || !box.current) return;
    done.current = true;
    onCommit(box.current.value, move);
  };
  const cancel = () => {
    if (done.current) return;
    done.current = true;
    onCancel();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const el = e.currentTarget;
    const atStart = el.selectionStart === 0 && el.selectionEnd === 0;
    const atEnd = el.selectionStart === el.value.length && el.selectionEnd === el.value.length;
    let move: Move | "cancel" | undefined;
    if (e.key === "Escape") move = "cancel";
    else if (e.key === "Enter" && !e.shiftKey) move = "next";
    else if (e.key === "Tab") move = e.shiftKey ? "previous" : "next";
    else if (e.key === "ArrowUp" && atStart) move = "previous";
    else if (e.key === "ArrowDown" && atEnd) move = "next";
    if (move === undefined) return;
    e.preventDefault();
    e.stopPropagation();
    if (move === "cancel") cancel();
    else finish(move);
  };

  return (
    <textarea
      ref={box}
      rows={1}
      aria-label={t("editLine")}
      defaultValue={text}
      onInput={(e) => grow(e.currentTarget)}
      onKeyDown={onKeyDown}
      onBlur={() => finish(null)}
      className="block w-full resize-none overflow-hidden rounded-md bg-surface px-1 text-inherit outline-none ring-2 ring-accent"
    />
  );
}
