// One saved project in the recents list: open it, or act on it from its menu.
import { useEffect, useRef, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import type { ProjectEntry } from "../projects/store";
import { catalogueLocale } from "../i18n/catalogue";
import { relativeTime } from "./relative-time";

export interface EntryActions {
  open(entry: ProjectEntry): void;
  // The media a re-transcription would use, or null when none is left on disk.
  findMedia(entry: ProjectEntry): Promise<string | null>;
  retranscribe(entry: ProjectEntry, media: string): void;
  rename(entry: ProjectEntry, name: string): Promise<void>;
  reveal(entry: ProjectEntry): void;
  remove(entry: ProjectEntry): void;
}

const MENU_HEIGHT = 150;

function DotsIcon() {
  return (
    <svg viewBox="0 0 24 24" width={16} height={16} fill="currentColor" aria-hidden="true" className="shrink-0">
      <circle cx="5" cy="12" r="1.6" />
      <circle cx="12" cy="12" r="1.6" />
      <circle cx="19" cy="12" r="1.6" />
    </svg>
  );
}

function RenameField({ initial, onDone }: { initial: string; onDone: (name: string | null) => void }) {
  const t = useMessages();
  const [value, setValue] = useState(initial);
  const done = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  // Enter and leaving the field both commit; whichever comes first wins.
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(name);
  };
  return (
    <input
      ref={input}
      aria-label={t("transcriptName")}
      value={value}
      onChange={(e) => setValue(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(value);
        else if (e.key === "Escape") {
          e.stopPropagation();
          finish(null);
        }
      }}
      onBlur={() => finish(value)}
      className="w-full rounded-md border border-accent bg-surface px-2 py-1 text-sm outline-none"
    />
  );
}

export function RecentEntry({
  entry,
  label,
  selected,
  locked,
  actions,
}: {
  entry: ProjectEntry;
  // The name shown: the open job's current name when this is the selected project.
  label: string;
  selected: boolean;
  // While the queue runs, projects cannot be opened or re-transcribed.
  locked: boolean;
  actions: EntryActions;
}) {
  const t = useMessages();
  const [menu, setMenu] = useState<{ media: string | null; above: boolean } | null>(null);
  const [renaming, setRenaming] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menu) return;
    const onDown = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) setMenu(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setMenu(null);
    };
    document.addEventListener("pointerdown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [menu]);

  const openMenu = async () => {
    if (menu) {
      setMenu(null);
      return;
    }
    // Near the bottom of the list the menu opens upwards, so the list does not clip it.
    const row = root.current?.getBoundingClientRect();
    const list = root.current?.closest("[data-testid=recents-list]")?.getBoundingClientRect();
    const above = !!row && !!list && row.bottom + MENU_HEIGHT > list.bottom && row.top - MENU_HEIGHT >= list.top;
    setMenu({ media: null, above });
    const media = await actions.findMedia(entry);
    setMenu((m) => (m ? { ...m, media } : m));
  };
  const item = "flex w-full items-center px-3 py-1.5 text-start text-sm hover:bg-hover disabled:opacity-50 disabled:hover:bg-transparent";
  const time = relativeTime(entry.createdAt, new Date(), catalogueLocale());

  return (
    <div ref={root} data-path={entry.path} className={`group relative flex h-[52px] items-center gap-1 rounded-lg px-1 ${selected ? "bg-hover" : ""}`}>
      {renaming ? (
        <RenameField
          initial={entry.name}
          onDone={(name) => {
            setRenaming(false);
            if (name !== null) void actions.rename(entry, name);
          }}
        />
      ) : (
        <button
          type="button"
          disabled={locked}
          aria-current={selected ? "true" : undefined}
          onClick={() => actions.open(entry)}
          className="flex min-w-0 flex-1 flex-col items-start rounded-md px-2 py-1 text-start hover:bg-hover disabled:cursor-default disabled:hover:bg-transparent"
        >
          <span className="w-full truncate text-sm" dir="auto">{label}</span>
          {time ? <span className="text-xs text-muted">{time}</span> : null}
        </button>
      )}
      {renaming ? null : (
        <button
          type="button"
          aria-label={t("transcriptActions")}
          aria-haspopup="menu"
          aria-expanded={menu !== null}
          onClick={() => void openMenu()}
          className="rounded-md p-1.5 text-muted opacity-0 hover:bg-hover hover:text-ink focus:opacity-100 group-hover:opacity-100 aria-expanded:opacity-100"
        >
          <DotsIcon />
        </button>
      )}
      {menu ? (
        <div role="menu" className={`absolute end-1 z-20 ${menu.above ? "bottom-11" : "top-11"} min-w-40 overflow-hidden rounded-lg border border-line bg-surface py-1 shadow-lg`}>
          <button
            type="button"
            role="menuitem"
            className={item}
            disabled={locked || menu.media === null}
            onClick={() => {
              setMenu(null);
              if (menu.media) actions.retranscribe(entry, menu.media);
            }}
          >
            {t("reDaverizezi")}
          </button>
          <button
            type="button"
            role="menuitem"
            className={item}
            onClick={() => {
              setMenu(null);
              setRenaming(true);
            }}
          >
            {t("rename")}
          </button>
          <button
            type="button"
            role="menuitem"
            className={item}
            onClick={() => {
              setMenu(null);
              actions.reveal(entry);
            }}
          >
            {t("showInFolder")}
          </button>
          <button
            type="button"
            role="menuitem"
            className={`${item} text-danger`}
            onClick={() => {
              setMenu(null);
              actions.remove(entry);
            }}
          >
            {t("delete")}
          </button>
        </div>
      ) : null}
    </div>
  );
}
