import { installSkillFor, copyAgentSkill, shellSkillSources } from "../../../agents/skill";
import { useMessages } from "../../../i18n/use-messages";
import { invoke } from "../../../shell";
import { opener } from "../../../shell/plugins";
import { toast } from "../../../views/toast";
import { errorText } from "../../../shared/values";
import { configBridge } from "../../bridge";
import { useSetting } from "../../use-setting";
import { ActionRow, SettingsGroup, SwitchRow } from "../controls";
import type { SectionProps } from "./common";

export function AgentsSection({ bridge = configBridge, vm }: SectionProps) {
  const t = useMessages();
  const [unload] = useSetting("model.unloadTimeoutMinutes", undefined, bridge);
  const url = vm.apiBaseUrl;
  const sources = () => shellSkillSources(() => bridge.get<string | null>("transcription.projectsPath", null));
  const install = async (target: "claude" | "codex") => {
    if (!url) return;
    try {
      const path = await installSkillFor(target, url, sources());
      toast.success(t("skillInstalledTo", { path }));
    } catch (e) {
      console.error("failed to install the agent skill:", e);
      toast.error(errorText(e));
    }
  };
  const copySkill = async () => {
    if (!url) return;
    try {
      await copyAgentSkill(url, sources());
      toast.success(t("agentSkillCopied"));
    } catch (e) {
      console.error("failed to copy the agent skill:", e);
      toast.error(t("localApiUnreachable"));
    }
  };
  const revealConfig = async () => {
    try {
      const path = await invoke("get_config_path");
      await invoke("open_path", { path });
    } catch (e) {
      console.error("failed to reveal the config file:", e);
      toast.error(errorText(e));
    }
  };
  return (
    <div className="flex flex-col gap-4">
      <p>{t("settingsApiIntro")}</p>
      <SettingsGroup>
        <SwitchRow
          label={url ? t("settingsApiRunning") : t("settingsApiOff")}
          description={vm.apiBusy === "starting" ? t("settingsStarting") : vm.apiBusy === "stopping" ? t("settingsStopping") : <span dir="ltr">{url ?? ""}</span>}
          checked={url !== null}
          disabled={vm.apiBusy !== null}
          onChange={(on) => void (on ? vm.startApiServer(unload ?? 5) : vm.stopApiServer())}
        />
        <ActionRow
          label={t("settingsSwagger")}
          icon="external-link"
          onClickOnly
          disabled={!url}
          onAction={() => url && void opener.openUrl(`${url}/docs`).catch((e: unknown) => console.error("failed to open the API docs:", e))}
        />
      </SettingsGroup>
      <SettingsGroup title={t("agentSkill")} description={t("agentSkillInfo")}>
        <ActionRow label={t("installSkillClaude")} icon="download" onClickOnly disabled={!url} onAction={() => void install("claude")} />
        <ActionRow label={t("installSkillCodex")} icon="download" onClickOnly disabled={!url} onAction={() => void install("codex")} />
        <ActionRow label={t("copyAgentSkill")} icon="clipboard-copy" onClickOnly disabled={!url} onAction={() => void copySkill()} />
      </SettingsGroup>
      <p className="text-sm text-muted">{t("agentSkillHint")}</p>
      <hr className="border-line" />
      <SettingsGroup>
        <ActionRow label={t("settingsConfigFile")} icon="document-text" onAction={() => void revealConfig()} />
      </SettingsGroup>
    </div>
  );
}
