// The prompt presets of the AI tasks. The prompts are fixed English: the model is
// told the answer's language through "{language}", not by translating the prompt.
import type { MessageKey } from "../i18n/messages";

export type AiTask = "summary" | "dictation";
export type PromptPlaceholder = "{transcript}" | "{text}" | "{language}" | "{speakers}";

export interface AiPreset {
  id: string;
  task: AiTask;
  prompt: string;
}

const FRAME_HEAD = "Output only the requested content. No introductions, explanations, or commentary.";
const QUOTES = '"""';

function framed(task: AiTask, instruction: readonly string[]): string {
  const slot = task === "summary" ? "{transcript}" : "{text}";
  return [FRAME_HEAD, "", ...instruction, "", QUOTES, slot, QUOTES].join("\n");
}

function preset(id: string, task: AiTask, instruction: readonly string[]): AiPreset {
  return { id, task, prompt: framed(task, instruction) };
}

export const AI_PRESETS: readonly AiPreset[] = [
  preset("summary", "summary", [
    "Write a concise summary of this transcript in {language} using markdown. Include:",
    "- A short overview paragraph",
    "- 3-5 key takeaways as bullet points",
    "- Action items as a checklist if there are any",
  ]),
  preset("meeting-notes", "summary", [
    "Turn this transcript into structured meeting notes in {language} using markdown. Include:",
    "- **Topics discussed** as headings",
    "- Key points under each topic",
    "- **Decisions** highlighted in bold",
    "- **Action items** as a checklist at the end",
  ]),
  preset("tldr", "summary", [
    "Write a TL;DR of this transcript in {language} using markdown. Start with a one-paragraph overview, then list the 3-5 most important takeaways as bold bullet points.",
  ]),
  preset("translate", "summary", [
    "Translate this transcript into {language} (the current app language). Preserve the original structure and formatting. Use markdown headings and paragraphs. Do not wrap the output in fenced code blocks.",
  ]),
  preset("article", "summary", [
    "Rewrite this transcript as a clean, well-structured article in {language}. Use markdown headings and paragraphs.",
  ]),
  preset("punctuation", "dictation", [
    "This is dictated speech. Fix punctuation, capitalization and obvious speech-to-text mistakes. Keep every word and the original language; do not add, remove, translate, summarize or rephrase anything. Return the corrected text only.",
  ]),
  preset("formal", "dictation", [
    "This is dictated speech. Rewrite it as polished, formal prose in the same language, keeping the meaning and every fact. Return the text only.",
  ]),
  preset("casual", "dictation", [
    "This is dictated speech. Make it read like a relaxed chat message in the same language, keeping the meaning. Return the text only.",
  ]),
];

export const CUSTOM_PRESET = "custom";

const LABELS: Record<string, MessageKey> = {
  summary: "presetSummary",
  "meeting-notes": "presetMeetingNotes",
  tldr: "presetTldr",
  translate: "presetTranslate",
  article: "presetArticle",
  punctuation: "presetPunctuation",
  formal: "presetFormal",
  casual: "presetCasual",
};

// The catalogue message that names a preset; any other id is the custom prompt.
export function presetLabelKey(id: string): MessageKey {
  return (Object.prototype.hasOwnProperty.call(LABELS, id) ? LABELS[id] : undefined) ?? "presetCustom";
}

export function presetsFor(task: AiTask): AiPreset[] {
  return AI_PRESETS.filter((p) => p.task === task);
}

export function findPreset(id: string): AiPreset | undefined {
  return AI_PRESETS.find((p) => p.id === id);
}

// The prompt of a preset, or empty text for an unknown id.
export function presetPrompt(id: string): string {
  return findPreset(id)?.prompt ?? "";
}

// The preset a prompt came from, or "custom" when it is no preset's prompt of the task.
export function presetOfPrompt(task: AiTask, prompt: string): string {
  return presetsFor(task).find((p) => p.prompt === prompt)?.id ?? CUSTOM_PRESET;
}

// The placeholders the prompt editor offers, with the message that says what each means.
export const TASK_PLACEHOLDERS: Record<AiTask, readonly { placeholder: PromptPlaceholder; meaning: MessageKey }[]> = {
  summary: [
    { placeholder: "{transcript}", meaning: "placeholderTranscript" },
    { placeholder: "{language}", meaning: "placeholderLanguage" },
    { placeholder: "{speakers}", meaning: "placeholderSpeakers" },
  ],
  dictation: [
    { placeholder: "{text}", meaning: "placeholderText" },
    { placeholder: "{language}", meaning: "placeholderLanguage" },
  ],
};

// The placeholder a task's prompt cannot do without (or the older "%s").
export function requiredPlaceholder(task: AiTask): PromptPlaceholder {
  return task === "summary" ? "{transcript}" : "{text}";
}
