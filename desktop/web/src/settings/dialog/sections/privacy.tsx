import { useState } from "react";
import { SUPPORT_ADDRESS } from "../../../app/report-bug";
import { useMessages } from "../../../i18n/use-messages";
import { opener } from "../../../shell/plugins";
import { configBridge } from "../../bridge";
import { useSetting } from "../../use-setting";
import { ActionRow, SettingsGroup, SwitchRow } from "../controls";
import { PrivacyPolicyDialog } from "../documents";
import type { SectionProps } from "./common";

export function PrivacySection({ bridge = configBridge }: SectionProps) {
  const t = useMessages();
  const [analytics, setAnalytics] = useSetting("analytics_enabled", undefined, bridge);
  const [save, setSave] = useSetting("transcription.saveTranscripts", undefined, bridge);
  const [policy, setPolicy] = useState(false);
  const on = analytics !== false;
  return (
    <div className="flex flex-col gap-4">
      <SettingsGroup>
        <SwitchRow label={t("settingsAnalytics")} description={on ? null : t("settingsAnalyticsHint")} checked={on} onChange={setAnalytics} />
        <SwitchRow label={t("settingsSaveProjects")} description={t("settingsSaveProjectsHint")} checked={save !== false} onChange={setSave} />
        <ActionRow label={t("settingsPrivacyPolicy")} icon="shield-check" onClickOnly onAction={() => setPolicy(true)} />
        <ActionRow
          label={t("settingsContactUs")}
          description={SUPPORT_ADDRESS}
          icon="mail"
          onAction={() => void opener.openUrl(`mailto:${SUPPORT_ADDRESS}`).catch((e: unknown) => console.error("failed to open the mail:", e))}
        />
      </SettingsGroup>
      {policy ? <PrivacyPolicyDialog onClose={() => setPolicy(false)} /> : null}
    </div>
  );
}
