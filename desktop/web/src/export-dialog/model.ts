// What the export dialog shows and saves, as pure functions of the job, the
// stored options and the dialog's direction.
import { exportLines, type ExportLine, type LineMode, type SpeakerNames, type TranscriptSegment } from "../transcript/model";
import {
  exportExtensions,
  renderExportText,
  type ExportContent,
  type ExportFormat,
  type ExportRenderOptions,
  type ExportTheme,
  type TextDirection,
} from "../export/text";
import type { ExportOptions } from "../settings/keys";

// The format list, in its order, with the keys of its label and description.
export const EXPORT_FORMATS = [
  { id: "normal", label: "exportFormatText", description: "exportFormatTextDescription" },
  { id: "md", label: "exportFormatMarkdown", description: "exportFormatMarkdownDescription" },
  { id: "srt", label: "exportFormatSrt", description: "exportFormatSrtDescription" },
  { id: "vtt", label: "exportFormatVtt", description: "exportFormatVttDescription" },
  { id: "html", label: "exportFormatHtml", description: "exportFormatHtmlDescription" },
  { id: "json", label: "exportFormatJson", description: "exportFormatJsonDescription" },
  { id: "csv", label: "exportFormatCsv", description: "exportFormatCsvDescription" },
  { id: "docx", label: "exportFormatDocx", description: "exportFormatDocxDescription" },
  { id: "pdf", label: "exportFormatPdf", description: "exportFormatPdfDescription" },
] as const satisfies readonly { id: ExportFormat; label: string; description: string }[];

export type FormatEntry = (typeof EXPORT_FORMATS)[number];

export const isExportFormat = (v: unknown): v is ExportFormat => typeof v === "string" && Object.hasOwn(exportExtensions, v);

// Cues always carry their times.
export const timestampsLocked = (format: ExportFormat) => format === "srt" || format === "vtt";
// Formats shown through the HTML preview and saved as files only.
export const showsHtml = (format: ExportFormat) => format === "html" || format === "docx" || format === "pdf";
export const copyOffered = (format: ExportFormat) => !showsHtml(format);

export interface ExportJobView {
  name: string;
  path: string;
  segments: readonly TranscriptSegment[];
  summary?: string | undefined;
  speakerNames?: SpeakerNames | undefined;
}

export const hasSummary = (job: { summary?: string | undefined } | null) => (job?.summary ?? "").trim() !== "";

export interface StoredChoices {
  format: ExportFormat;
  content: ExportContent;
  theme: ExportTheme;
  showTimestamps: boolean;
  showSpeakers: boolean;
}

// The stored options as the dialog uses them: unknown values take their defaults.
export function readChoices(stored: ExportOptions): StoredChoices {
  const content = stored.content === "summary" || stored.content === "both" ? stored.content : "transcript";
  return {
    format: isExportFormat(stored.format) ? stored.format : "pdf",
    content,
    theme: stored.theme === "dark" ? "dark" : "light",
    showTimestamps: stored.showTimestamps === true,
    showSpeakers: stored.showSpeakers !== false,
  };
}

// What opening the dialog for `job` writes to the store first: a content other
// than the transcript is not offered without a summary.
export function contentFixOnOpen(job: { summary?: string | undefined } | null, stored: ExportOptions): Partial<ExportOptions> | null {
  return !hasSummary(job) && stored.content !== "transcript" ? { content: "transcript" } : null;
}

export interface PreviewTexts {
  speakerPrefix: string;
  transcript: string;
  summary: string;
}

export interface ExportPreview {
  format: ExportFormat;
  lines: ExportLine[];
  summary: string;
  options: ExportRenderOptions;
  // The text the copy and the text formats' save use.
  text: string;
  // The page the HTML, DOCX and PDF previews show.
  html: string | null;
}

export function exportPreview(
  job: ExportJobView | null,
  choices: StoredChoices,
  direction: TextDirection,
  lineMode: LineMode,
  texts: PreviewTexts,
): ExportPreview {
  const { format } = choices;
  const summary = job?.summary ?? "";
  const options: ExportRenderOptions = {
    content: hasSummary(job) ? choices.content : "transcript",
    showTimestamps: timestampsLocked(format) || choices.showTimestamps,
    showSpeakers: choices.showSpeakers,
    speakerLabel: texts.speakerPrefix,
    speakerNames: job?.speakerNames,
    title: job?.name ?? "",
    direction,
    theme: choices.theme,
    labels: { transcript: texts.transcript, summary: texts.summary },
  };
  const lines = exportLines(format, job?.segments ?? [], lineMode);
  const html = showsHtml(format) ? renderExportText("html", lines, summary, options) : null;
  const text = format === "docx" || format === "pdf" ? (html ?? "") : renderExportText(format, lines, summary, options);
  return { format, lines, summary, options, text, html };
}

// The preview text cut into Markdown blocks at every run of blank lines.
export function markdownBlocks(text: string): string[] {
  return text.split(/\n{2,}/).filter((b) => b !== "");
}

// The rows of an HTML preview: the children of the page's main element in
// order, the transcript and summary sections giving their own children instead.
export function htmlPreviewRows(html: string): Node[] {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const main = doc.querySelector("main");
  if (!main) return [];
  const rows: Node[] = [];
  const meaningful = (n: Node) => n.nodeType === Node.ELEMENT_NODE || (n.nodeType === Node.TEXT_NODE && (n.textContent ?? "").trim() !== "");
  for (const child of Array.from(main.childNodes)) {
    if (child instanceof Element && child.tagName === "SECTION" && (child.classList.contains("transcript") || child.classList.contains("summary")))
      rows.push(...Array.from(child.childNodes).filter(meaningful));
    else if (meaningful(child)) rows.push(child);
  }
  return rows;
}

export type JsonTokenKind = "key" | "string" | "number" | "literal" | "punctuation" | "plain";
export interface JsonToken {
  kind: JsonTokenKind;
  text: string;
}

const JSON_TOKEN = /("(?:[^"\\]|\\.)*")(\s*:)?|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|\b(true|false|null)\b|([{}[\],:])/g;

// One line of pretty-printed JSON as coloured tokens; their texts join back into the line.
export function jsonTokens(line: string): JsonToken[] {
  const out: JsonToken[] = [];
  let at = 0;
  for (const m of line.matchAll(JSON_TOKEN)) {
    const index = m.index ?? 0;
    if (index > at) out.push({ kind: "plain", text: line.slice(at, index) });
    if (m[1] !== undefined) {
      out.push({ kind: m[2] !== undefined ? "key" : "string", text: m[1] });
      if (m[2] !== undefined) out.push({ kind: "punctuation", text: m[2] });
    } else if (m[3] !== undefined) out.push({ kind: "number", text: m[3] });
    else if (m[4] !== undefined) out.push({ kind: "literal", text: m[4] });
    else out.push({ kind: "punctuation", text: m[0] });
    at = index + m[0].length;
  }
  if (at < line.length) out.push({ kind: "plain", text: line.slice(at) });
  return out;
}

// Links of a Markdown preview open in the browser only for web addresses.
export function isWebAddress(href: string | undefined | null): href is string {
  if (typeof href !== "string" || href === "") return false;
  try {
    const url = new URL(href);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}
