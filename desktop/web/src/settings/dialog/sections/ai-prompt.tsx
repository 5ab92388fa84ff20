// The prompt pages of the two AI tasks: the task's switch, the preset to start
// from, the prompt editor with its placeholders and, for dictation, a try-out.
import { useLayoutEffect, useId, useRef, useState } from "react";
import { DEFAULT_LIMITS, makeAiClient } from "../../../ai/clients";
import { fillPrompt, promptIsValid } from "../../../ai/budget";
import { CUSTOM_PRESET, presetLabelKey, presetsFor, requiredPlaceholder, TASK_PLACEHOLDERS, type AiTask } from "../../../ai/presets";
import { aiSettingsWithKeys, withPreset, withPrompt } from "../../../ai/settings";
import { useMessages } from "../../../i18n/use-messages";
import { errorText } from "../../../shared/values";
import { configBridge, type ConfigBridge } from "../../bridge";
import { keyWritesDone } from "../ai-key-field";
import { FieldRow, SettingsGroup, SwitchRow } from "../controls";
import { useAiSettings } from "./ai";
import type { PageProps } from "./common";

// The text with `insert` in place of [start, end) and where the caret goes after it.
export function insertAt(text: string, insert: string, selection: { start: number; end: number } | null): { text: string; caret: number } {
  const start = selection ? Math.min(selection.start, text.length) : text.length;
  const end = selection ? Math.min(Math.max(selection.end, start), text.length) : text.length;
  return { text: text.slice(0, start) + insert + text.slice(end), caret: start + insert.length };
}

type TryState = { kind: "idle" } | { kind: "running" } | { kind: "answer"; text: string } | { kind: "empty" } | { kind: "failed"; error: string };

function TryIt({ bridge, prompt, valid }: { bridge: ConfigBridge; prompt: string; valid: boolean }) {
  const t = useMessages();
  const id = useId();
  const [sample, setSample] = useState(() => t("aiTrySample"));
  const [state, setState] = useState<TryState>({ kind: "idle" });
  const run = async () => {
    setState({ kind: "running" });
    try {
      await keyWritesDone();
      const settings = await aiSettingsWithKeys(bridge);
      const answer = (await makeAiClient(settings.connection, DEFAULT_LIMITS).ask(fillPrompt(prompt, { text: sample, transcript: sample, language: "English" }))).trim();
      setState(answer ? { kind: "answer", text: answer } : { kind: "empty" });
    } catch (e) {
      setState({ kind: "failed", error: errorText(e) });
    }
  };
  return (
    <SettingsGroup title={t("aiTryIt")}>
      <div className="flex flex-col gap-2 px-3 py-2">
        <textarea
          id={id}
          aria-label={t("aiTryIt")}
          rows={2}
          className="rounded-lg border border-line bg-surface px-2 py-1"
          value={sample}
          onChange={(e) => setSample(e.target.value)}
        />
        <div>
          <button
            type="button"
            className="rounded-lg px-2 py-1 text-sm ring-1 ring-line hover:bg-hover disabled:opacity-50"
            disabled={!valid || sample.trim() === "" || state.kind === "running"}
            onClick={() => void run()}
          >
            {t("aiTryIt")}
          </button>
        </div>
        {state.kind === "answer" ? (
          <p data-testid="ai-try-answer" className="whitespace-pre-wrap rounded-lg bg-hover p-2">
            {state.text}
          </p>
        ) : null}
        {state.kind === "empty" ? <p className="text-sm text-muted">{t("aiTryEmpty")}</p> : null}
        {state.kind === "failed" ? (
          <p role="alert" className="whitespace-pre-wrap text-sm text-red-600">
            {state.error}
          </p>
        ) : null}
      </div>
    </SettingsGroup>
  );
}

