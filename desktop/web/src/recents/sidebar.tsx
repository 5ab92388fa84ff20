// The main window's sidebar: a new-transcription button, the queue's jobs that
// are still in progress, and the saved projects, newest first.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useMessages } from "../i18n/use-messages";
import { projectStore, TRANSCRIPTS_CHANGED, type ProjectEntry, type ProjectStore } from "../projects/store";
import { stageLabelKey } from "../queue/run";
import type { TranscriptionJob, TranscriptionQueue } from "../queue/types";
import { SessionContext } from "../session/context";
import { configBridge, type ConfigBridge } from "../settings/bridge";
import { SwitchRow } from "../settings/dialog/controls";
import { TranscriptionLanguagePicker } from "../settings/dialog/sections/transcription";
import type { SettingKey } from "../settings/keys";
import { fileName } from "../models/files";
import { setDiarization, setStableTimestamps, type SettingsAccess } from "../models/downloads";
import { useProgressNotice } from "../views/notices";
import { useSetting } from "../settings/use-setting";
import { useSettings } from "../settings/provider";
import logoDark from "../assets/logo-dark.svg";
import logoLight from "../assets/logo-light.svg";
import { invoke } from "../shell";
import { shellFs, type FileSystem } from "../shell/files";
import { dialog } from "../shell/plugins";
import { Dialog } from "../views/dialog";
import { Icon } from "../views/icons";
import { openSettings, TOGGLE_SIDEBAR } from "../views/frame-actions";
import { RecentEntry, type EntryActions } from "./entry";
import { clampWidth, COLLAPSE_EDGE, DEFAULT_WIDTH, MAX_WIDTH, MIN_WIDTH, readWidth, storeWidth } from "./width";

// Above this many projects the list gets a search field.
const SEARCH_FROM = 9;
const ROW_HEIGHT = 52;

export interface RecentsSidebarProps {
  expanded: boolean;
  // The frame's update button, shown at the bottom.
  updateButton?: ReactNode;
  store?: ProjectStore;
  fs?: FileSystem;
  bridge?: ConfigBridge;
}

function parentOf(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return at > 0 ? path.slice(0, at) : path;
}

// The projects of the folder in use, read again whenever a project changes.
function useProjects(store: ProjectStore, projectsPath: string | null) {
  const [projects, setProjects] = useState<ProjectEntry[]>([]);
  const generation = useRef(0);
  // Changes during a read are gathered into one more read after it: a batch of short
  // jobs would otherwise start a read of the whole folder per finished job, all at once.
  const reload = useMemo(() => {
    let busy: Promise<void> | null = null;
    let again = false;
    return (): Promise<void> => {
      if (busy) {
        again = true;
        return busy;
      }
      const run = async () => {
        try {
          do {
            again = false;
            const mine = ++generation.current;
            const list = await store.listProjects(projectsPath);
            // A later reload (a newer folder) wins over a slower earlier one.
            if (mine === generation.current) setProjects(list);
          } while (again);
        } finally {
          busy = null;
        }
      };
      busy = run();
      return busy;
    };
  }, [store, projectsPath]);
  useEffect(() => {
    void reload();
    const on = () => void reload();
    window.addEventListener(TRANSCRIPTS_CHANGED, on);
    return () => window.removeEventListener(TRANSCRIPTS_CHANGED, on);
  }, [reload]);
  return { projects, reload };
}

// Width follows the pointer on the separator; far enough to the start edge it
// folds the sidebar instead.
function useResize() {
  const [width, setWidth] = useState(readWidth);
  const drag = useRef<{ startX: number; startWidth: number; sign: number; width: number } | null>(null);

  const end = (collapse: boolean) => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    document.body.style.cursor = "";
    document.body.style.userSelect = "";
    if (collapse) window.dispatchEvent(new Event(TOGGLE_SIDEBAR));
    else storeWidth(d.width);
  };

  const onPointerDown = (e: React.PointerEvent<HTMLElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const rtl = getComputedStyle(e.currentTarget).direction === "rtl";
    drag.current = { startX: e.clientX, startWidth: width, sign: rtl ? -1 : 1, width };
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      // Without capture the drag still follows moves over the separator.
    }
    document.body.style.cursor = "col-resize";
    document.body.style.userSelect = "none";
  };
  const onPointerMove = (e: React.PointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d) return;
    const fromStartEdge = d.sign > 0 ? e.clientX : window.innerWidth - e.clientX;
    if (fromStartEdge < COLLAPSE_EDGE) {
      end(true);
      return;
    }
    d.width = clampWidth(d.startWidth + d.sign * (e.clientX - d.startX));
    setWidth(d.width);
  };
  const onPointerUp = () => end(false);
  const onDoubleClick = () => {
    setWidth(DEFAULT_WIDTH);
    storeWidth(DEFAULT_WIDTH);
  };
  useEffect(() => () => end(false), []);
  return { width, handlers: { onPointerDown, onPointerMove, onPointerUp, onPointerCancel: onPointerUp, onDoubleClick } };
}

