import { useCallback, useEffect, useState } from "react";
import { useMessages } from "../../../i18n/use-messages";
import { invoke } from "../../../shell";
import { SearchSelect } from "../../../views/search-select";
import { toast } from "../../../views/toast";
import { languageChoices } from "../../../views/language-choices";
import { errorText } from "../../../shared/values";
import { configBridge } from "../../bridge";
import type { Theme } from "../../keys";
import { useSettings } from "../../provider";
import { useSetting } from "../../use-setting";
import { FieldRow, SettingsGroup, SwitchRow } from "../controls";
import { ChoiceSelect, type SectionProps } from "./common";

export function InterfaceLanguagePicker() {
  const t = useMessages();
  const settings = useSettings();
  const [query, setQuery] = useState("");
  const choices = languageChoices(settings.catalogueLocale);
  const q = query.trim().toLowerCase();
  const items = choices
    .filter((c) => !q || c.label.toLowerCase().includes(q) || c.value.toLowerCase().includes(q))
    .map((c) => ({ code: c.value, label: c.label }));
  const current = choices.find((c) => c.value === settings.displayLanguage);
  return (
    <SearchSelect
      ariaLabel={t("settingsDisplayLanguage")}
      value={settings.displayLanguage}
      groups={[{ items }]}
      query={query}
      onQueryChange={setQuery}
      triggerLabel={current?.label ?? settings.displayLanguage}
      onSelect={(code) => settings.setDisplayLanguage(code as typeof settings.displayLanguage)}
    />
  );
}

// Launch at startup: the autostart plugin's own state, read again after every change.
function useAutostart() {
  const t = useMessages();
  const [enabled, setEnabled] = useState(false);
  const [busy, setBusy] = useState(false);
  const read = useCallback(async () => {
    try {
      setEnabled((await invoke("plugin:autostart|is_enabled")) === true);
    } catch (e) {
      console.error("failed to read autostart state", e);
      setEnabled(false);
    }
  }, []);
  useEffect(() => void read(), [read]);
  const change = async (on: boolean) => {
    setBusy(true);
    try {
      await invoke(on ? "plugin:autostart|enable" : "plugin:autostart|disable");
    } catch (e) {
      toast.error(t(on ? "settingsAutostartEnableFailed" : "settingsAutostartDisableFailed", { error: errorText(e) }));
    }
    await read();
    setBusy(false);
  };
  return { enabled, busy, change };
}

export function GeneralSection({ bridge = configBridge }: SectionProps) {
  const t = useMessages();
  const settings = useSettings();
  const autostart = useAutostart();
  const [preventSleep, setPreventSleep] = useSetting("general.preventSleep", undefined, bridge);
  const themes: { value: Theme; label: string }[] = [
    { value: "auto", label: t("ui_shell_themeAuto") },
    { value: "light", label: t("ui_shell_themeLight") },
    { value: "dark", label: t("ui_shell_themeDark") },
  ];
  return (
    <div className="flex flex-col gap-4">
      <FieldRow label={t("settingsDisplayLanguage")}>
        <InterfaceLanguagePicker />
      </FieldRow>
      <ChoiceSelect label={t("settingsTheme")} value={settings.theme} choices={themes} onChange={settings.setTheme} />
      <SettingsGroup title={t("settingsAppBehavior")}>
        <SwitchRow label={t("settingsCloseToTray")} description={t("settingsCloseToTrayHint")} checked={settings.closeToTray} onChange={settings.setCloseToTray} />
        <SwitchRow
          label={t("settingsLaunchAtStartup")}
          description={t("settingsLaunchAtStartupHint")}
          checked={autostart.enabled}
          disabled={autostart.busy}
          onChange={(on) => void autostart.change(on)}
        />
        <SwitchRow label={t("settingsPreventSleep")} description={t("settingsPreventSleepHint")} checked={preventSleep === true} onChange={setPreventSleep} />
      </SettingsGroup>
    </div>
  );
}
