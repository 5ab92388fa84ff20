import { lazy, Suspense, useEffect, useState } from "react";
import { IdleHome } from "../home/idle-home";
import { PlayerBar } from "../player/player-bar";
import { useMessages } from "../i18n/use-messages";
import { useOptionalSession } from "../session/context";
import { SessionScreen } from "../session/session-screen";
import { invoke } from "../shell";
import { TranscriptPane } from "../transcript-view/transcript-pane";
import type { TranscriptionJob } from "../queue/types";

const ExportDialogHost = lazy(() => import("../export-dialog/lazy-host"));

// The route "/": the idle home while the queue is empty, the session otherwise.
export function HomePage() {
  const session = useOptionalSession();
  if (!session) return <NoSession />;
  // A recording shows its panel, also one the shortcut started during a session.
  if (session.mode === "idle" || session.recording.isRecording) return <IdleHome />;
  const job = session.queue.selectedJob;
  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="min-h-0 flex-1">
        <SessionScreen transcript={<SessionTranscript />} />
      </div>
      {job?.path ? <PlayerBar key={job.id} name={job.name} path={job.path} duration={job.mediaDuration} /> : null}
    </div>
  );
}

// The selected job's transcript, with the export dialog its toolbar opens.
function SessionTranscript() {
  const [exporting, setExporting] = useState<TranscriptionJob | null>(null);
  return (
    <>
      <TranscriptPane onExport={setExporting} />
      <Suspense fallback={null}>
        {exporting ? <ExportDialogHost job={exporting} onClose={() => setExporting(null)} /> : null}
      </Suspense>
    </>
  );
}

// A window mounted without the session shows the product and its version.
function NoSession() {
  const t = useMessages();
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<"ui_unexpectedError" | null>(null);
  useEffect(() => {
    invoke("plugin:app|version").then(setVersion, (e: unknown) => {
      console.error("failed to read the version:", e);
      setError("ui_unexpectedError");
    });
  }, []);
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center">
      <h1 className="text-3xl font-semibold text-accent">{t("appTitle")}</h1>
      <p id="version" hidden={version === null} className="text-muted">
        {version === null ? "" : t("updateVersion", { version })}
      </p>
      <p id="error" role="alert" hidden={error === null} className="font-semibold text-danger">
        {error === null ? "" : t(error)}
      </p>
    </div>
  );
}