export function AiPromptPage({ task, bridge = configBridge }: PageProps & { task: AiTask }) {
  const t = useMessages();
  const [ai, update] = useAiSettings(bridge);
  const settings = ai.tasks[task];
  const editorId = useId();
  const presetId = useId();
  const editor = useRef<HTMLTextAreaElement>(null);
  // The editor's last selection; none until it had a caret, so an insertion goes to the end.
  const selection = useRef<{ start: number; end: number } | null>(null);
  const pendingCaret = useRef<number | null>(null);
  const valid = promptIsValid(settings.prompt, task);
  const presets = presetsFor(task);
  const custom = !presets.some((p) => p.id === settings.preset);

  useLayoutEffect(() => {
    const caret = pendingCaret.current;
    const el = editor.current;
    if (caret === null || !el) return;
    pendingCaret.current = null;
    el.focus();
    el.setSelectionRange(caret, caret);
    selection.current = { start: caret, end: caret };
  });

  const remember = () => {
    const el = editor.current;
    if (el) selection.current = { start: el.selectionStart, end: el.selectionEnd };
  };
  const insert = (placeholder: string) => {
    const next = insertAt(settings.prompt, placeholder, selection.current);
    pendingCaret.current = next.caret;
    update((s) => withPrompt(s, task, next.text));
  };

  return (
    <div className="flex flex-col gap-4">
      <SettingsGroup>
        <SwitchRow
          label={t(task === "summary" ? "aiSummaryTask" : "aiDictationTask")}
          description={t(task === "summary" ? "aiSummaryTaskInfo" : "aiDictationTaskInfo")}
          checked={settings.enabled}
          onChange={(on) => update((s) => ({ ...s, tasks: { ...s.tasks, [task]: { ...s.tasks[task], enabled: on } } }))}
        />
      </SettingsGroup>
      <SettingsGroup>
        <FieldRow label={t("aiPresets")} htmlFor={presetId}>
          <select id={presetId} className="rounded-lg border border-line bg-surface px-2 py-1" value={custom ? CUSTOM_PRESET : settings.preset} onChange={(e) => update((s) => withPreset(s, task, e.target.value))}>
            {presets.map((p) => (
              <option key={p.id} value={p.id}>
                {t(presetLabelKey(p.id))}
              </option>
            ))}
            {custom ? (
              <option value={CUSTOM_PRESET} disabled>
                {t("presetCustom")}
              </option>
            ) : null}
          </select>
        </FieldRow>
        <FieldRow label={t("llmPrompt")} htmlFor={editorId}>
          <textarea
            id={editorId}
            ref={editor}
            rows={10}
            spellCheck={false}
            dir="ltr"
            className="rounded-lg border border-line bg-surface px-2 py-1 font-mono text-sm"
            value={settings.prompt}
            aria-invalid={!valid}
            onSelect={remember}
            onKeyUp={remember}
            onMouseUp={remember}
            onChange={(e) => {
              selection.current = { start: e.target.selectionStart, end: e.target.selectionEnd };
              const text = e.target.value;
              update((s) => withPrompt(s, task, text));
            }}
          />
          {!valid ? (
            <span role="alert" className="text-sm text-red-600">
              {t("promptMustContainPlaceholder", { placeholder: requiredPlaceholder(task) })}
            </span>
          ) : null}
          <div className="flex flex-wrap gap-2 pt-1">
            {TASK_PLACEHOLDERS[task].map(({ placeholder, meaning }) => (
              <button
                key={placeholder}
                type="button"
                className="flex items-baseline gap-1 rounded-lg px-2 py-1 text-sm ring-1 ring-line hover:bg-hover"
                // Keeps the editor's selection: the press would move the focus first.
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => insert(placeholder)}
              >
                <code className="font-mono">{placeholder}</code>
                <span className="text-muted">{t(meaning)}</span>
              </button>
            ))}
          </div>
        </FieldRow>
      </SettingsGroup>
      {task === "dictation" ? <TryIt bridge={bridge} prompt={settings.prompt} valid={valid} /> : null}
    </div>
  );
}

export function AiSummaryPage(props: PageProps) {
  return <AiPromptPage {...props} task="summary" />;
}

export function AiDictationPage(props: PageProps) {
  return <AiPromptPage {...props} task="dictation" />;
}
