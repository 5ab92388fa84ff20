// A short text shown 300 ms after the pointer enters or the element takes focus;
// gone at once on leaving, blur, a click or Escape.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";

const DELAY_MS = 300;

// `align`: which edge of the element the tooltip lines up with; near a window edge
// "start" or "end" keeps it inside.
const ALIGN = { center: "start-1/2 -translate-x-1/2 rtl:translate-x-1/2", start: "start-0", end: "end-0" } as const;

export function Tooltip({
  title,
  placement = "top",
  align = "center",
  children,
}: {
  title: string;
  placement?: "top" | "bottom";
  align?: keyof typeof ALIGN;
  children: ReactNode;
}) {
  const [shown, setShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const id = useId();
  const cancel = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const show = () => {
    cancel();
    if (title) timer.current = setTimeout(() => setShown(true), DELAY_MS);
  };
  const hide = () => {
    cancel();
    setShown(false);
  };
  useEffect(() => cancel, []);
  return (
    <span
      className="relative inline-flex"
      onPointerEnter={show}
      onPointerLeave={hide}
      onFocus={show}
      onBlur={hide}
      onClick={hide}
      onKeyDown={(e) => {
        if (e.key === "Escape") hide();
      }}
      aria-describedby={shown ? id : undefined}
    >
      {children}
      {shown && title ? (
        <span
          id={id}
          role="tooltip"
          className={`pointer-events-none absolute z-50 whitespace-nowrap rounded bg-ink px-2 py-1 text-xs text-page ${ALIGN[align]} ${placement === "top" ? "bottom-full mb-1" : "top-full mt-1"}`}
        >
          {title}
        </span>
      ) : null}
    </span>
  );
}
