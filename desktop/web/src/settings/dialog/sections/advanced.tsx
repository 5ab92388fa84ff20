import { useMessages } from "../../../i18n/use-messages";
import { invoke } from "../../../shell";
import { clipboard, dialog } from "../../../shell/plugins";
import { resetApplication, shellResetSteps } from "../../reset";
import { toast } from "../../../views/toast";
import { errorText } from "../../../shared/values";
import { configBridge } from "../../bridge";
import { useSetting } from "../../use-setting";
import { ActionRow, FieldRow, NumberStepper, SettingsGroup, SwitchRow } from "../controls";
import { logsBlock } from "../logic";
import { ChoiceSelect, type SectionProps } from "./common";

export function AdvancedSection({ bridge = configBridge }: SectionProps) {
  const t = useMessages();
  const [ytdlp, setYtdlp] = useSetting("tools.checkYtDlpUpdates", undefined, bridge);
  const [unload, setUnload] = useSetting("model.unloadTimeoutMinutes", undefined, bridge);
  const [cpu, setCpu] = useSetting("server.cpuVariant", undefined, bridge);
  const copyLogs = async () => {
    try {
      await clipboard.writeText(logsBlock(await invoke("get_logs")));
    } catch (e) {
      console.error("failed to copy the logs:", e);
      toast.error(errorText(e));
    }
  };
  const reset = async () => {
    try {
      if (!(await dialog.ask(t("resetAppConfirm"), { title: t("resetApp"), kind: "info" }))) return;
    } catch (e) {
      console.error("failed to ask before the reset:", e);
      return;
    }
    await resetApplication(shellResetSteps());
  };
  const show = (cmd: "show_log_path" | "show_temp_path") => void invoke(cmd).catch((e: unknown) => toast.error(errorText(e)));
  return (
    <div className="flex flex-col gap-4">
      <SettingsGroup>
        <SwitchRow label={t("settingsCheckYtDlp")} description={t("settingsCheckYtDlpHint")} checked={ytdlp !== false} onChange={setYtdlp} />
        <FieldRow label={t("settingsUnload")} help={`${t("settingsUnloadHelp")} ${t("settingsUnloadHelpZero")}`}>
          <NumberStepper
            label={t("settingsUnload")}
            value={unload ?? 5}
            min={0}
            max={1440}
            step={5}
            unit={t("settingsMinutes")}
            format={(v) => (v === 0 ? t("settingsNever") : null)}
            onChange={setUnload}
          />
        </FieldRow>
        <ChoiceSelect
          label={t("settingsCpu")}
          help={t("settingsCpuHelp")}
          value={cpu ?? "auto"}
          choices={[
            { value: "auto", label: t("settingsCpuAuto") },
            { value: "avx2", label: "AVX2" },
            { value: "baseline", label: t("settingsCpuBaseline") },
            { value: "sse", label: "SSE4.2" },
          ]}
          onChange={setCpu}
        />
      </SettingsGroup>
      <SettingsGroup title={t("settingsTroubleshooting")}>
        <ActionRow label={t("settingsCopyLogs")} icon="clipboard-copy" onAction={() => void copyLogs()} />
        <ActionRow label={t("settingsLogsFolder")} icon="folder-open" onAction={() => show("show_log_path")} />
        <ActionRow label={t("settingsTempFiles")} icon="folder-open" onAction={() => show("show_temp_path")} />
      </SettingsGroup>
      <SettingsGroup>
        <ActionRow label={t("resetApp")} description={t("resetAppInfo")} icon="refresh" destructive onClickOnly onAction={() => void reset()} />
      </SettingsGroup>
    </div>
  );
}
