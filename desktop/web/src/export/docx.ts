// Word export. The caller writes the returned bytes to disk unchanged.
import { AlignmentType, Document, HeadingLevel, Packer, Paragraph, TextRun } from "docx";
import { formatTimestamp, segmentTimes, speakerLabel, speakerOf, type ExportLine, type SpeakerNames } from "../transcript/model";
import { renderClient } from "./render-client";
import { summaryParagraphs, type ExportContent, type TextDirection } from "./text";

export interface DocxOptions {
  content?: ExportContent;
  showTimestamps?: boolean;
  showSpeakers?: boolean;
  speakerNames?: SpeakerNames | undefined;
  summary?: string | undefined;
  transcriptLabel?: string;
  summaryLabel?: string;
}

const INK = "1A1C1F";

function caption(line: ExportLine, showTimestamps: boolean, showSpeakers: boolean, label: string, names?: SpeakerNames): string {
  const parts: string[] = [];
  if (showTimestamps) {
    const { start, stop } = segmentTimes(line);
    parts.push(`${formatTimestamp(start, false, ".", false)} --> ${formatTimestamp(stop, false, ".", false)}`);
  }
  const speaker = speakerOf(line);
  if (showSpeakers && speaker !== undefined) parts.push(speakerLabel(speaker, label, names));
  return parts.join("   ");
}

// Written in the export worker where there is one, else here.
export function renderDocx(...args: Parameters<typeof writeDocx>): Promise<Uint8Array> {
  const client = renderClient();
  return client ? client.render({ kind: "docx", args }) : writeDocx(...args);
}

export async function writeDocx(
  title: string,
  lines: readonly ExportLine[],
  direction: TextDirection,
  speakerLabelPrefix = "Speaker",
  options: DocxOptions = {},
): Promise<Uint8Array> {
  const content = options.content ?? "transcript";
  const showTimestamps = options.showTimestamps ?? true;
  const showSpeakers = options.showSpeakers ?? true;
  const rtl = direction === "rtl";
  const side = rtl ? AlignmentType.RIGHT : AlignmentType.LEFT;

  const heading = (text: string) =>
    new Paragraph({
      heading: HeadingLevel.HEADING_1,
      alignment: side,
      bidirectional: rtl,
      spacing: { before: 360, after: 120 },
      children: [new TextRun({ text, bold: true, size: 26, color: INK, rightToLeft: rtl })],
    });
  const body = (text: string) =>
    new Paragraph({
      alignment: side,
      bidirectional: rtl,
      spacing: { line: 276, after: 200 },
      children: [new TextRun({ text, size: 22, color: INK, rightToLeft: rtl })],
    });
  // Times and names read left to right whatever the transcript's direction.
  const captionParagraph = (text: string) =>
    new Paragraph({
      alignment: side,
      keepNext: true,
      spacing: { before: 200, after: 40 },
      children: [new TextRun({ text, bold: true, size: 18, color: "6E6E6E" })],
    });

  const children: Paragraph[] = [
    new Paragraph({
      alignment: AlignmentType.CENTER,
      bidirectional: rtl,
      spacing: { after: 360 },
      children: [new TextRun({ text: title, bold: true, size: 44, color: "1D4ED8", rightToLeft: rtl })],
    }),
  ];
  if (content !== "summary") {
    if (content === "both") children.push(heading(options.transcriptLabel ?? "Transcript"));
    for (const line of lines) {
      const text = typeof line.text === "string" ? line.text.trim() : "";
      if (text === "") continue;
      const cap = caption(line, showTimestamps, showSpeakers, speakerLabelPrefix, options.speakerNames);
      if (cap !== "") children.push(captionParagraph(cap));
      children.push(body(text));
    }
  }
  const summary = summaryParagraphs(options.summary);
  if (content !== "transcript" && summary.length > 0) {
    if (content === "both") children.push(heading(options.summaryLabel ?? "Summary"));
    for (const p of summary) children.push(body(p));
  }

  const doc = new Document({
    title,
    description: "Transcript exported from Nembrosa Daverizezi",
    styles: {
      default: {
        document: {
          run: { size: 22, color: INK, font: { ascii: "Arial", hAnsi: "Arial", cs: "Arial" } },
          paragraph: { spacing: { line: 276 } },
        },
      },
    },
    sections: [{ children }],
  });
  return new Uint8Array(await Packer.toArrayBuffer(doc));
}
