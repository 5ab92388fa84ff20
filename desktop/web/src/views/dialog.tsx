import { useEffect, useId, type ReactNode } from "react";
import { useMessages } from "../i18n/use-messages";
import { CheckIcon } from "./icons";

// A small modal panel; Escape or the backdrop closes it.
export function Dialog({ title, onClose, children, wide = false }: { title: string; onClose: () => void; children: ReactNode; wide?: boolean }) {
  const t = useMessages();
  const titleId = useId();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/30" onClick={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={`${wide ? "max-h-[90vh] w-[34rem] max-w-[95vw] overflow-auto" : "w-80"} rounded-xl bg-surface p-4 text-start shadow-xl ring-1 ring-line`}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="mb-3 flex items-center justify-between">
          <h2 id={titleId} className="text-base font-semibold">{title}</h2>
          <button type="button" className="rounded px-2 text-sm text-muted hover:bg-hover" onClick={onClose}>
            {t("ui_close")}
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

export function ChoiceList<T extends string>({
  choices,
  current,
  onChoose,
}: {
  choices: { value: T; label: string; lang?: string }[];
  current: T;
  onChoose: (value: T) => void;
}) {
  return (
    <ul className="flex flex-col gap-1">
      {choices.map((c) => (
        <li key={c.value}>
          <button
            type="button"
            lang={c.lang}
            aria-pressed={c.value === current}
            className="flex w-full items-center justify-between rounded-lg px-3 py-2 text-start hover:bg-hover"
            onClick={() => onChoose(c.value)}
          >
            <span>{c.label}</span>
            {c.value === current ? <span className="text-accent"><CheckIcon /></span> : null}
          </button>
        </li>
      ))}
    </ul>
  );
}
