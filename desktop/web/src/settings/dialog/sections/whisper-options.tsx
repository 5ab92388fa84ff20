import { useId, useState } from "react";
import { useMessages } from "../../../i18n/use-messages";
import { configBridge, type ConfigBridge } from "../../bridge";
import { modelOptionsOf, type ModelOptions } from "../../keys";
import { useSettings } from "../../provider";
import { useSetting } from "../../use-setting";
import { FieldRow, NumberStepper, SettingsGroup, SwitchRow } from "../controls";
import { PROMPT_LIMIT, resetModelOptions } from "../logic";
import { ChoiceSelect } from "./common";

export function logicalProcessors(): number {
  const n = typeof navigator !== "undefined" ? navigator.hardwareConcurrency : 0;
  return n && n > 0 ? n : 8;
}

export function WhisperOptionsPage({ bridge = configBridge }: { bridge?: ConfigBridge }) {
  const t = useMessages();
  const settings = useSettings();
  const [stored, setStored] = useSetting("transcription.modelOptions", undefined, bridge);
  const o = modelOptionsOf(stored);
  const [wordNote, setWordNote] = useState(false);
  const [lenNote, setLenNote] = useState(false);
  const change = (patch: Partial<ModelOptions>) => setStored((c) => ({ ...modelOptionsOf(c), ...patch }));
  const promptId = useId();
  const prompt = o.init_prompt ?? "";
  const noPrompts = settings.modelMetadata?.capabilities.text_prompts === false;
  const greedy = o.sampling_strategy === "greedy";
  return (
    <div className="flex flex-col gap-4" data-settings-page="whisper-options">
      <SettingsGroup>
        <SwitchRow label={t("settingsTranslate")} description={o.translate ? t("settingsTranslateOn") : t("settingsTranslateHint")} checked={o.translate === true} onChange={(translate) => change({ translate })} />
        <SwitchRow
          label={t("settingsWordTimestamps")}
          description={t("settingsWordTimestampsHint")}
          checked={o.word_timestamps}
          onChange={(word_timestamps) => {
            change({ word_timestamps });
            setWordNote(word_timestamps && !o.max_sentence_len);
            if (word_timestamps) setLenNote(false);
          }}
        >
          {wordNote ? (
            <p role="note" className="mt-1 text-sm text-amber-600">
              {t("settingsWordNeedsLength")}
              <br />
              {t("settingsWordNeedsLengthHow")}
            </p>
          ) : null}
        </SwitchRow>
        <FieldRow label={t("settingsMaxSentenceLen")} help={t("settingsMaxSentenceLenHelp")}>
          <NumberStepper
            label={t("settingsMaxSentenceLen")}
            value={o.max_sentence_len ?? 0}
            min={0}
            max={512}
            onChange={(max_sentence_len) => {
              change({ max_sentence_len });
              setLenNote(!o.word_timestamps);
              if (max_sentence_len > 0) setWordNote(false);
            }}
          />
          {lenNote ? (
            <p role="note" className="text-sm text-amber-600">
              {t("settingsLenNeedsWords")}
              <br />
              {t("settingsLenNeedsWordsReset")}
            </p>
          ) : null}
        </FieldRow>
        <FieldRow
          label={t("settingsPrompt")}
          htmlFor={promptId}
          help={
            <>
              {t("settingsPromptHelp")}
              {prompt ? <span className="block">{`${PROMPT_LIMIT - prompt.length} ${t("characters")} ${t("left").toLowerCase()}`}</span> : null}
              {prompt && noPrompts ? <span className="block">{t("settingsPromptUnused")}</span> : null}
            </>
          }
        >
          <textarea
            id={promptId}
            rows={4}
            maxLength={PROMPT_LIMIT}
            className="rounded-lg border border-line bg-surface px-2 py-1"
            placeholder={t("settingsPromptPlaceholder")}
            value={prompt}
            onChange={(e) => change({ init_prompt: e.target.value.slice(0, PROMPT_LIMIT) })}
          />
        </FieldRow>
      </SettingsGroup>
      <SettingsGroup title={t("settingsAdvanced")}>
        <ChoiceSelect
          label={t("settingsSampling")}
          help={t("settingsSamplingHelp")}
          value={o.sampling_strategy}
          choices={[
            { value: "beam search", label: t("settingsBeamSearch") },
            { value: "greedy", label: t("settingsGreedy") },
          ]}
          onChange={(sampling_strategy) => change({ sampling_strategy })}
        />
        {greedy ? (
          <FieldRow label={t("settingsBestOf")} help={t("settingsBestOfHelp")}>
            <NumberStepper label={t("settingsBestOf")} value={o.best_of ?? 5} min={1} max={8} onChange={(best_of) => change({ best_of })} />
          </FieldRow>
        ) : (
          <FieldRow label={t("settingsBeamSize")} help={t("settingsBeamSizeHelp")}>
            <NumberStepper label={t("settingsBeamSize")} value={o.beam_size ?? 5} min={1} max={8} onChange={(beam_size) => change({ beam_size })} />
          </FieldRow>
        )}
        <FieldRow label={t("settingsTemperature")} help={t("settingsTemperatureHelp")}>
          <NumberStepper label={t("settingsTemperature")} value={o.temperature ?? 0} min={0} max={1} step={0.1} onChange={(temperature) => change({ temperature })} />
        </FieldRow>
        <FieldRow label={t("settingsMaxContext")} help={t("settingsMaxContextHelp")}>
          <NumberStepper label={t("settingsMaxContext")} value={o.max_text_ctx ?? 0} min={0} max={16384} step={64} onChange={(max_text_ctx) => change({ max_text_ctx })} />
        </FieldRow>
        <FieldRow label={t("settingsThreads")} help={t("settingsThreadsHelp")}>
          <NumberStepper label={t("settingsThreads")} value={o.n_threads ?? 1} min={1} max={logicalProcessors()} onChange={(n_threads) => change({ n_threads })} />
        </FieldRow>
      </SettingsGroup>
      <button
        type="button"
        className="self-start rounded-lg px-3 py-1.5 ring-1 ring-line hover:bg-hover"
        onClick={() => {
          setStored((c) => resetModelOptions(c));
          setWordNote(false);
          setLenNote(false);
        }}
      >
        {t("settingsResetWhisper")}
      </button>
    </div>
  );
}
