// The AI Assistant section: the two tasks, the connection to the chosen service
// with its check, and for Claude the vendor's usage pages.
import { useEffect, useId, useMemo, useRef, useState, type ReactNode } from "react";
import {
  AI_PLATFORMS,
  aiSettingsWithKeys,
  CONTEXT_TOKENS_MAX,
  CONTEXT_TOKENS_MIN,
  CONTEXT_TOKENS_STEP,
  DEFAULT_OPENAI_BASE_URL,
  readAiSettings,
  updateAiSettings,
  withPlatform,
  type AiConnection,
  type AiPlatform,
  type AiSettings,
} from "../../../ai/settings";
import { presetLabelKey } from "../../../ai/presets";
import type { MessageKey } from "../../../i18n/messages";
import { useMessages } from "../../../i18n/use-messages";
import { clipboard, opener } from "../../../shell/plugins";
import { Icon } from "../../../views/icons";
import { configBridge, type ConfigBridge } from "../../bridge";
import { useSetting } from "../../use-setting";
import { keyWritesDone, ApiKeyField } from "../ai-key-field";
import { ActionRow, FieldRow, NumberStepper, SettingsGroup, SwitchRow } from "../controls";
import { ChoiceSelect, type SectionProps } from "./common";

// The vendor's console and documentation; only the paths are ours to keep right.
const CLAUDE_CONSOLE = "https://console.anthropic.com";
const CLAUDE_DOCS = "https://docs.anthropic.com";
const OLLAMA_LIBRARY = "https://ollama.com/library/";
export const AI_LINKS = {
  keys: `${CLAUDE_CONSOLE}/settings/keys`,
  limits: `${CLAUDE_CONSOLE}/settings/limits`,
  cost: `${CLAUDE_CONSOLE}/settings/cost`,
  claudeModels: `${CLAUDE_DOCS}/en/docs/about-claude/models`,
  ollamaModel: (model: string) => OLLAMA_LIBRARY + encodeURIComponent(model.trim()).replace(/%3A/gi, ":"),
};
// How long the copy button shows its check mark.
export const COPIED_MS = 2000;

const PLATFORM_LABELS: Record<AiPlatform, MessageKey> = {
  claude: "aiPlatformClaude",
  ollama: "aiPlatformOllama",
  openai: "aiPlatformOpenAiCompatible",
};

function openLink(url: string): void {
  opener.openUrl(url).catch((e: unknown) => console.error("failed to open the link:", e));
}

// The "ai" value as the views see it, redrawn on every change of the key.
export function useAiSettings(bridge: ConfigBridge): [AiSettings, (change: (s: AiSettings) => AiSettings) => void] {
  const [raw] = useSetting("ai", undefined, bridge);
  const [legacy] = useSetting("summarize.llm", undefined, bridge);
  // Read again whenever either stored value changes.
  const settings = useMemo(() => readAiSettings(bridge), [bridge, raw, legacy]);
  return [settings, (change) => updateAiSettings(bridge, change)];
}

function FindHere({ url }: { url: string }) {
  const t = useMessages();
  return (
    <button type="button" className="text-accent underline" onClick={() => openLink(url)}>
      {t("findHere")}
    </button>
  );
}

function TextField({ label, value, placeholder, help, mono, onChange }: { label: string; value: string; placeholder?: string; help?: ReactNode; mono?: boolean; onChange: (v: string) => void }) {
  const id = useId();
  return (
    <FieldRow label={label} help={help} htmlFor={id}>
      <input
        id={id}
        spellCheck={false}
        className={`rounded-lg border border-line bg-surface px-2 py-1 ${mono ? "font-mono" : ""}`}
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
      />
    </FieldRow>
  );
}

// A task: its preset's label, "Edit prompt…" and the task's switch.
function TaskRow({ label, preset, enabled, onEdit, onToggle, children }: { label: string; preset: string; enabled: boolean; onEdit: () => void; onToggle: (on: boolean) => void; children?: ReactNode }) {
  const t = useMessages();
  const id = useId();
  return (
    <div className="flex flex-col px-3 py-2">
      <div className="flex items-center justify-between gap-3">
        <label htmlFor={id} className="flex flex-col">
          <span>{label}</span>
          <span className="text-sm text-muted">{t(presetLabelKey(preset))}</span>
        </label>
        <div className="flex items-center gap-3">
          <button type="button" className="rounded-lg px-2 py-1 text-sm ring-1 ring-line hover:bg-hover" onClick={onEdit}>
            {t("aiEditPrompt")}
          </button>
          <input id={id} type="checkbox" role="switch" className="size-4 accent-accent" checked={enabled} onChange={(e) => onToggle(e.target.checked)} />
        </div>
      </div>
      {children}
    </div>
  );
}

