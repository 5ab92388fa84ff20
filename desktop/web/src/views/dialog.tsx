// Dialogs: each in its own layer above the page. Escape closes only the top one,
// focus moves in on opening and back on closing, and Tab stays inside.
import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useMessages } from "../i18n/use-messages";
import { CheckIcon, Icon } from "./icons";

// Open dialogs in opening order; the last is the top layer.
const layers: object[] = [];

function setBodyClass(): void {
  document.body.classList.toggle("modal-open", layers.length > 0);
}

export function openDialogCount(): number {
  return layers.length;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.hasAttribute("disabled") && !el.closest("[hidden]") && el.getAttribute("aria-hidden") !== "true",
  );
}

export type DialogSize = "sm" | "md" | "lg" | "xl" | "full";
const WIDTHS: Record<DialogSize, string> = {
  sm: "w-80",
  md: "w-[28rem]",
  lg: "w-[40rem]",
  xl: "w-[56rem]",
  full: "h-[calc(100vh-2rem)] w-[calc(100vw-2rem)]",
};

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title?: string;
  footer?: ReactNode;
  size?: DialogSize;
  closeable?: boolean;
  backdrop?: boolean;
  ariaLabel?: string;
  role?: "dialog" | "alertdialog";
  children?: ReactNode;
}

export function Dialog(props: DialogProps) {
  return props.open ? <DialogLayer {...props} /> : null;
}

function DialogLayer({ onClose, title, footer, size = "md", closeable = true, backdrop = true, ariaLabel, role = "dialog", children }: DialogProps) {
  const t = useMessages();
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const [layer] = useState(() => ({}));
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    layers.push(layer);
    setBodyClass();
    const root = panel.current;
    if (root) {
      const target = root.querySelector<HTMLElement>("[data-autofocus]") ?? focusableIn(root)[0] ?? root;
      target.focus();
    }
    return () => {
      const at = layers.indexOf(layer);
      if (at >= 0) layers.splice(at, 1);
      setBodyClass();
      if (before && document.contains(before)) before.focus();
    };
  }, [layer]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || layers[layers.length - 1] !== layer) return;
      e.preventDefault();
      if (closeable) closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [closeable, layer]);

  const onTab = (e: React.KeyboardEvent) => {
    if (e.key !== "Tab" || !panel.current) return;
    const items = focusableIn(panel.current);
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const active = document.activeElement;
    if (e.shiftKey && (active === first || !panel.current.contains(active))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !panel.current.contains(active))) {
      e.preventDefault();
      first.focus();
    }
  };

  const closeButton = closeable ? (
    <button type="button" aria-label={t("ui_close")} title={t("ui_close")} className="rounded p-1 text-muted hover:bg-hover" onClick={() => onClose()}>
      <Icon name="x" size={18} />
    </button>
  ) : null;

  return createPortal(
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/30"
      data-dialog-backdrop=""
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && backdrop && closeable) onClose();
      }}
    >
      <div
        ref={panel}
        role={role}
        aria-modal="true"
        aria-labelledby={title ? titleId : undefined}
        aria-label={title ? undefined : ariaLabel}
        tabIndex={-1}
        onKeyDown={onTab}
        className={`relative flex max-h-[calc(100vh-2rem)] max-w-[calc(100vw-2rem)] flex-col rounded-xl bg-surface text-start shadow-xl ring-1 ring-line outline-none ${WIDTHS[size]}`}
      >
        {title ? (
          <div className="flex items-center justify-between gap-2 border-b border-line px-4 py-3">
            <h2 id={titleId} className="text-base font-semibold">{title}</h2>
            {closeButton}
          </div>
        ) : closeButton ? (
          <div className="absolute end-2 top-2">{closeButton}</div>
        ) : null}
        <div className="min-h-0 flex-1 overflow-auto p-4">{children}</div>
        {footer ? <div className="flex justify-end gap-2 border-t border-line px-4 py-3">{footer}</div> : null}
      </div>
    </div>,
    document.body,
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
