// The settings dialog's pure rules: opening by id, the transcription language
// list, recent languages and the Whisper options' defaults.
import type { SearchGroup, SearchItem } from "../../views/search-select";
import { DEFAULT_MODEL_OPTIONS, type ModelOptions } from "../keys";

export const SECTION_GROUPS = [
  ["general", "privacy"],
  ["transcription", "models", "tuning"],
  ["recording", "dictation", "ai", "phone"],
  ["api", "advanced"],
] as const;
export type SectionId = (typeof SECTION_GROUPS)[number][number];
export const SECTION_IDS: readonly SectionId[] = SECTION_GROUPS.flat();

export const PAGE_SECTIONS = {
  "whisper-options": "tuning",
  "audio-processing": "tuning",
  "model-catalog": "models",
  "auto-export": "transcription",
  "phone-pairing": "phone",
  "ai-summary": "ai",
  "ai-dictation": "ai",
} as const satisfies Record<string, SectionId>;
export type PageId = keyof typeof PAGE_SECTIONS;

export interface DialogPlace {
  section: SectionId;
  page: PageId | null;
}

// A page id opens its section on that page; a section id that section; anything else General.
export function startPlace(id: string): DialogPlace {
  if (Object.prototype.hasOwnProperty.call(PAGE_SECTIONS, id)) return { section: PAGE_SECTIONS[id as PageId], page: id as PageId };
  if ((SECTION_IDS as readonly string[]).includes(id)) return { section: id as SectionId, page: null };
  return { section: "general", page: null };
}

export interface RecentLanguage {
  code: string;
  ts: number;
}

export const RECENT_LIMIT = 5;
const WEEK_MS = 7 * 24 * 60 * 60 * 1000;

export function readRecent(value: unknown): RecentLanguage[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (v): v is RecentLanguage => typeof v === "object" && v !== null && typeof (v as RecentLanguage).code === "string" && typeof (v as RecentLanguage).ts === "number",
  );
}

// The chosen language goes to the front; "auto" never enters the list.
export function addRecent(list: unknown, code: string, now: number): RecentLanguage[] {
  const current = readRecent(list);
  if (code === "auto") return current;
  return [{ code, ts: now }, ...current.filter((r) => r.code !== code)].slice(0, RECENT_LIMIT);
}

export interface LanguageListInput {
  codes: readonly string[];
  detection: boolean;
  displayLanguage: string;
  interfaceLanguage: string;
  recent: unknown;
  now: number;
  query: string;
  autoLabel: string;
  groupLabels: { recent: string; popular: string; others: string };
}

function displayName(code: string, displayLanguage: string): string | null {
  try {
    const name = new Intl.DisplayNames([displayLanguage], { type: "language", fallback: "none" }).of(code);
    return name ?? null;
  } catch {
    return null;
  }
}

export function languageItems(codes: readonly string[], displayLanguage: string): SearchItem[] {
  const collator = new Intl.Collator(displayLanguage);
  return codes
    .map((code) => {
      const english = displayName(code, "en");
      return { code, label: displayName(code, displayLanguage) ?? code, keywords: english ? [english] : [] };
    })
    .sort((a, b) => collator.compare(a.label, b.label));
}

function matches(item: SearchItem, q: string): boolean {
  const needle = q.toLowerCase();
  return [item.label, item.code, ...(item.keywords ?? [])].some((s) => s.toLowerCase().includes(needle));
}

export function languageGroups(input: LanguageListInput): SearchGroup[] {
  const items = languageItems(input.codes, input.displayLanguage);
  const auto: SearchItem | null = input.detection ? { code: "auto", label: input.autoLabel, emphasis: true } : null;
  const query = input.query.trim();
  if (query) return [{ items: [...(auto && matches(auto, query) ? [auto] : []), ...items.filter((i) => matches(i, query))] }];

  const byCode = new Map(items.map((i) => [i.code, i]));
  const taken = new Set<string>();
  const recent: SearchItem[] = [];
  for (const r of readRecent(input.recent)) {
    const item = byCode.get(r.code);
    if (item && r.ts > input.now - WEEK_MS && !taken.has(r.code)) {
      recent.push(item);
      taken.add(r.code);
    }
  }
  const popularCodes = new Set(["en", "hi", "es", input.interfaceLanguage]);
  const popular = items.filter((i) => popularCodes.has(i.code) && !taken.has(i.code));
  for (const p of popular) taken.add(p.code);
  const others = items.filter((i) => !taken.has(i.code));
  return [
    ...(auto ? [{ items: [auto] }] : []),
    { label: input.groupLabels.recent, items: recent },
    { label: input.groupLabels.popular, items: popular },
    { label: input.groupLabels.others, items: others },
  ];
}

// The catalogue's "Auto Detect 🌐" without its emoji.
export function stripTrailingEmoji(text: string): string {
  return text.replace(/[\s\p{Extended_Pictographic}\uFE0F\u200D]+$/u, "").trim();
}

const OPTION_DEFAULTS: Record<string, unknown> = { ...DEFAULT_MODEL_OPTIONS, max_text_ctx: undefined, max_sentence_len: undefined };

// Customized: translate is set, or any option but lang and verbose left its default.
export function isCustomized(options: Partial<ModelOptions> | null | undefined): boolean {
  if (!options) return false;
  if (options.translate) return true;
  for (const [key, value] of Object.entries(options)) {
    if (key === "lang" || key === "verbose" || key === "translate") continue;
    if (value === undefined || value === null) continue;
    if ((key === "max_text_ctx" || key === "max_sentence_len") && value === 0) continue;
    if (value !== OPTION_DEFAULTS[key]) return true;
  }
  return false;
}

export function resetModelOptions(options: Partial<ModelOptions> | null | undefined): ModelOptions {
  return { ...DEFAULT_MODEL_OPTIONS, lang: options?.lang ?? DEFAULT_MODEL_OPTIONS.lang, verbose: options?.verbose ?? DEFAULT_MODEL_OPTIONS.verbose, translate: false };
}

export const PROMPT_LIMIT = 1024;

// The logs as a collapsible block for pasting into a report.
export function logsBlock(logs: string): string {
  return `<details>\n<summary>logs</summary>\n\n\`\`\`console\n${logs}\n\`\`\`\n</details>`;
}
