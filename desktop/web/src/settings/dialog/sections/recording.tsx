import { useCallback, useEffect, useState } from "react";
import { useMessages } from "../../../i18n/use-messages";
import { invoke } from "../../../shell";
import { configBridge, type ConfigBridge } from "../../bridge";
import { useSettings } from "../../provider";
import { useSetting } from "../../use-setting";
import { SettingsGroup, ShortcutRecorder, SwitchRow } from "../controls";
import { useOptionalRecordingShortcut } from "../../../recording/shortcut";
import { settingDefault } from "../../keys";
import { useWindowFocus } from "../view-model";
import type { SectionProps } from "./common";

// The Google Meet row: only where the platform has a screen-recording permission to grant.
function useScreenRecordingStatus(active: boolean) {
  const [status, setStatus] = useState<string | null>(null);
  const read = useCallback(async () => {
    if (!active) return;
    try {
      let s: string = await invoke("get_screen_recording_permission_status");
      if (s === "not_determined") s = await invoke("request_screen_recording_permission");
      setStatus(s);
    } catch (e) {
      console.error("Could not check screen recording permission:", e);
      setStatus(null);
    }
  }, [active]);
  useEffect(() => void read(), [read]);
  useWindowFocus(() => void read());
  return active ? status : null;
}

export function RecordingSection({ bridge = configBridge }: SectionProps) {
  const t = useMessages();
  const settings = useSettings();
  const [autoRun, setAutoRun] = useSetting("recording.autoDaverizeziAfterRecording", undefined, bridge);
  const screen = useScreenRecordingStatus(settings.meetingDetectionEnabled);
  return (
    <div className="flex flex-col gap-4">
      <SettingsGroup title={t("settingsMeetingDetection")}>
        <SwitchRow
          label={
            <span role="list" aria-label={t("settingsMeetingServices")} className="flex flex-wrap gap-1">
              {["Google Meet", "Zoom", "Microsoft Teams"].map((s) => (
                <span role="listitem" key={s} className="rounded-full px-2 py-0.5 text-sm ring-1 ring-line">
                  {s}
                </span>
              ))}
            </span>
          }
          description={t("settingsMeetingHint")}
          checked={settings.meetingDetectionEnabled}
          onChange={settings.setMeetingDetectionEnabled}
        />
        {screen && screen !== "granted" && screen !== "not_applicable" ? (
          <div className="flex items-center justify-between gap-3 px-3 py-2">
            <span className="flex flex-col">
              <span>{t("settingsGoogleMeet")}</span>
              <span className="text-sm text-muted">{t("settingsGoogleMeetHint")}</span>
            </span>
            <button type="button" className="text-sm text-accent underline" onClick={() => void invoke("open_screen_recording_settings").catch((e: unknown) => console.error(e))}>
              {t("settingsOpenSystemSettings")}
            </button>
          </div>
        ) : null}
      </SettingsGroup>
      <SettingsGroup title={t("settingsRecordingControls")}>
        <SwitchRow label={t("settingsAutoDaverizezi")} description={t("settingsAutoDaverizeziHint")} checked={autoRun === true} onChange={setAutoRun} />
        <ShortcutRows bridge={bridge} />
      </SettingsGroup>
    </div>
  );
}

// The recording shortcut's rows go through its service, so a change re-registers
// at once; a dialog opened without the service edits the settings alone.
function ShortcutRows({ bridge }: { bridge: ConfigBridge }) {
  const t = useMessages();
  const service = useOptionalRecordingShortcut();
  const [storedEnabled, setStoredEnabled] = useSetting("recording.shortcutEnabled", undefined, bridge);
  const [storedShortcut, setStoredShortcut] = useSetting("recording.shortcut", undefined, bridge);
  const enabled = service ? service.recordingShortcutEnabled : storedEnabled;
  const shortcut = service ? service.recordingShortcut : storedShortcut;
  return (
    <>
      <SwitchRow
        label={t("recordingShortcutEnabled")}
        description={t("recordingShortcutEnabledInfo")}
        checked={enabled}
        onChange={service ? service.setRecordingShortcutEnabled : setStoredEnabled}
      />
      {enabled ? (
        <div className="flex items-center justify-between gap-3 px-3 py-2">
          <span className="flex flex-col">
            <span>{t("recordingShortcut")}</span>
            <span className="text-sm text-muted">{t("recordingShortcutInfo")}</span>
          </span>
          <ShortcutRecorder
            value={shortcut}
            defaultValue={settingDefault("recording.shortcut")}
            onChange={service ? service.setRecordingShortcut : setStoredShortcut}
            onCapturingChange={service ? service.setRecordingShortcutCapturing : () => {}}
          />
        </div>
      ) : null}
    </>
  );
}
