// The settings sections and pages this dialog owns.
import { errorText } from "../../shared/values";
import { useCallback, useEffect, useId, useState } from "react";
import { SUPPORT_ADDRESS } from "../../app/report-bug";
import { autoExportSummary, readAutoExportSettings } from "../../export/auto-export";
import { useMessages } from "../../i18n/use-messages";
import { baseLanguage } from "../../i18n/locales";
import { notifyTranscriptsChanged, projectStore, TRANSCRIPTS_CHANGED } from "../../projects/store";
import { invoke } from "../../shell";
import { clipboard, dialog, opener } from "../../shell/plugins";
import { SearchSelect } from "../../views/search-select";
import { toast } from "../../views/toast";
import { languageChoices } from "../../views/language-choices";
import { configBridge, type ConfigBridge } from "../bridge";
import { DEFAULT_MODEL_OPTIONS, type FfmpegOptions, type ModelOptions, type Theme } from "../keys";
import { useSettings } from "../provider";
import { useSetting } from "../use-setting";
import { ActionRow, FieldRow, NumberStepper, SettingsGroup, SwitchRow } from "./controls";
import { PrivacyPolicyDialog } from "./documents";
import { addRecent, isCustomized, languageGroups, logsBlock, PROMPT_LIMIT, resetModelOptions, stripTrailingEmoji, type PageId } from "./logic";
import { useWindowFocus, type SettingsViewModel } from "./view-model";


export interface SectionProps {
  bridge?: ConfigBridge;
  vm: SettingsViewModel;
  openPage: (page: PageId) => void;
}

function ChoiceSelect<T extends string>({ label, help, value, choices, onChange }: { label: string; help?: string; value: T; choices: { value: T; label: string }[]; onChange: (v: T) => void }) {
  const id = useId();
  return (
    <FieldRow label={label} help={help} htmlFor={id}>
      <select id={id} className="rounded-lg border border-line bg-surface px-2 py-1" value={value} onChange={(e) => onChange(e.target.value as T)}>
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </FieldRow>
  );
}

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

export function TranscriptionLanguagePicker({ bridge = configBridge, now = Date.now }: { bridge?: ConfigBridge; now?: () => number }) {
  const t = useMessages();
  const settings = useSettings();
  const [options, setOptions] = useSetting("transcription.modelOptions", undefined, bridge);
  const [recent, setRecent] = useSetting("transcription.recentLanguages", undefined, bridge);
  const [query, setQuery] = useState("");
  const caps = settings.modelMetadata?.capabilities;
  const codes = caps?.languages ?? [];
  const detection = caps?.language_detection === true;
  const autoLabel = stripTrailingEmoji(t("settingsAutoDetect"));
  const groups = languageGroups({
    codes,
    detection,
    displayLanguage: settings.catalogueLocale,
    interfaceLanguage: baseLanguage(settings.catalogueLocale),
    recent,
    now: now(),
    query,
    autoLabel,
    groupLabels: { recent: t("settingsRecentlyUsed"), popular: t("settingsPopular"), others: t("settingsOthers") },
  });
  const lang = options?.lang ?? "";
  const label =
    lang === "auto" ? autoLabel : (groups.flatMap((g) => g.items).find((i) => i.code === lang)?.label ?? (lang && codes.includes(lang) ? lang : t("settingsSelectLanguage")));
  const empty = codes.length === 0 && !detection;
  return (
    <SearchSelect
      ariaLabel={t("language")}
      value={lang}
      groups={groups}
      query={query}
      onQueryChange={setQuery}
      triggerLabel={empty ? t("settingsNoLanguages") : label}
      emptyLabel={empty ? t("settingsNoLanguages") : t("ui_noMatches")}
      onSelect={(code) => {
        setOptions((o) => ({ ...DEFAULT_MODEL_OPTIONS, ...o, lang: code }));
        if (code !== "auto") setRecent((r) => addRecent(r, code, now()));
      }}
    />
  );
}

