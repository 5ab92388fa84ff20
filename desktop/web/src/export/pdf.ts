// PDF export. The renderer and its fonts are fetched on the first PDF only.
import type { ExportLine } from "../transcript/model";
import type { ExportRenderOptions } from "./text";

type PdfChunk = typeof import("./pdf-document");

let chunk: Promise<PdfChunk> | undefined;

export function loadPdfRenderer(): Promise<PdfChunk> {
  chunk ??= import("./pdf-document").catch((e: unknown) => {
    // A failed fetch may succeed on the next export.
    chunk = undefined;
    throw e;
  });
  return chunk;
}

export async function renderPdf(
  lines: readonly ExportLine[],
  summary: string | undefined,
  options: ExportRenderOptions,
  labels: { transcript: string; summary: string } = options.labels,
): Promise<Uint8Array> {
  const { renderTranscriptPdf } = await loadPdfRenderer();
  return renderTranscriptPdf(lines, (summary ?? "").trim(), options, labels);
}
