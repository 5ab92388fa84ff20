// The seven text export formats. Writers are pure: lines, summary and options in, text out.
import {
  formatTimeRange,
  formatTimestamp,
  segmentTimes,
  speakerLabel,
  speakerOf,
  type ExportLine,
  type SpeakerNames,
} from "../transcript/model";

export type ExportFormat = "normal" | "md" | "srt" | "vtt" | "html" | "json" | "csv" | "docx" | "pdf";
export type TextExportFormat = Exclude<ExportFormat, "docx" | "pdf">;
export type ExportContent = "transcript" | "summary" | "both";
export type TextDirection = "ltr" | "rtl";
export type ExportTheme = "light" | "dark";

export const exportExtensions: Readonly<Record<ExportFormat, string>> = {
  normal: ".txt",
  md: ".md",
  srt: ".srt",
  vtt: ".vtt",
  html: ".html",
  json: ".json",
  csv: ".csv",
  docx: ".docx",
  pdf: ".pdf",
};

export interface ExportRenderOptions {
  content: ExportContent;
  showTimestamps: boolean;
  showSpeakers: boolean;
  speakerLabel: string;
  speakerNames?: SpeakerNames | undefined;
  title: string;
  direction: TextDirection;
  theme: ExportTheme;
  labels: { transcript: string; summary: string };
}

export interface ExportPalette {
  background: string;
  foreground: string;
  muted: string;
  primary: string;
  border: string;
}

const PALETTES: Record<ExportTheme, ExportPalette> = {
  light: { background: "#ffffff", foreground: "#171717", muted: "#525252", primary: "#33785c", border: "#e5e5e5" },
  dark: { background: "#262626", foreground: "#f5f5f5", muted: "#a3a3a3", primary: "#89c8af", border: "#404040" },
};

export function exportPalette(theme: ExportTheme): ExportPalette {
  return PALETTES[theme === "dark" ? "dark" : "light"];
}

export const includesTranscript = (o: Pick<ExportRenderOptions, "content">) => o.content !== "summary";
export const includesSummary = (o: Pick<ExportRenderOptions, "content">) => o.content !== "transcript";

function lineText(line: ExportLine): string {
  return typeof line.text === "string" ? line.text.trim() : "";
}

function lineSpeaker(line: ExportLine, options: ExportRenderOptions): string | undefined {
  const speaker = speakerOf(line);
  return options.showSpeakers && speaker !== undefined
    ? speakerLabel(speaker, options.speakerLabel, options.speakerNames)
    : undefined;
}

export function exportHeaderLine(line: ExportLine, options: ExportRenderOptions): string {
  const parts: string[] = [];
  if (options.showTimestamps) {
    const { start, stop } = segmentTimes(line);
    const range = formatTimeRange(start, stop);
    parts.push(options.direction === "rtl" ? `\u2066${range}\u2069` : range);
  }
  const speaker = lineSpeaker(line, options);
  if (speaker !== undefined) parts.push(speaker);
  return parts.join(" \u00b7 ");
}

// "-->" ends a cue's text for subtitle readers; one pass leaves "--->" as "-->".
function withoutArrows(text: string): string {
  let out = text;
  while (out.includes("-->")) out = out.replaceAll("-->", "->");
  return out;
}

export function cueText(line: ExportLine, options: ExportRenderOptions): string {
  const speaker = lineSpeaker(line, options);
  return (speaker !== undefined ? `[${speaker}] ` : "") + withoutArrows(lineText(line));
}

export function htmlEscape(text: string): string {
  return text
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#39;");
}

export function csvCell(value: string | number): string {
  return `"${String(value).replaceAll('"', '""')}"`;
}

// Plain text and Markdown keep fixed English headings.
function sections(transcript: string, summary: string, options: ExportRenderOptions, heading: string): string {
  if (options.content === "transcript") return transcript;
  if (options.content === "summary") return summary;
  return [`${heading}Transcript`, transcript, `${heading}Summary`, summary].join("\n\n");
}

