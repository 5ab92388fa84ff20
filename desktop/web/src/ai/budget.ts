// Filling prompts, the token and byte budgets a context size allows, and the
// cutting of a long transcript into chunks that fit. Pure functions.
import { requiredPlaceholder, type AiTask } from "./presets";

// The longest answer asked of any service, whatever the context size.
export const OUTPUT_TOKEN_CEILING = 8192;
// Room kept for the prompt's own frame and the service's message overhead.
export const PROMPT_RESERVE_TOKENS = 1024;
// A cautious bytes-per-token figure: a budget in bytes never overflows the context.
export const BYTES_PER_TOKEN = 4;

export interface PromptValues {
  transcript?: string;
  text?: string;
  language?: string;
  speakers?: string;
}

// Each step runs over the whole result of the one before it, in this order.
export function fillPrompt(prompt: string, values: PromptValues): string {
  const fallback = values.transcript ?? values.text ?? "";
  return prompt
    .split("%s").join(fallback)
    .split("{transcript}").join(values.transcript ?? fallback)
    .split("{text}").join(values.text ?? fallback)
    .split("{language}").join(values.language ?? "")
    .split("{speakers}").join(values.speakers ?? "");
}

export function outputTokenBudget(contextTokens: number): number {
  return Math.max(1, Math.min(OUTPUT_TOKEN_CEILING, Math.floor(contextTokens / BYTES_PER_TOKEN)));
}

// The bound on the UTF-8 size of what is sent in one request.
export function inputByteBudget(contextTokens: number): number {
  return Math.max(1, contextTokens - outputTokenBudget(contextTokens) - PROMPT_RESERVE_TOKENS) * BYTES_PER_TOKEN;
}

// Bytes of the text in UTF-8, taken by code points (a lone surrogate counts as 3).
export function utf8Length(text: string): number {
  let bytes = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0) ?? 0;
    bytes += cp <= 0x7f ? 1 : cp <= 0x7ff ? 2 : cp <= 0xffff ? 3 : 4;
  }
  return bytes;
}

// Lines in order into chunks that each fit beside the prompt; `promptWithoutTranscript`
// is the prompt already filled with an empty transcript. A line longer than the room
// makes a chunk of its own and is never split. At least one chunk, maybe empty.
export function chunkTranscriptLines(lines: readonly string[], promptWithoutTranscript: string, contextTokens: number): string[] {
  const room = inputByteBudget(contextTokens) - utf8Length(promptWithoutTranscript);
  const chunks: string[] = [];
  let current: string[] = [];
  let cost = 0;
  for (const line of lines) {
    const lineCost = utf8Length(line) + 1;
    if (current.length > 0 && cost + lineCost > room) {
      chunks.push(current.join("\n"));
      current = [];
      cost = 0;
    }
    current.push(line);
    cost += lineCost;
  }
  if (current.length > 0 || chunks.length === 0) chunks.push(current.join("\n"));
  return chunks;
}

// A prompt that never shows the model the text it is about is no use.
export function promptIsValid(prompt: string, task: AiTask): boolean {
  return prompt.includes(requiredPlaceholder(task)) || prompt.includes("%s");
}
