// The home while the queue is empty: where files come in, and the options the
// next run uses.
import { useMessages } from "../i18n/use-messages";
import type { HomePanel } from "../session/context";
import { useSession } from "../session/context";
import { Icon } from "../views/icons";
import { Spinner } from "./spinner";
import { TranscriptionOptions } from "../shared/transcription-options";
import { RecordPanel } from "../recording/record-panel";
import { LinkPanel } from "../media-links/link-panel";

const SOURCES: { panel: HomePanel; label: "fromFile" | "record" | "fromLink" }[] = [
  { panel: "none", label: "fromFile" },
  { panel: "record", label: "record" },
  { panel: "link", label: "fromLink" },
];

function SourceControl() {
  const t = useMessages();
  const { panel, setPanel, recording, link } = useSession();
  return (
    <div className="flex flex-col items-center gap-2">
      <span id="idle-source" className="text-sm text-muted">
        {t("idleSource")}
      </span>
      <div role="radiogroup" aria-labelledby="idle-source" className="inline-flex rounded-xl bg-hover p-1">
        {SOURCES.map((s) => (
          <button
            key={s.panel}
            type="button"
            role="radio"
            aria-checked={panel === s.panel}
            onClick={() => {
              if (panel === s.panel || recording.isRecording) return;
              // The link panel shows once yt-dlp is there (or installed after the offer).
              if (s.panel === "link") void link.switchToLinkTab();
              else setPanel(s.panel);
            }}
            className="rounded-lg px-4 py-1.5 text-sm text-muted aria-checked:bg-surface aria-checked:text-ink aria-checked:shadow-sm"
          >
            {t(s.label)}
          </button>
        ))}
      </div>
    </div>
  );
}

function DropZone() {
  const t = useMessages();
  const { browse, collectingFolder, dragging } = useSession();
  return (
    <button
      type="button"
      id="drop-zone"
      data-dragging={dragging}
      onClick={() => void browse()}
      className={`flex h-64 w-full flex-col items-center justify-center gap-3 rounded-2xl border-2 border-dashed px-6 text-center transition-colors ${dragging ? "border-accent bg-accent/5" : "border-line bg-surface hover:border-accent/60"}`}
    >
      <span data-testid="drop-icon" className={`inline-flex rounded-full p-3 ${dragging ? "bg-accent text-page" : "bg-hover text-muted"}`}>
        {collectingFolder ? <Spinner size={28} /> : <Icon name="upload" size={28} />}
      </span>
      <span className="text-lg font-semibold">{t("dropFilesHere")}</span>
      <span className="text-sm text-muted">{t("orClickToBrowse")}</span>
    </button>
  );
}

export function IdleHome() {
  const { panel } = useSession();
  return (
    <div className="mx-auto flex w-full max-w-2xl flex-col gap-6 px-6 py-10">
      <SourceControl />
      {panel === "none" ? <DropZone /> : panel === "record" ? <RecordPanel /> : <LinkPanel />}
      <TranscriptionOptions />
    </div>
  );
}
