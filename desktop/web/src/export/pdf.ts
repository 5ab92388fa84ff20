// PDF export. The renderer and its fonts are fetched on the first PDF only.
import type { ExportLine } from "../transcript/model";
import { renderClient } from "./render-client";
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
  const args = [lines, (summary ?? "").trim(), options, labels] as const;
  // Off the page's main thread where workers exist; the worker loads the renderer itself.
  const client = renderClient();
  if (client) return client.render({ kind: "pdf", args: [...args] });
  const { renderTranscriptPdf } = await loadPdfRenderer();
  return renderTranscriptPdf(...args);
}
