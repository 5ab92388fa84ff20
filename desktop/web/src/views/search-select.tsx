// A searchable list: the field shows the trigger label while closed and the query
// while open; the keys move through the items without closing a surrounding dialog.
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { useMessages } from "../i18n/use-messages";

export interface SearchItem {
  code: string;
  label: string;
  keywords?: string[];
  emphasis?: boolean;
}
export interface SearchGroup {
  label?: string | null;
  items: SearchItem[];
}

export interface SearchSelectProps {
  value: string | null;
  onSelect: (code: string) => void;
  groups: SearchGroup[];
  query: string;
  onQueryChange: (query: string) => void;
  triggerLabel: string;
  ariaLabel?: string;
  emptyLabel?: string;
}

export function SearchSelect({ value, onSelect, groups, query, onQueryChange, triggerLabel, ariaLabel, emptyLabel }: SearchSelectProps) {
  const t = useMessages();
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const listId = useId();
  const items = groups.flatMap((g) => g.items);

  const openList = () => {
    if (!open) {
      setOpen(true);
      setActive(0);
    }
  };
  const close = () => {
    setOpen(false);
    if (query) onQueryChange("");
  };
  const choose = (item: SearchItem | undefined) => {
    if (!item) return;
    onSelect(item.code);
    close();
  };

  useEffect(() => setActive(0), [query]);
  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent | MouseEvent) => {
      if (root.current && e.target instanceof Node && !root.current.contains(e.target)) close();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  });
  useEffect(() => {
    if (!open) return;
    root.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active, open]);

  const onKey = (e: KeyboardEvent) => {
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        if (!open) openList();
        else setActive((a) => Math.min(a + 1, Math.max(items.length - 1, 0)));
        break;
      case "ArrowUp":
        e.preventDefault();
        setActive((a) => Math.max(a - 1, 0));
        break;
      case "Enter":
        e.preventDefault();
        if (!open) openList();
        else choose(items[active] ?? items[0]);
        break;
      case "Escape":
        if (open) {
          // Taken here, so the dialog around the list stays open.
          e.preventDefault();
          e.stopPropagation();
          close();
        }
        break;
      case "Tab":
        if (open) close();
        break;
    }
  };

  let index = -1;
  return (
    <div ref={root} className="relative">
      <input
        role="combobox"
        aria-label={ariaLabel}
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={open && items.length ? `${listId}-${active}` : undefined}
        className="w-full rounded-lg border border-line bg-surface px-3 py-2"
        value={open ? query : triggerLabel}
        onFocus={openList}
        onMouseDown={openList}
        onChange={(e) => {
          openList();
          onQueryChange(e.target.value);
        }}
        onKeyDown={onKey}
      />
      {open ? (
        <div id={listId} role="listbox" className="absolute z-50 mt-1 max-h-64 w-full overflow-auto rounded-lg bg-surface p-1 shadow-lg ring-1 ring-line">
          {items.length === 0 ? (
            <div className="px-3 py-2 text-sm text-muted">{emptyLabel ?? t("ui_noMatches")}</div>
          ) : (
            groups.map((g, gi) =>
              g.items.length === 0 ? null : (
                <div key={gi} role="group" aria-label={g.label ?? undefined}>
                  {g.label ? <div className="px-3 pt-2 pb-1 text-xs uppercase text-muted">{g.label}</div> : null}
                  {g.items.map((item) => {
                    index += 1;
                    const i = index;
                    return (
                      <div
                        key={item.code}
                        id={`${listId}-${i}`}
                        data-index={i}
                        role="option"
                        aria-selected={item.code === value}
                        data-active={i === active}
                        onMouseDown={(e) => e.preventDefault()}
                        onClick={() => choose(item)}
                        onMouseEnter={() => setActive(i)}
                        className={`cursor-pointer rounded px-3 py-1.5 data-[active=true]:bg-hover aria-selected:text-accent ${item.emphasis ? "font-medium" : ""}`}
                      >
                        {item.label}
                      </div>
                    );
                  })}
                </div>
              ),
            )
          )}
        </div>
      ) : null}
    </div>
  );
}
