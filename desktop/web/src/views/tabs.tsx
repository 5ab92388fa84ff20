// A tab list: only the selected tab is in the tab order; the arrow keys move to
// the next or previous enabled tab (reversed right to left), Home and End to the ends.
import { useRef, type KeyboardEvent } from "react";

export interface TabItem<T extends string> {
  id: T;
  label: string;
  disabled?: boolean;
}

function rightToLeft(el: HTMLElement): boolean {
  return getComputedStyle(el).direction === "rtl" || el.closest("[dir]")?.getAttribute("dir") === "rtl";
}

export function Tabs<T extends string>({ tabs, selected, onSelect, ariaLabel }: { tabs: TabItem<T>[]; selected: T; onSelect: (id: T) => void; ariaLabel?: string }) {
  const list = useRef<HTMLDivElement>(null);
  const enabled = tabs.filter((t) => !t.disabled);
  const move = (to: TabItem<T> | undefined) => {
    if (!to) return;
    onSelect(to.id);
    list.current?.querySelector<HTMLElement>(`[data-tab="${CSS.escape(to.id)}"]`)?.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    const at = enabled.findIndex((t) => t.id === selected);
    const n = enabled.length;
    if (n === 0) return;
    const rtl = list.current ? rightToLeft(list.current) : false;
    let step = 0;
    if (e.key === "ArrowRight") step = rtl ? -1 : 1;
    else if (e.key === "ArrowLeft") step = rtl ? 1 : -1;
    if (step !== 0) move(enabled[(((at < 0 ? 0 : at) + step) % n + n) % n]);
    else if (e.key === "Home") move(enabled[0]);
    else if (e.key === "End") move(enabled[n - 1]);
    else return;
    e.preventDefault();
  };
  return (
    <div ref={list} role="tablist" aria-label={ariaLabel} onKeyDown={onKey} className="flex gap-1">
      {tabs.map((t) => (
        <button
          key={t.id}
          type="button"
          role="tab"
          data-tab={t.id}
          aria-selected={t.id === selected}
          disabled={t.disabled}
          tabIndex={t.id === selected ? 0 : -1}
          onClick={() => onSelect(t.id)}
          className="rounded-lg px-3 py-1.5 text-sm aria-selected:bg-surface aria-selected:font-medium disabled:opacity-40"
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}