function useProjectCount(projectsPath: string | null) {
  const [count, setCount] = useState<number | null>(null);
  const recount = useCallback(async () => {
    try {
      setCount((await projectStore.listProjects(projectsPath)).length);
    } catch (e) {
      console.error("failed to count the projects:", e);
      setCount(0);
    }
  }, [projectsPath]);
  useEffect(() => {
    void recount();
    const on = () => void recount();
    window.addEventListener(TRANSCRIPTS_CHANGED, on);
    return () => window.removeEventListener(TRANSCRIPTS_CHANGED, on);
  }, [recount]);
  return { count, recount };
}

export function TranscriptionSection({ bridge = configBridge, vm, openPage }: SectionProps) {
  const t = useMessages();
  const [autoExport, setAutoExport] = useSetting("transcription.autoExport", undefined, bridge);
  const [sound, setSound] = useSetting("transcription.soundOnFinish", undefined, bridge);
  const [focus, setFocus] = useSetting("transcription.focusOnFinish", undefined, bridge);
  const [projectsPath, setProjectsPath] = useSetting("transcription.projectsPath", undefined, bridge);
  const { count } = useProjectCount(projectsPath ?? null);
  const [deleting, setDeleting] = useState(false);
  const ae = readAutoExportSettings(autoExport);

  const pickFolder = async () => {
    const folder = await dialog.pickFolder().catch((e: unknown) => {
      console.error("failed to choose the projects folder:", e);
      return null;
    });
    if (folder) setProjectsPath(folder);
  };
  const deleteAll = async () => {
    if (!count) return;
    const yes = await dialog.ask(t("settingsDeleteAllAsk", { count }), { title: t("settingsDeleteAll"), kind: "warning" });
    if (!yes) return;
    setDeleting(true);
    try {
      const { deleted, failed } = await projectStore.deleteAllProjects(projectsPath ?? null);
      notifyTranscriptsChanged();
      toast.success(t("settingsDeletedCount", { count: deleted }));
      if (failed > 0) toast.error(t("settingsDeleteFailedCount", { count: failed }));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setDeleting(false);
    }
  };

  return (
    <div className="flex flex-col gap-4">
      <FieldRow label={t("language")}>
        <TranscriptionLanguagePicker bridge={bridge} />
      </FieldRow>
      <SettingsGroup>
        <div className="flex items-center justify-between gap-3 px-3 py-2">
          <span className="flex flex-col">
            <span>{t("autoExportTitle")}</span>
            <span className="text-sm text-muted">{ae.enabled ? autoExportSummary(ae, t) : t("settingsAutoExportOff")}</span>
          </span>
          <span className="flex items-center gap-2">
            <button type="button" className="rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover" onClick={() => openPage("auto-export")}>
              {t("settingsChange")}
            </button>
            <input
              type="checkbox"
              role="switch"
              aria-label={t("autoExportTitle")}
              className="size-4 accent-accent"
              checked={ae.enabled}
              onChange={(e) => {
                const enabled = e.target.checked;
                setAutoExport((c) => ({ ...readAutoExportSettings(c), enabled }));
              }}
            />
          </span>
        </div>
        <SwitchRow label={t("settingsPlaySound")} checked={sound !== false} onChange={setSound} />
        <SwitchRow label={t("settingsFocusWindow")} checked={focus !== false} onChange={setFocus} />
      </SettingsGroup>
      <SettingsGroup title={t("settingsProjectsFolder")}>
        <div className="flex items-center gap-2 px-3 py-2">
          <input
            readOnly
            dir="ltr"
            aria-label={t("settingsProjectsFolder")}
            className="min-w-0 flex-1 rounded-lg border border-line bg-surface px-2 py-1 text-sm"
            value={projectsPath ?? vm.defaultProjectsPath ?? ""}
          />
          {projectsPath ? (
            <button type="button" className="rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover" onMouseDown={(e) => e.button === 0 && setProjectsPath(null)}>
              {t("ui_reset")}
            </button>
          ) : null}
          <button type="button" className="rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover" onMouseDown={(e) => e.button === 0 && void pickFolder()}>
            {t("settingsChangeFolder")}
          </button>
        </div>
        <ActionRow
          label={t("settingsDeleteAll")}
          description={count ? t("settingsDeleteAllCount", { count }) : t("settingsNothingSaved")}
          icon="trash"
          destructive
          onClickOnly
          disabled={deleting || !count}
          onAction={() => void deleteAll()}
        />
      </SettingsGroup>
    </div>
  );
}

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

