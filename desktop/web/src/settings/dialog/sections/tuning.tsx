import { useMessages } from "../../../i18n/use-messages";
import { configBridge } from "../../bridge";
import { useSetting } from "../../use-setting";
import { ActionRow, SettingsGroup, SwitchRow } from "../controls";
import { isCustomized } from "../logic";
import type { SectionProps } from "./common";

export function TuningSection({ bridge = configBridge, openPage }: SectionProps) {
  const t = useMessages();
  const [stable, setStable] = useSetting("transcription.stableTimestamps", undefined, bridge);
  const [options] = useSetting("transcription.modelOptions", undefined, bridge);
  return (
    <div className="flex flex-col gap-4">
      <SettingsGroup>
        {/* The server refuses diarization models in this build: the switch stays off. */}
        <SwitchRow
          label={t("settingsDiarization")}
          description={
            <>
              {t("settingsDiarizationHint")} <span className="block">{t("diarizationUnavailableNote")}</span>
            </>
          }
          checked={false}
          disabled
          onChange={() => {}}
        />
        <SwitchRow
          label={t("settingsStable")}
          description={stable ? t("settingsStableOn") : t("settingsStableHint")}
          checked={stable === true}
          onChange={setStable}
        />
        <ActionRow
          label={t("settingsWhisperOptions")}
          description={t("settingsWhisperOptionsHint")}
          badge={isCustomized(options) ? t("settingsCustomized") : null}
          icon="chevron-right"
          onClickOnly
          onAction={() => openPage("whisper-options")}
        />
        <ActionRow label={t("settingsAudioProcessing")} description={t("settingsAudioProcessingHint")} icon="chevron-right" onClickOnly onAction={() => openPage("audio-processing")} />
      </SettingsGroup>
    </div>
  );
}
