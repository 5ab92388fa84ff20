// The main window's error modal: what broke, with a copy of the log and a bug report.
import { createContext, useContext, useMemo, useState, type ReactNode } from "react";
import { reportIssue } from "../app/report-bug";
import { useMessages } from "../i18n/use-messages";
import { clipboard } from "../shell";
import { resetApplication, shellResetSteps } from "../settings/reset";
import { Dialog } from "./dialog";

export interface ErrorModalState {
  open: boolean;
  log: string;
}
export interface ErrorModalValue {
  state: ErrorModalState;
  setState: (state: ErrorModalState) => void;
}

const ErrorModalContext = createContext<ErrorModalValue | null>(null);

export function useErrorModal(): ErrorModalValue {
  const v = useContext(ErrorModalContext);
  if (!v) throw new Error("useErrorModal outside its provider");
  return v;
}

export function ErrorModalProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<ErrorModalState>({ open: false, log: "" });
  const value = useMemo(() => ({ state, setState }), [state]);
  return <ErrorModalContext.Provider value={value}>{children}</ErrorModalContext.Provider>;
}

// The modal itself. `closeable` false (the render-error fallback) keeps it open.
export function ErrorModalView({ log, open, onDismiss, onClose, closeable = true }: { log: string; open: boolean; onDismiss: () => void; onClose?: () => void; closeable?: boolean }) {
  const t = useMessages();
  const footer = closeable && onClose ? (
    <button type="button" className="rounded-lg px-3 py-1.5 hover:bg-hover" onClick={onClose}>
      {t("modalClose")}
    </button>
  ) : undefined;
  return (
    <Dialog open={open} onClose={onDismiss} title={t("errorTitle")} closeable={closeable} size="lg" footer={footer}>
      <p className="mb-3">{t("modalErrorBody")}</p>
      <section className="rounded-lg ring-1 ring-line">
        <div className="flex items-center justify-between border-b border-line px-3 py-1.5">
          <h3 className="text-sm font-medium">{t("errorDetails")}</h3>
          <button
            type="button"
            className="rounded px-2 py-0.5 text-sm hover:bg-hover"
            onClick={() => clipboard.writeText(log).catch((e: unknown) => console.error("failed to copy the log:", e))}
          >
            {t("copy")}
          </button>
        </div>
        <pre dir="ltr" data-testid="error-log" className="max-h-60 overflow-auto whitespace-pre-wrap break-all p-3 text-start font-mono text-xs">
          {log}
        </pre>
      </section>
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" className="rounded-lg px-3 py-1.5 text-red-600 ring-1 ring-line hover:bg-hover" onClick={() => void resetApplication(shellResetSteps())}>
          {t("resetApp")}
        </button>
        <button
          type="button"
          className="rounded-lg px-3 py-1.5 ring-1 ring-line hover:bg-hover"
          // On the press itself: a report must go out even if the click never completes.
          onMouseDown={() => void reportIssue(log)}
          onKeyDown={(e) => {
            if (e.key === "Enter" || e.key === " ") void reportIssue(log);
          }}
        >
          {t("reportIssue")}
        </button>
      </div>
    </Dialog>
  );
}

export function ErrorModal() {
  const { state, setState } = useErrorModal();
  return (
    <ErrorModalView
      log={state.log}
      open={state.open}
      onDismiss={() => setState({ open: false, log: state.log })}
      onClose={() => setState({ open: false, log: "" })}
    />
  );
}