function jobStatus(job: TranscriptionJob, t: ReturnType<typeof useMessages>): string {
  switch (job.status) {
    case "running":
      if (job.progress <= 0 && job.segments.length === 0) return t(stageLabelKey(job.stage));
      return `${t("transcribing")} ${Math.round(job.progress)}%`;
    case "queued":
      return t("queued");
    case "error":
      return t("error");
    case "cancelled":
      return t("cancel");
    default:
      return "";
  }
}

function Heading({ children }: { children: ReactNode }) {
  return <h3 className="px-3 pb-1 pt-3 text-xs font-semibold uppercase tracking-wide text-muted">{children}</h3>;
}

// Queues the project's media again, with the language, the helper switches and
// the model that a new transcription would use.
function ReDaverizeziDialog({ name, bridge, onCancel, onConfirm }: { name: string; bridge: ConfigBridge; onCancel: () => void; onConfirm: () => void }) {
  const t = useMessages();
  const progress = useProgressNotice();
  const [speakers] = useSetting("transcription.recognizeSpeakers", undefined, bridge);
  const [stable] = useSetting("transcription.stableTimestamps", undefined, bridge);
  const [modelPath] = useSetting("model.path", undefined, bridge);
  const access: SettingsAccess = {
    get: <T,>(key: string, fallback: T) => bridge.get(key as SettingKey, fallback as never) as T,
    set: (key, value) => bridge.set(key as SettingKey, value as never),
  };
  return (
    <Dialog open title={t("reDaverizezi")} onClose={onCancel} size="sm">
      <p className="mb-3 truncate text-sm font-medium">{name}</p>
      <TranscriptionLanguagePicker bridge={bridge} />
      <div className="-mx-3 mt-2">
        <SwitchRow label={t("recognizeSpeakers")} checked={speakers} onChange={(on) => void setDiarization(on, access, progress)} />
        <SwitchRow label={t("stableTimestamps")} checked={stable} onChange={(on) => void setStableTimestamps(on, access, progress)} />
      </div>
      <button
        type="button"
        onClick={() => {
          onCancel();
          openSettings("models");
        }}
        className="mt-2 flex w-full items-center justify-between gap-2 rounded-lg border border-line px-3 py-2 text-start text-sm hover:bg-hover"
      >
        <span className="truncate">{modelPath ? fileName(modelPath) : t("selectModel")}</span>
        <Icon name="cube" size={18} />
      </button>
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" className="rounded-lg px-3 py-1.5 hover:bg-hover" onClick={onCancel}>
          {t("cancel")}
        </button>
        <button type="button" className="rounded-lg bg-accent px-3 py-1.5 text-white" onClick={onConfirm}>
          {t("reDaverizezi")}
        </button>
      </div>
    </Dialog>
  );
}

export function RecentsSidebar({ expanded, updateButton, store = projectStore, fs = shellFs, bridge = configBridge }: RecentsSidebarProps) {
  // Folded away it takes no room at all: nothing is left to hover or tab to.
  if (!expanded) return null;
  return <FullSidebar updateButton={updateButton} store={store} fs={fs} bridge={bridge} />;
}

