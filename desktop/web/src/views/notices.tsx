// The notice stack of a window, and the main window's progress notice.
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useMessages } from "../i18n/use-messages";
import { Icon } from "./icons";
import { toast, type Notice } from "./toast";

function NoticeView({ notice }: { notice: Notice }) {
  const t = useMessages();
  const icon = notice.type === "success" ? "check" : notice.type === "error" ? "x" : "exclamation";
  const tone =
    notice.type === "success" ? "text-green-700 dark:text-green-400" : notice.type === "error" ? "text-danger" : notice.type === "warning" ? "text-amber-600" : "text-accent";
  return (
    <li
      role={notice.type === "error" ? "alert" : "status"}
      data-notice-id={notice.id}
      className="pointer-events-auto flex w-80 max-w-full items-start gap-3 rounded-xl bg-surface p-3 shadow-lg ring-1 ring-line"
    >
      <span className={tone}>
        <Icon name={icon} />
      </span>
      <div className="min-w-0 flex-1">
        <p className="whitespace-pre-line font-medium">{notice.title}</p>
        {notice.body ? <p className="whitespace-pre-line text-sm text-muted">{notice.body}</p> : null}
        {notice.action ? (
          <button type="button" className="mt-1 text-sm underline" onClick={() => toast.act(notice.id)}>
            {notice.action.label}
          </button>
        ) : null}
      </div>
      <button type="button" aria-label={t("ui_close")} title={t("ui_close")} className="rounded p-0.5 text-muted hover:bg-hover" onClick={() => toast.dismiss(notice.id)}>
        <Icon name="x" size={16} />
      </button>
    </li>
  );
}

export function NoticeStack() {
  const list = useSyncExternalStore(toast.subscribe, toast.list);
  return (
    // At the bottom end, above the player bar and the model notices: over the
    // transcript's toolbar a notice would take the clicks meant for its buttons,
    // and closing one would move the next into the place the user clicks again.
    <ol className="pointer-events-none fixed inset-x-0 bottom-4 z-50 flex flex-col items-center gap-2 px-4 print:hidden sm:inset-x-auto sm:end-4 sm:bottom-[max(5rem,calc(1.5rem+var(--nembrosa-model-notices-height,0px)))] sm:items-end">
      {list.map((n) => (
        <NoticeView key={n.id} notice={n} />
      ))}
    </ol>
  );
}

export interface ProgressNoticeValue {
  message: string;
  open: boolean;
  progress: number | null;
  setOpen: (open: boolean) => void;
  setProgress: (progress: number | null) => void;
  setMessage: (message: string) => void;
}

const ProgressNoticeContext = createContext<ProgressNoticeValue | null>(null);

export function useProgressNotice(): ProgressNoticeValue {
  const v = useContext(ProgressNoticeContext);
  if (!v) throw new Error("useProgressNotice outside its provider");
  return v;
}

const PROGRESS_NOTICE_ID = "progress-notice";

export function ProgressNoticeProvider({ children }: { children: ReactNode }) {
  const t = useMessages();
  const [open, setOpen] = useState(false);
  const [message, setMessage] = useState("");
  const [progress, setProgress] = useState<number | null>(null);
  const wasOpen = useRef(false);
  useEffect(() => {
    if (open) {
      wasOpen.current = true;
      toast.send(message || t("loading"), { id: PROGRESS_NOTICE_ID, duration: Infinity, description: progress === null ? null : `${Math.round(progress)}%` }, "info");
    } else if (wasOpen.current) {
      wasOpen.current = false;
      toast.dismiss(PROGRESS_NOTICE_ID);
    }
  }, [open, message, progress, t]);
  const value = useMemo(() => ({ message, open, progress, setOpen, setProgress, setMessage }), [message, open, progress]);
  return <ProgressNoticeContext.Provider value={value}>{children}</ProgressNoticeContext.Provider>;
}