export function logicalProcessors(): number {
  const n = typeof navigator !== "undefined" ? navigator.hardwareConcurrency : 0;
  return n && n > 0 ? n : 8;
}

export function WhisperOptionsPage({ bridge = configBridge }: { bridge?: ConfigBridge }) {
  const t = useMessages();
  const settings = useSettings();
  const [stored, setStored] = useSetting("transcription.modelOptions", undefined, bridge);
  const o: ModelOptions = { ...DEFAULT_MODEL_OPTIONS, ...stored };
  const [wordNote, setWordNote] = useState(false);
  const [lenNote, setLenNote] = useState(false);
  const change = (patch: Partial<ModelOptions>) => setStored((c) => ({ ...DEFAULT_MODEL_OPTIONS, ...c, ...patch }));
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

const FFMPEG_DEFAULTS: FfmpegOptions = { normalize_loudness: false, custom_command: null };

export const FFMPEG_HELP_PARTS = ["ffmpeg -i ", "{input}", " -ar 16000 -ac 1 -c:a pcm_s16le ", "{custom_command}", " -hide_banner -y -loglevel error"] as const;

export function AudioProcessingPage({ bridge = configBridge }: { bridge?: ConfigBridge }) {
  const t = useMessages();
  const [stored, setStored] = useSetting("transcription.ffmpegOptions", undefined, bridge);
  const o: FfmpegOptions = { ...FFMPEG_DEFAULTS, ...(stored as Partial<FfmpegOptions> | null) };
  const id = useId();
  const change = (patch: Partial<FfmpegOptions>) => setStored((c) => ({ ...FFMPEG_DEFAULTS, ...(c as Partial<FfmpegOptions> | null), ...patch }));
  return (
    <div className="flex flex-col gap-4" data-settings-page="audio-processing">
      <SettingsGroup>
        <SwitchRow label={t("settingsNormalize")} description={t("settingsNormalizeHint")} checked={o.normalize_loudness} onChange={(normalize_loudness) => change({ normalize_loudness })} />
        <FieldRow
          label={t("settingsCustomCommand")}
          htmlFor={id}
          help={
            <code dir="ltr" data-testid="ffmpeg-help" className="block text-xs">
              {FFMPEG_HELP_PARTS.map((p, i) => (
                <span key={i} className={p.startsWith("{") ? "text-accent" : undefined}>
                  {p}
                </span>
              ))}
            </code>
          }
        >
          <input
            id={id}
            dir="ltr"
            className="rounded-lg border border-line bg-surface px-2 py-1 font-mono text-sm"
            placeholder={o.normalize_loudness ? "-af loudnorm=I=-16:TP=-1.5:LRA=11" : "-af ..."}
            value={o.custom_command ?? ""}
            onChange={(e) => change({ custom_command: e.target.value ? e.target.value : null })}
          />
        </FieldRow>
      </SettingsGroup>
      <button type="button" className="self-start rounded-lg px-3 py-1.5 ring-1 ring-line hover:bg-hover" onClick={() => setStored({ ...FFMPEG_DEFAULTS })}>
        {t("settingsResetAudio")}
      </button>
    </div>
  );
}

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
      </SettingsGroup>
    </div>
  );
}

export function AgentsSection({ bridge = configBridge, vm }: SectionProps) {
  const t = useMessages();
  const [unload] = useSetting("model.unloadTimeoutMinutes", undefined, bridge);
  const url = vm.apiBaseUrl;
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
      <hr className="border-line" />
      <SettingsGroup>
        <ActionRow label={t("settingsConfigFile")} icon="document-text" onAction={() => void revealConfig()} />
      </SettingsGroup>
    </div>
  );
}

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
    </div>
  );
}