export function writePlainText(lines: readonly ExportLine[], summary: string, options: ExportRenderOptions): string {
  const blocks = lines.map((line) => {
    const header = exportHeaderLine(line, options);
    return (header !== "" ? `${header}\n` : "") + lineText(line);
  });
  return sections(blocks.join("\n\n"), summary, options, "");
}

export function writeMarkdown(lines: readonly ExportLine[], summary: string, options: ExportRenderOptions): string {
  const blocks = lines.map((line) => {
    const header = exportHeaderLine(line, options);
    return (header !== "" ? `**${header}**\n\n` : "") + lineText(line);
  });
  const body = sections(blocks.join("\n\n"), summary, options, "## ");
  const title = options.title.trim();
  return title !== "" ? `# ${title}\n\n${body}` : body;
}

function subtitleParts(cues: string[], summary: string, options: ExportRenderOptions): string[] {
  const parts: string[] = [];
  if (includesTranscript(options)) parts.push(cues.join("\n\n"));
  if (includesSummary(options)) parts.push(`NOTE Summary\n${summary}`);
  return parts;
}

// A WebVTT NOTE ends at the first blank line or "-->": the summary's blank
// lines are dropped so all of it stays in the one NOTE.
function vttNoteText(summary: string): string {
  return withoutArrows(
    summary
      .split(/\r\n|\r|\n/)
      .filter((line) => line.trim() !== "")
      .join("\n"),
  );
}

export function writeSrt(lines: readonly ExportLine[], summary: string, options: ExportRenderOptions): string {
  const cues = lines.map((line, i) => {
    const { start, stop } = segmentTimes(line);
    return `${i + 1}\n${formatTimeRange(start, stop, ",", true)}\n${cueText(line, options)}`;
  });
  return subtitleParts(cues, summary, options).join("\n\n");
}

export function writeVtt(lines: readonly ExportLine[], summary: string, options: ExportRenderOptions): string {
  const cues = lines.map((line) => {
    const { start, stop } = segmentTimes(line);
    return `${formatTimeRange(start, stop)}\n${cueText(line, options)}`;
  });
  return `WEBVTT\n\n${subtitleParts(cues, vttNoteText(summary), options).join("\n\n")}`;
}

function htmlText(text: string): string {
  return htmlEscape(text).replace(/\r?\n/g, "<br>");
}

function htmlStyle(theme: ExportTheme): string {
  const p = exportPalette(theme);
  return [
    `:root{color-scheme:${theme}}`,
    `html,body{min-height:100%;margin:0;background:${p.background};color:${p.foreground}}`,
    `.html{box-sizing:border-box;min-height:100vh;font-family:'Noto Kufi Arabic',Roboto,Arial,sans-serif;max-width:1000px;margin:auto;padding:22px;line-height:1.5;background:${p.background};color:${p.foreground}}`,
    `.html h1{text-align:center;color:${p.primary}}`,
    `.html h2{border-bottom:1px solid ${p.border};padding-bottom:.35rem}`,
    `.html .segment{margin-top:18px}`,
    `.html .metadata{font-size:.8rem;font-weight:500;color:${p.muted}}`,
    `.html .segment p,.html .summary p{white-space:normal}`,
  ].join("");
}

export function writeHtml(lines: readonly ExportLine[], summary: string, options: ExportRenderOptions): string {
  const theme = options.theme === "dark" ? "dark" : "light";
  const dir = options.direction === "rtl" ? "rtl" : "ltr";
  const title = htmlEscape(options.title.trim());
  const both = options.content === "both";
  const out = [
    "<!doctype html>",
    `<html dir="${dir}">`,
    "<head>",
    '<meta charset="utf-8">',
    `<meta name="color-scheme" content="${theme}">`,
    `<title>${title}</title>`,
    `<style>${htmlStyle(theme)}</style>`,
    "</head>",
    "<body>",
    `<main class="html printable" dir="${dir}">`,
  ];
  if (title !== "") out.push(`<h1>${title}</h1>`);
  if (includesTranscript(options)) {
    out.push('<section class="transcript">');
    if (both) out.push(`<h2>${htmlEscape(options.labels.transcript || "Transcript")}</h2>`);
    for (const line of lines) {
      const header = exportHeaderLine(line, options);
      const meta = header !== "" ? `<div class="metadata">${htmlEscape(header)}</div>` : "";
      out.push(`<article class="segment">${meta}<p>${htmlText(lineText(line))}</p></article>`);
    }
    out.push("</section>");
  }
  if (includesSummary(options)) {
    out.push('<section class="summary">');
    if (both) out.push(`<h2>${htmlEscape(options.labels.summary || "Summary")}</h2>`);
    out.push(`<p>${htmlText(summary)}</p>`, "</section>");
  }
  out.push("</main>", "</body>", "</html>");
  return out.join("\n");
}

