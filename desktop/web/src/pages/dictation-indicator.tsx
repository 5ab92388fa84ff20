// The dictation indicator window: what the dictation is doing, as the backend
// last said. This window may not read the settings store: it runs on defaults,
// the system's theme and the locale remembered in local storage.
import { useEffect, useState } from "react";
import { prefersDark } from "../app/document";
import { Spinner } from "../home/spinner";
import { catalogueText } from "../i18n/catalogue";
import { useMessages } from "../i18n/use-messages";
import { hasPageApi, invoke, listen, type DictationIndicatorPayload } from "../shell";
import { AppLogo } from "../views/app-logo";
import { Icon } from "../views/icons";

const INITIAL: DictationIndicatorPayload = { sessionId: 0, status: "recording", output: null, message: null };

export function indicatorLabel(state: DictationIndicatorPayload, t: (key: "dictationIndicatorListening" | "dictationIndicatorTranscribing" | "dictationIndicatorInserted" | "dictationIndicatorCopied" | "dictationIndicatorError") => string): string {
  switch (state.status) {
    case "transcribing":
      return t("dictationIndicatorTranscribing");
    case "completed":
      return t(state.output === "type" ? "dictationIndicatorInserted" : "dictationIndicatorCopied");
    case "error":
      return state.message ? state.message : t("dictationIndicatorError");
    default:
      return t("dictationIndicatorListening");
  }
}

function StatusIcon({ status }: { status: string }) {
  if (status === "transcribing") return <Spinner size={18} />;
  if (status === "completed")
    return (
      <span className="text-accent">
        <Icon name="check" size={18} />
      </span>
    );
  if (status === "error")
    return (
      <span className="text-danger">
        <Icon name="exclamation" size={18} />
      </span>
    );
  return <span data-testid="listening-dot" className="size-2.5 shrink-0 animate-pulse rounded-full bg-danger motion-reduce:animate-none" />;
}

export function DictationIndicatorPage() {
  const t = useMessages();
  const [state, setState] = useState<DictationIndicatorPayload>(INITIAL);
  useEffect(() => {
    document.title = catalogueText("appTitle");
    document.documentElement.classList.add("dictation-indicator-window");
    document.documentElement.classList.toggle("dark", prefersDark());
  }, []);
  useEffect(() => {
    if (!hasPageApi()) return;
    let live = true;
    let stop: (() => void) | null = null;
    const take = (p: DictationIndicatorPayload | null) => {
      if (live && p) setState(p);
    };
    listen("dictation-indicator-state", take).then(
      (off) => (live ? (stop = off) : off()),
      (e: unknown) => console.error("failed to listen for the dictation indicator's state:", e),
    );
    void (async () => {
      try {
        await invoke("dictation_indicator_ready");
      } catch (e) {
        console.error("dictation_indicator_ready failed:", e);
      }
      try {
        take(await invoke("get_dictation_indicator_state"));
      } catch (e) {
        console.error("failed to read the dictation indicator's state:", e);
      }
    })();
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return (
    <div className="flex h-screen items-center justify-center">
      <div role="status" data-status={state.status} className="flex h-12 max-w-full items-center gap-3 rounded-full bg-surface px-4 text-ink shadow-lg ring-1 ring-line">
        <AppLogo size={24} />
        <span className="h-5 w-px shrink-0 bg-line" />
        <StatusIcon status={state.status} />
        <span className={`min-w-0 truncate text-sm font-medium ${state.status === "error" ? "text-danger" : ""}`}>{indicatorLabel(state, t)}</span>
      </div>
    </div>
  );
}