function FullSidebar({ updateButton, store, fs, bridge }: { updateButton?: ReactNode; store: ProjectStore; fs: FileSystem; bridge: ConfigBridge }) {
  const t = useMessages();
  const { effectiveTheme } = useSettings();
  // The session's provider may be missing: the list still shows and manages projects.
  const session = useContext(SessionContext);
  const queue: TranscriptionQueue | null = session?.queue ?? null;
  const [projectsPathSetting] = useSetting("transcription.projectsPath", undefined, bridge);
  const projectsPath = projectsPathSetting ?? null;
  const { projects, reload } = useProjects(store, projectsPath);
  const { width, handlers } = useResize();
  const [filter, setFilter] = useState("");
  const [again, setAgain] = useState<{ entry: ProjectEntry; media: string } | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  const searchable = projects.length >= SEARCH_FROM;
  const needle = searchable ? filter.trim().toLowerCase() : "";
  const shown = useMemo(() => (needle ? projects.filter((p) => p.name.toLowerCase().includes(needle)) : projects), [projects, needle]);
  const running = queue?.running ?? false;
  const selected = queue?.selectedJob ?? null;
  const inProgress = (queue?.jobs ?? []).filter((j) => !j.savedPath && !j.hydrated);

  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    getItemKey: (i) => shown[i]?.path ?? i,
    initialRect: { width: 0, height: 600 },
  });

  const actions: EntryActions = {
    open: (entry) =>
      void (async () => {
        if (!queue || queue.running) return;
        const record = await store.readProject(entry.path);
        if (!record) return;
        // The folder's name is what the list shows; the job follows it.
        const named = record.name === entry.name ? record : { ...record, name: entry.name };
        const media = await store.projectMediaPath(entry.path, named);
        queue.hydrate(named, entry.path, media, "file");
      })(),
    findMedia: async (entry) => {
      const record = await store.readProject(entry.path);
      if (!record) return null;
      try {
        if (record.sourcePath && (await fs.exists(record.sourcePath))) return record.sourcePath;
      } catch (e) {
        console.warn("failed to look for the transcript's source media:", e);
      }
      return store.projectMediaPath(entry.path, record);
    },
    retranscribe: (entry, media) => setAgain({ entry, media }),
    rename: async (entry, name) => {
      const next = name.trim();
      if (!next || next === entry.name) return;
      if (await store.renameProject(entry.path, next)) await reload();
    },
    reveal: (entry) => {
      invoke("open_path", { path: parentOf(entry.path) }).catch((e: unknown) => console.error("failed to show the transcript's folder:", e));
    },
    remove: (entry) =>
      void (async () => {
        const yes = await dialog
          .ask(t("deleteTranscriptBody", { name: entry.name }), { title: t("deleteTranscript"), kind: "warning" })
          .catch((e: unknown) => {
            console.error("failed to ask before deleting a transcript:", e);
            return false;
          });
        if (!yes) return;
        await store.deleteProject(entry.path, projectsPath);
        await reload();
      })(),
  };

  return (
    <aside aria-label={t("recents")} data-expanded="true" style={{ width }} className="relative flex shrink-0 flex-col border-e border-line bg-sidebar">
      <div className="flex items-center gap-2 px-4 pb-2 pt-3">
        <img src={effectiveTheme === "dark" ? logoDark : logoLight} alt="" data-logo={effectiveTheme} width={24} height={24} />
        <span className="truncate text-sm font-semibold">{t("appTitle")}</span>
      </div>
      <div className="px-2">
        <button
          type="button"
          onClick={() => session?.startNew()}
          className="flex w-full items-center gap-2 rounded-lg border border-line bg-surface px-3 py-2 text-sm hover:bg-hover"
        >
          <Icon name="plus" size={18} />
          <span className="truncate">{t("newTranscription")}</span>
        </button>
      </div>
      {searchable ? (
        <div className="px-2 pt-2">
          <input
            type="search"
            aria-label={t("searchRecents")}
            placeholder={t("searchRecents")}
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
            className="w-full rounded-lg border border-line bg-surface px-3 py-1.5 text-sm outline-none focus:border-accent"
          />
        </div>
      ) : null}
      {inProgress.length > 0 ? (
        <section aria-label={t("inProgress")} className="px-1">
          <Heading>{t("inProgress")}</Heading>
          {inProgress.map((job) => (
            <button
              key={job.id}
              type="button"
              aria-current={queue?.selectedId === job.id ? "true" : undefined}
              onClick={() => queue?.selectJob(job.id)}
              className="flex w-full flex-col items-start rounded-lg px-3 py-1.5 text-start hover:bg-hover aria-[current]:bg-hover"
            >
              <span className="w-full truncate text-sm">{job.name}</span>
              <span className="text-xs text-muted">{jobStatus(job, t)}</span>
            </button>
          ))}
        </section>
      ) : null}
      <Heading>{t("recents")}</Heading>
      <div ref={scroller} data-testid="recents-list" className="min-h-0 flex-1 overflow-y-auto px-1">
        {projects.length === 0 ? (
          <p className="px-3 py-2 text-sm text-muted">{t("noRecentTranscripts")}</p>
        ) : shown.length === 0 ? (
          <p className="px-3 py-2 text-sm text-muted">{t("noMatches")}</p>
        ) : (
          <div role="list" style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
            {virtualizer.getVirtualItems().map((row) => {
              const entry = shown[row.index];
              if (!entry) return null;
              const isSelected = selected?.savedPath === entry.path;
              return (
                <div
                  key={row.key}
                  role="listitem"
                  data-index={row.index}
                  // A row's open menu stays above the rows after it.
                  className="has-[[role=menu]]:z-20"
                  style={{ position: "absolute", top: 0, insetInlineStart: 0, width: "100%", height: ROW_HEIGHT, transform: `translateY(${row.start}px)` }}
                >
                  <RecentEntry entry={entry} label={isSelected && selected ? selected.name : entry.name} selected={isSelected} locked={running || !queue} actions={actions} />
                </div>
              );
            })}
          </div>
        )}
      </div>
      <div className="flex flex-col gap-1 border-t border-line p-2">
        <button type="button" onClick={() => openSettings("")} className="flex w-full items-center gap-2 rounded-lg px-3 py-2 text-sm hover:bg-hover">
          <Icon name="cog" size={18} />
          <span className="truncate">{t("settings")}</span>
        </button>
        {updateButton}
      </div>
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label={t("resizeSidebar")}
        aria-valuenow={width}
        aria-valuemin={MIN_WIDTH}
        aria-valuemax={MAX_WIDTH}
        {...handlers}
        className="absolute inset-y-0 -end-1 z-10 w-2 cursor-col-resize touch-none hover:bg-accent/30"
      />
      {again ? (
        <ReDaverizeziDialog
          name={again.entry.name}
          bridge={bridge}
          onCancel={() => setAgain(null)}
          onConfirm={() => {
            const { entry, media } = again;
            setAgain(null);
            queue?.enqueue([{ name: entry.name, path: media, projectName: entry.name }]);
          }}
        />
      ) : null}
    </aside>
  );
}
