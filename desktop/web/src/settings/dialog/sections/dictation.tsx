import { useId } from "react";
import { useDictationIndicatorSwitch } from "../../../dictation/indicator-switch";
import { readAiSettings } from "../../../ai/settings";
import type { ActivationMode, OutputMode } from "../../../dictation/controller";
import { useOptionalDictation } from "../../../dictation/provider";
import { useMessages } from "../../../i18n/use-messages";
import type { MessageKey } from "../../../i18n/messages";
import { configBridge } from "../../bridge";
import { settingDefault } from "../../keys";
import { useSetting } from "../../use-setting";
import { ActionRow, SettingsGroup, ShortcutRecorder, SwitchRow } from "../controls";
import type { SectionProps } from "./common";

function TwoWay<T extends string>({ label, value, choices, onChange }: { label: string; value: T; choices: readonly [T, MessageKey][]; onChange: (v: T) => void }) {
  const t = useMessages();
  const id = useId();
  return (
    <div role="radiogroup" aria-labelledby={id} className="flex items-center justify-between gap-3">
      <span id={id}>{label}</span>
      <span className="grid grid-cols-2 gap-1">
        {choices.map(([v, key]) => (
          <button
            key={v}
            type="button"
            role="radio"
            aria-checked={v === value}
            className="rounded-md px-2 py-1 text-sm ring-1 ring-line hover:bg-hover aria-checked:bg-accent aria-checked:text-surface"
            onClick={() => onChange(v)}
          >
            {t(key)}
          </button>
        ))}
      </span>
    </div>
  );
}

// The section edits through the dictation provider, so a change re-registers at
// once; a dialog opened without it edits the settings alone.
export function DictationSection({ bridge = configBridge, openPage }: SectionProps) {
  const t = useMessages();
  const service = useOptionalDictation();
  const [storedEnabled, setStoredEnabled] = useSetting("dictation.enabled", undefined, bridge);
  const [storedShortcut, setStoredShortcut] = useSetting("dictation.shortcut", undefined, bridge);
  const [storedOutput, setStoredOutput] = useSetting("dictation.outputMode", undefined, bridge);
  const [storedActivation, setStoredActivation] = useSetting("dictation.activationMode", undefined, bridge);
  const [storedNormalize, setStoredNormalize] = useSetting("dictation.normalizeOutput", undefined, bridge);
  // Read through the AI settings, which also know the older record; the key redraws.
  useSetting("ai", undefined, bridge);
  const cleanUpOn = readAiSettings(bridge).tasks.dictation.enabled;
  const indicator = useDictationIndicatorSwitch();

  const enabled = service ? service.hotkeyEnabled : storedEnabled;
  const shortcut = service ? service.hotkeyShortcut : storedShortcut;
  const output: OutputMode = service ? service.hotkeyOutputMode : storedOutput;
  const activation: ActivationMode = service ? service.hotkeyActivationMode : storedActivation;
  const normalize = service ? service.hotkeyNormalizeOutput : storedNormalize;
  const error = service?.hotkeyShortcutError ?? null;

  return (
    <div className="flex flex-col gap-4">
      <SettingsGroup title={t("settingsDictationActivation")}>
        <SwitchRow label={t("globalHotkeyEnabled")} checked={enabled} onChange={service ? service.setHotkeyEnabled : setStoredEnabled} />
        {enabled ? (
          <>
            <SwitchRow label={t("dictationIndicatorSetting")} description={t("dictationIndicatorSettingInfo")} checked={indicator.enabled} onChange={indicator.set} />
            <div className="flex flex-col gap-1 px-3 py-2">
              <TwoWay
                label={t("hotkeyActivationMode")}
                value={activation}
                choices={[
                  ["push-to-talk", "hotkeyActivationPushToTalk"],
                  ["toggle", "hotkeyActivationToggle"],
                ]}
                onChange={service ? service.setHotkeyActivationMode : setStoredActivation}
              />
              <span className="text-sm text-muted">{t(activation === "toggle" ? "hotkeyActivationToggleDescription" : "hotkeyActivationPushToTalkDescription")}</span>
            </div>
            <div className="flex flex-col gap-1 px-3 py-2">
              <div className="flex items-center justify-between gap-3">
                <span className="flex flex-col">
                  <span>{t("globalHotkeyShortcut")}</span>
                  <span className="text-sm text-muted">{t("globalHotkeyDescription")}</span>
                </span>
                <ShortcutRecorder
                  value={shortcut}
                  defaultValue={settingDefault("dictation.shortcut")}
                  onChange={service ? service.setHotkeyShortcut : setStoredShortcut}
                  onCapturingChange={service ? service.setHotkeyCapturing : () => {}}
                />
              </div>
              {error !== null ? (
                <p role="alert" className="text-sm text-red-600">
                  {t("shortcutRegistrationFailed", { error })}
                </p>
              ) : service?.hotkeyShortcutRegistered ? (
                <p role="status" className="text-sm text-muted">
                  {t("shortcutRegistered")}
                </p>
              ) : null}
            </div>
          </>
        ) : null}
      </SettingsGroup>
      {enabled ? (
        <SettingsGroup title={t("settingsDictationOutput")}>
          <div className="px-3 py-2">
            <TwoWay
              label={t("hotkeyOutputMode")}
              value={output}
              choices={[
                ["clipboard", "hotkeyOutputClipboard"],
                ["type", "hotkeyOutputType"],
              ]}
              onChange={service ? service.setHotkeyOutputMode : setStoredOutput}
            />
          </div>
          <SwitchRow label={t("normalizeHotkeyOutput")} description={t("normalizeHotkeyOutputInfo")} checked={normalize} onChange={service ? service.setHotkeyNormalizeOutput : setStoredNormalize} />
          <ActionRow label={t("aiDictationTask")} badge={t(cleanUpOn ? "on" : "off")} icon="chevron-right" onAction={() => openPage("ai-dictation")} />
        </SettingsGroup>
      ) : null}
    </div>
  );
}
