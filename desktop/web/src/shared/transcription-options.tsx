// The options the next run uses: the transcription language and the "More Options"
// menu, shared by the idle home and a saved recording waiting for its transcript.
import { useEffect, useRef, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import { DIARIZATION_SUPPORTED, setStableTimestamps } from "../models/downloads";
import { TranscriptionLanguagePicker } from "../settings/dialog/sections/transcription";
import { SwitchRow } from "../settings/dialog/controls";
import { useConfigBridge } from "../settings/provider";
import { useSetting } from "../settings/use-setting";
import { Icon } from "../views/icons";
import { openSettings } from "../views/frame-actions";
import { useProgressNotice } from "../views/notices";

// Closed by Escape, a press outside, or one of its entries.
export function MoreOptions() {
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

export function TranscriptionOptions() {
  const bridge = useConfigBridge();
  return (
    <div className="flex w-full items-center justify-between gap-3" data-transcription-options="">
      <div className="w-full min-w-0 max-w-sm">
        <TranscriptionLanguagePicker bridge={bridge} />
      </div>
      <MoreOptions />
    </div>
  );
}
