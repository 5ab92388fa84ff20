// Saving the dialog's export: a name in the downloads folder proposed to the
// save dialog, then the rendered file written where the user chose.
import { renderDocx } from "../export/docx";
import { exportFileName } from "../export/names";
import { renderPdf } from "../export/pdf";
import { exportExtensions } from "../export/text";
import { dialog, downloadDir, invoke, shellFs, shellPath } from "../shell";
import type { ExportPreview } from "./model";

export interface SaveIo {
  downloadDir(): Promise<string>;
  dirname(path: string): Promise<string>;
  join(...paths: string[]): Promise<string>;
  // The chosen path, or null when the dialog was cancelled.
  saveDialog(options: { title: string; defaultPath: string; filters: { name: string; extensions: string[] }[] }): Promise<string | null>;
  writeText(path: string, text: string): Promise<void>;
  writeBytes(path: string, bytes: Uint8Array): Promise<void>;
}

export const shellSaveIo: SaveIo = {
  downloadDir,
  dirname: (p) => shellPath.dirname(p),
  join: (...p) => shellPath.join(...p),
  saveDialog: (o) => dialog.saveFile(o),
  writeText: (p, text) => shellFs.writeTextFile(p, text),
  writeBytes: (p, bytes) => shellFs.writeFile(p, bytes),
};

export function revealPath(path: string): Promise<null> {
  return invoke("open_path", { path });
}

export interface SaveRequest {
  job: { name: string; path: string } | null;
  preview: ExportPreview;
  dialogTitle: string;
  filterName: string;
}

// The folder a save starts in: the downloads folder, else the media file's.
async function startFolder(io: SaveIo, mediaPath: string): Promise<string> {
  try {
    const dir = await io.downloadDir();
    if (dir !== "") return dir;
  } catch {
    // No downloads folder on this machine: the media's folder serves.
  }
  return io.dirname(mediaPath);
}

export async function renderFile(preview: ExportPreview, jobName: string): Promise<string | Uint8Array> {
  const { format, lines, summary, options } = preview;
  if (format === "pdf") return renderPdf(lines, summary, options, options.labels);
  if (format === "docx")
    return renderDocx(jobName, lines, options.direction, options.speakerLabel, {
      content: options.content,
      showTimestamps: options.showTimestamps,
      showSpeakers: options.showSpeakers,
      speakerNames: options.speakerNames,
      summary,
      transcriptLabel: options.labels.transcript,
      summaryLabel: options.labels.summary,
    });
  return preview.text;
}

// The saved file's path; null when there was nothing to save or the dialog was
// cancelled. Rendering and writing failures reject.
export async function saveExport(request: SaveRequest, io: SaveIo = shellSaveIo): Promise<string | null> {
  const { job, preview } = request;
  if (!job || (preview.lines.length === 0 && preview.summary.trim() === "")) return null;
  const extension = exportExtensions[preview.format].slice(1);
  const name = exportFileName(job.name, extension);
  const folder = await startFolder(io, job.path);
  const chosen = await io.saveDialog({
    title: request.dialogTitle,
    defaultPath: await io.join(folder, name),
    filters: [{ name: request.filterName, extensions: [extension] }],
  });
  if (chosen === null) return null;
  const body = await renderFile(preview, job.name);
  if (typeof body === "string") await io.writeText(chosen, body);
  else await io.writeBytes(chosen, body);
  return chosen;
}
