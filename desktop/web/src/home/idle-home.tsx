// The home while the queue is empty: where files come in, and the options the
// next run uses.
import { useEffect, useRef, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import { DIARIZATION_SUPPORTED, setStableTimestamps } from "../models/downloads";
import { TranscriptionLanguagePicker } from "../settings/dialog/sections";
import { SwitchRow } from "../settings/dialog/controls";
import { useConfigBridge } from "../settings/provider";
import { useSetting } from "../settings/use-setting";
import type { HomePanel } from "../session/context";
import { useSession } from "../session/context";
import { Icon } from "../views/icons";
import { openSettings } from "../views/main-layout";
import { useProgressNotice } from "../views/notices";
import { Spinner } from "./spinner";

const SOURCES: { panel: HomePanel; label: "fromFile" | "record" | "fromLink" }[] = [
  { panel: "none", label: "fromFile" },
  { panel: "record", label: "record" },
  { panel: "link", label: "fromLink" },
];

function SourceControl() {
  const t = useMessages();
  const { panel, setPanel } = useSession();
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
              if (panel !== s.panel) setPanel(s.panel);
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

// Closed by Escape, a press outside, or one of its entries.
function MoreOptions() {
  const t = useMessages();
  const bridge = useConfigBridge();
  const progress = useProgressNotice();
  const [stable] = useSetting("transcription.stableTimestamps", undefined, bridge);
  const [speakers] = useSetting("transcription.recognizeSpeakers", undefined, bridge);
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPress);
    return () => document.removeEventListener("pointerdown", onPress);
  }, [open]);
  const go = (section: string) => {
    setOpen(false);
    openSettings(section);
  };
  // The engine of this build cannot diarize: the switch stays off with the reason.
  const speakersOn = DIARIZATION_SUPPORTED && speakers === true;
  return (
    <div
      ref={root}
      className="relative"
      onKeyDown={(e) => {
        if (e.key === "Escape" && open) {
          e.stopPropagation();
          setOpen(false);
        }
      }}
    >
      <button
        type="button"
        aria-expanded={open}
        aria-controls="more-options"
        onClick={() => setOpen((o) => !o)}
        className="flex shrink-0 items-center gap-1 whitespace-nowrap rounded-lg px-3 py-2 text-sm ring-1 ring-line hover:bg-hover"
      >
        <Icon name="adjustments" size={16} />
        {t("moreOptions")}
        <Icon name="chevron-down" size={14} />
      </button>
      {open ? (
        <div
          id="more-options"
          role="group"
          aria-label={t("moreOptions")}
          className="absolute end-0 top-full z-30 mt-1 flex w-80 flex-col divide-y divide-line rounded-lg bg-surface shadow-lg ring-1 ring-line"
        >
          <SwitchRow
            label={t("recognizeSpeakers")}
            description={speakersOn ? t("diarizeMaxSpeakersNote") : DIARIZATION_SUPPORTED ? undefined : t("diarizationUnavailableNote")}
            checked={speakersOn}
            disabled={!DIARIZATION_SUPPORTED}
            onChange={() => {}}
          />
          <SwitchRow
            label={t("stableTimestamps")}
            description={stable ? t("stableTimestampsSlowNote") : undefined}
            checked={stable === true}
            onChange={(on) => void setStableTimestamps(on, bridge, progress)}
          />
          <button type="button" onClick={() => go("tuning")} className="flex items-center justify-between px-3 py-2 text-start text-sm hover:bg-hover">
            {t("fineTuning")}
            <span className="rtl:rotate-180">
              <Icon name="chevron-right" size={14} />
            </span>
          </button>
          <button type="button" onClick={() => go("models")} className="flex items-center justify-between px-3 py-2 text-start text-sm hover:bg-hover">
            {t("selectModel")}
            <span className="rtl:rotate-180">
              <Icon name="chevron-right" size={14} />
            </span>
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function IdleHome() {
  const bridge = useConfigBridge();
  const { panel } = useSession();
  return (
    <div className="mx-auto flex w-full max-w-2xl flex-col gap-6 px-6 py-10">
      <SourceControl />
      {panel === "none" ? <DropZone /> : <div data-testid={`panel-${panel}`} className="h-64 w-full rounded-2xl bg-surface ring-1 ring-line" />}
      <div className="flex items-center justify-between gap-3">
        <div className="w-full min-w-0 max-w-sm">
          <TranscriptionLanguagePicker bridge={bridge} />
        </div>
        <MoreOptions />
      </div>
    </div>
  );
}
