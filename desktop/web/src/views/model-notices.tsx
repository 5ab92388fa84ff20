// The two notices the main window always carries: the backend's model download
// in progress, and the offer to download the default model when none is set.
import { useEffect, useReducer, useRef, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import { hasPageApi, listen, type Events } from "../shell";
import { modelDisplayName } from "../models/catalog";
import { cancelModelDownload, downloadModelFromSources } from "../models/downloads";
import { useSettings } from "../settings/provider";
import { Icon } from "./icons";
import { ProgressBar } from "./progress-bar";
import { toast } from "./toast";

export interface DownloadNoticeState {
  open: boolean;
  filename: string | null;
  downloaded: number;
  total: number;
}

export type DownloadNoticeAction =
  | { type: "started"; payload: Events["download_started"] }
  | { type: "progress"; payload: Events["download_progress"] }
  | { type: "finished" }
  | { type: "cancel" };

export const CLOSED_DOWNLOAD_NOTICE: DownloadNoticeState = { open: false, filename: null, downloaded: 0, total: 0 };

export function downloadNoticeReducer(state: DownloadNoticeState, action: DownloadNoticeAction): DownloadNoticeState {
  switch (action.type) {
    case "started":
      return { open: true, filename: action.payload.filename || null, downloaded: 0, total: action.payload.total > 0 ? action.payload.total : 0 };
    case "progress": {
      const [downloaded, total] = action.payload;
      return { ...state, open: true, downloaded, total: total !== 0 ? total : state.total };
    }
    case "finished":
    case "cancel":
      return CLOSED_DOWNLOAD_NOTICE;
  }
}

// The bar's percentage, or null while the total is unknown.
export function downloadPercent(state: DownloadNoticeState): number | null {
  return state.total > 0 ? Math.min(100, Math.round((state.downloaded / state.total) * 100)) : null;
}

export function BackendDownloadNotice() {
  const t = useMessages();
  const [state, dispatch] = useReducer(downloadNoticeReducer, CLOSED_DOWNLOAD_NOTICE);
  useEffect(() => {
    if (!hasPageApi()) return;
    const stops: (() => void)[] = [];
    let live = true;
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => (live ? stops.push(off) : off()),
        (e: unknown) => console.error("failed to follow model downloads:", e),
      );
    keep(listen("download_started", (payload) => dispatch({ type: "started", payload })));
    keep(listen("download_progress", (payload) => dispatch({ type: "progress", payload })));
    keep(listen("download_finished", () => dispatch({ type: "finished" })));
    return () => {
      live = false;
      for (const off of stops) off();
    };
  }, []);
  if (!state.open) return null;
  const percent = downloadPercent(state);
  // yt-dlp's install runs through the same download as a model's.
  const ytdlp = state.filename?.startsWith("yt-dlp") === true;
  const title = ytdlp ? t("downloadingYtdlp") : t("downloadingModel");
  return (
    <div role="status" data-notice="download" className="pointer-events-auto flex w-80 max-w-full items-start gap-3 rounded-xl bg-surface p-3 shadow-lg ring-1 ring-line">
      <span className="text-accent">
        <Icon name="download" />
      </span>
      <div className="min-w-0 flex-1">
        <p className="font-medium">{title}</p>
        <p className="mb-2 truncate text-sm text-muted">{state.filename ? (ytdlp ? state.filename : modelDisplayName(state.filename)) : title}</p>
        <ProgressBar percentInLabel value={percent} label={percent === null ? t("downloadingUnknown") : t("downloadingPercent", { progress: percent })} />
      </div>
      <button
        type="button"
        aria-label={t("ui_cancel")}
        title={t("ui_cancel")}
        className="rounded p-0.5 text-muted hover:bg-hover"
        onClick={() => {
          dispatch({ type: "cancel" });
          cancelModelDownload().catch((e: unknown) => console.error("failed to cancel the download:", e));
        }}
      >
        <Icon name="x" size={16} />
      </button>
    </div>
  );
}

export function NoModelNotice() {
  const t = useMessages();
  const { modelPath, setModelPath } = useSettings();
  const [running, setRunning] = useState(false);
  if (modelPath || running) return null;
  const start = async () => {
    setRunning(true);
    try {
      const outcome = await downloadModelFromSources();
      if (outcome.status === "completed") setModelPath(outcome.path);
      else if (outcome.status === "failed") {
        const e = outcome.error;
        toast.error(t("modelDownloadFailed"), e === undefined ? null : e instanceof Error ? e.message : String(e));
      }
    } finally {
      setRunning(false);
    }
  };
  return (
    <div role="status" data-notice="no-model" className="pointer-events-auto flex w-80 max-w-full items-start gap-3 rounded-xl bg-surface p-3 shadow-lg ring-1 ring-line">
      <span className="text-accent">
        <Icon name="exclamation" />
      </span>
      <div className="min-w-0 flex-1">
        <p className="font-medium">{t("noModelsInstalled")}</p>
        <p className="text-sm text-muted">{t("downloadDefaultModelHint")}</p>
        <button type="button" className="mt-2 rounded-lg bg-accent px-3 py-1 text-sm font-medium text-white" onClick={() => void start()}>
          {t("downloadModel")}
        </button>
      </div>
    </div>
  );
}

// The height the model notices take in the bottom end corner: the short
// notices stand above them there (see notices.tsx).
export const MODEL_NOTICES_HEIGHT = "--nembrosa-model-notices-height";

// Both notices in the bottom end corner of the main window, clear of the sidebar.
export function ModelNotices() {
  const column = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = column.current;
    const root = document.documentElement;
    if (!el || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => root.style.setProperty(MODEL_NOTICES_HEIGHT, `${el.offsetHeight}px`));
    observer.observe(el);
    return () => {
      observer.disconnect();
      root.style.removeProperty(MODEL_NOTICES_HEIGHT);
    };
  }, []);
  return (
    <div ref={column} className="pointer-events-none fixed bottom-4 end-4 z-40 flex flex-col items-end gap-2 print:hidden">
      <BackendDownloadNotice />
      <NoModelNotice />
    </div>
  );
}