function TestConnectionRow({ bridge, vm }: Pick<SectionProps, "vm"> & { bridge: ConfigBridge }) {
  const t = useMessages();
  const test = vm.aiTest;
  const state = test.state;
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const description = "ok" in state ? (state.ok ? t("aiTestOk", { ms: state.ms }) : t("checkError")) : t("aiTestInfo");
  const copy = (text: string) => {
    clipboard.writeText(text).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      (e: unknown) => console.error("failed to copy the error:", e),
    );
  };
  return (
    <div className="flex flex-col gap-2 px-3 py-2">
      <div className="flex items-center justify-between gap-3">
        <span className="flex flex-col">
          <span>{t("aiTestConnection")}</span>
          <span className={`text-sm ${"ok" in state && !state.ok ? "text-red-600" : "text-muted"}`} aria-live="polite">
            {description}
          </span>
        </span>
        <button
          type="button"
          className="rounded-lg px-2 py-1 text-sm ring-1 ring-line hover:bg-hover disabled:opacity-50"
          disabled={"kind" in state && state.kind === "running"}
          onClick={() =>
            test.run(async () => {
              // A key typed a moment ago must be in the store before it is read back.
              await keyWritesDone();
              return (await aiSettingsWithKeys(bridge)).connection;
            })
          }
        >
          {t("runLlmCheck")}
        </button>
      </div>
      {"ok" in state && !state.ok ? (
        <div role="alert" className="flex items-start justify-between gap-2 rounded-lg bg-red-500/10 p-2 text-sm">
          <pre className="whitespace-pre-wrap break-words font-mono">{state.error}</pre>
          <button type="button" aria-label={copied ? t("aiCopied") : t("copy")} title={t("copy")} className="shrink-0 rounded p-1 hover:bg-hover" onClick={() => copy(state.error)}>
            <Icon name={copied ? "check" : "clipboard-copy"} size={16} />
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function AiSection({ bridge = configBridge, vm, openPage }: SectionProps) {
  const t = useMessages();
  const [ai, update] = useAiSettings(bridge);
  const c = ai.connection;
  const { summary, dictation } = ai.tasks;
  // Any change of the connection makes an earlier check meaningless.
  const setConnection = (change: (c: AiConnection) => AiConnection) => {
    vm.aiTest.clear();
    update((s) => ({ ...s, connection: change(s.connection) }));
  };
  const field = (name: "model" | "ollamaBaseUrl" | "openaiBaseUrl") => (v: string) => setConnection((cur) => ({ ...cur, [name]: v }));
  const modelField = (help?: ReactNode) => <TextField label={t("llmModel")} value={c.model} placeholder={withPlatform(ai, c.platform).connection.model} help={help} mono onChange={field("model")} />;

  return (
    <div className="flex flex-col gap-4">
      <SettingsGroup title={t("aiTasks")}>
        <TaskRow
          label={t("aiSummaryTask")}
          preset={summary.preset}
          enabled={summary.enabled}
          onEdit={() => openPage("ai-summary")}
          onToggle={(on) => update((s) => ({ ...s, tasks: { ...s.tasks, summary: { ...s.tasks.summary, enabled: on } } }))}
        />
        {summary.enabled ? (
          <SwitchRow
            label={t("autoSummarizeOnFinish")}
            description={t("autoSummarizeOnFinishInfo")}
            checked={summary.autoOnFinish}
            onChange={(on) => update((s) => ({ ...s, tasks: { ...s.tasks, summary: { ...s.tasks.summary, autoOnFinish: on } } }))}
          />
        ) : null}
        <TaskRow
          label={t("aiDictationTask")}
          preset={dictation.preset}
          enabled={dictation.enabled}
          onEdit={() => openPage("ai-dictation")}
          onToggle={(on) => update((s) => ({ ...s, tasks: { ...s.tasks, dictation: { ...s.tasks.dictation, enabled: on } } }))}
        />
      </SettingsGroup>

      <SettingsGroup title={t("connection")}>
        <ChoiceSelect
          label={t("llmPlatform")}
          value={c.platform}
          choices={AI_PLATFORMS.map((p) => ({ value: p, label: t(PLATFORM_LABELS[p]) }))}
          onChange={(p) => {
            vm.aiTest.clear();
            update((s) => withPlatform(s, p));
          }}
        />
        {c.platform === "claude" ? (
          <>
            <ApiKeyField
              field="claudeApiKey"
              label={t("llmApiKey")}
              placeholder={t("pasteApiKey")}
              help={
                <>
                  {t("infoLlmApiKey")} <FindHere url={AI_LINKS.keys} />
                </>
              }
              bridge={bridge}
              onChanged={vm.aiTest.clear}
            />
            {modelField(<FindHere url={AI_LINKS.claudeModels} />)}
          </>
        ) : null}
        {c.platform === "ollama" ? (
          <>
            <TextField label={t("ollamaBaseUrl")} value={c.ollamaBaseUrl} mono onChange={field("ollamaBaseUrl")} />
            {modelField(<FindHere url={AI_LINKS.ollamaModel(c.model)} />)}
          </>
        ) : null}
        {c.platform === "openai" ? (
          <>
            <TextField label={t("baseUrl")} value={c.openaiBaseUrl} placeholder={DEFAULT_OPENAI_BASE_URL} mono onChange={field("openaiBaseUrl")} />
            <ApiKeyField field="openaiApiKey" label={t("apiKey")} placeholder={t("optionalLocalServerKey")} bridge={bridge} onChanged={vm.aiTest.clear} />
            {modelField()}
          </>
        ) : null}
        <FieldRow
          label={t("contextSize")}
          help={
            <>
              {t("infoContextSize")}
              <span className="block">{t("contextSizeRuleOfThumb")}</span>
            </>
          }
        >
          <NumberStepper
            label={t("contextSize")}
            value={c.contextTokens}
            min={CONTEXT_TOKENS_MIN}
            max={CONTEXT_TOKENS_MAX}
            step={CONTEXT_TOKENS_STEP}
            onChange={(v) => setConnection((cur) => ({ ...cur, contextTokens: v }))}
          />
        </FieldRow>
        <TestConnectionRow bridge={bridge} vm={vm} />
      </SettingsGroup>

      {c.platform === "claude" ? (
        <SettingsGroup title={t("settingsUsageAndBilling")}>
          <ActionRow label={t("setMonthlySpendLimit")} icon="external-link" onClickOnly onAction={() => openLink(AI_LINKS.limits)} />
          <ActionRow label={t("llmCurrentCost")} icon="external-link" onClickOnly onAction={() => openLink(AI_LINKS.cost)} />
        </SettingsGroup>
      ) : null}
    </div>
  );
}