function customName(speaker: number, names: SpeakerNames | undefined): string | undefined {
  const name = names?.[speaker];
  const trimmed = typeof name === "string" ? name.trim() : "";
  return trimmed !== "" ? trimmed : undefined;
}

export function writeJson(lines: readonly ExportLine[], summary: string, options: ExportRenderOptions): string {
  const doc: Record<string, unknown> = { direction: options.direction };
  const title = options.title.trim();
  if (title !== "") doc.title = title;
  if (includesTranscript(options)) {
    doc.transcript = lines.map((line) => {
      const entry: Record<string, unknown> = { text: lineText(line) };
      if (options.showTimestamps) {
        const { start, stop } = segmentTimes(line);
        entry.start = start / 100;
        entry.stop = stop / 100;
      }
      const speaker = speakerOf(line);
      if (options.showSpeakers && speaker !== undefined) {
        entry.speaker = speaker + 1;
        const name = customName(speaker, options.speakerNames);
        if (name !== undefined) entry.speakerName = name;
      }
      return entry;
    });
  }
  if (includesSummary(options)) doc.summary = summary;
  return JSON.stringify(doc, null, 2);
}

export function writeCsv(lines: readonly ExportLine[], summary: string, options: ExportRenderOptions): string {
  const header = ["content"];
  if (options.showTimestamps) header.push("start", "end");
  if (options.showSpeakers) header.push("speaker");
  header.push("text");
  const rows = [header.join(",")];
  if (includesTranscript(options)) {
    for (const line of lines) {
      const cells = ["transcript"];
      if (options.showTimestamps) {
        const { start, stop } = segmentTimes(line);
        cells.push(formatTimestamp(start, true, "."), formatTimestamp(stop, true, "."));
      }
      if (options.showSpeakers) {
        const speaker = speakerOf(line);
        cells.push(speaker === undefined ? "" : (customName(speaker, options.speakerNames) ?? String(speaker + 1)));
      }
      cells.push(lineText(line));
      rows.push(cells.map(csvCell).join(","));
    }
  }
  if (includesSummary(options)) {
    const cells = ["summary"];
    if (options.showTimestamps) cells.push("", "");
    if (options.showSpeakers) cells.push("");
    cells.push(summary);
    rows.push(cells.map(csvCell).join(","));
  }
  return rows.join("\n");
}

const WRITERS: Record<TextExportFormat, (l: readonly ExportLine[], s: string, o: ExportRenderOptions) => string> = {
  normal: writePlainText,
  md: writeMarkdown,
  srt: writeSrt,
  vtt: writeVtt,
  html: writeHtml,
  json: writeJson,
  csv: writeCsv,
};

export function renderExportText(
  format: TextExportFormat,
  lines: readonly ExportLine[],
  summary: string | undefined,
  options: ExportRenderOptions,
): string {
  return WRITERS[format](lines, (summary ?? "").trim(), options);
}

// Directional formatting characters: isolates, embeddings, overrides and marks.
export function stripBidiControls(text: string): string {
  return text.replace(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, "");
}

// Summary paragraphs of DOCX and PDF: split at blank lines; the Markdown is not rendered.
export function summaryParagraphs(summary: string | undefined): string[] {
  return (summary ?? "")
    .split(/(?:\r?\n){2,}/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}
