// Writing a finished transcript to disk in the chosen formats without a dialog.
// The run never throws: every outcome is an AutoExportResult for the job.
import { errorText } from "../shared/values";
import { exportLines, type LineMode, type SpeakerNames, type TranscriptSegment } from "../transcript/model";
import { renderDocx } from "./docx";
import { exportFileName } from "./names";
import { renderPdf } from "./pdf";
import { exportExtensions, renderExportText, type ExportFormat, type ExportRenderOptions, type ExportTheme, type TextDirection } from "./text";

import type { AutoExportDestination, AutoExportSettings } from "./auto-export-settings";

export * from "./auto-export-settings";

export interface ExportJob {
  name: string;
  path: string;
  segments: readonly TranscriptSegment[];
  summary?: string | undefined;
  speakerNames?: SpeakerNames | undefined;
}

export interface AutoExportRenderOptions {
  direction: TextDirection;
  theme: ExportTheme;
  showTimestamps: boolean;
  showSpeakers: boolean;
  speakerLabel: string;
  labels: { transcript: string; summary: string };
  lines?: LineMode | undefined;
}

export interface ExportIo {
  besidePath(source: string, suffix: string): Promise<string>;
  projectsFolder(): Promise<string>;
  join(...paths: string[]): Promise<string>;
  dirname(path: string): Promise<string>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string): Promise<void>;
  writeText(path: string, text: string): Promise<void>;
  writeBytes(path: string, bytes: Uint8Array): Promise<void>;
}

export type AutoExportStatus = "exported" | "skipped" | "fallback" | "failed";

export interface AutoExportResult {
  status: AutoExportStatus;
  paths: string[];
  formats: ExportFormat[];
  folder: string;
  detail?: string;
}

export interface AutoExportMessages {
  skipped(names: string): string;
  fallback: string;
}

export function isPermissionError(error: unknown): boolean {
  const text = errorText(error).toLowerCase();
  return ["permission", "denied", "read-only", "readonly", "eacces", "eperm", "erofs", "access is denied"].some((w) => text.includes(w));
}

export async function renderExport(format: ExportFormat, job: ExportJob, options: AutoExportRenderOptions): Promise<string | Uint8Array> {
  const summary = job.summary ?? "";
  const content = summary.trim() !== "" ? "both" : "transcript";
  const lines = exportLines(format, job.segments, options.lines ?? "original");
  const render: ExportRenderOptions = {
    content,
    showTimestamps: options.showTimestamps,
    showSpeakers: options.showSpeakers,
    speakerLabel: options.speakerLabel,
    speakerNames: job.speakerNames,
    title: job.name,
    direction: options.direction,
    theme: options.theme,
    labels: options.labels,
  };
  if (format === "pdf") return renderPdf(lines, summary, render);
  if (format === "docx")
    return renderDocx(job.name, lines, options.direction, options.speakerLabel, {
      content,
      showTimestamps: options.showTimestamps,
      showSpeakers: options.showSpeakers,
      speakerNames: job.speakerNames,
      summary,
      transcriptLabel: options.labels.transcript,
      summaryLabel: options.labels.summary,
    });
  return renderExportText(format, lines, summary, render);
}

async function target(job: ExportJob, format: ExportFormat, destination: AutoExportDestination, folder: string | null, io: ExportIo): Promise<string> {
  const ext = exportExtensions[format];
  if (destination === "beside") return io.besidePath(job.path, ext);
  const dir = destination === "folder" && folder ? folder : await io.projectsFolder();
  return io.join(dir, exportFileName(job.name, ext.slice(1)));
}

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

async function run(
  job: ExportJob,
  formats: readonly ExportFormat[],
  destination: AutoExportDestination,
  settings: AutoExportSettings,
  options: AutoExportRenderOptions,
  io: ExportIo,
  messages: AutoExportMessages,
): Promise<AutoExportResult> {
  const paths: string[] = [];
  const written: ExportFormat[] = [];
  const skipped: string[] = [];
  let folder = "";
  for (const format of formats) {
    const path = await target(job, format, destination, settings.folder, io);
    folder = await io.dirname(path);
    if (!settings.replace && (await io.exists(path))) {
      skipped.push(fileName(path));
      continue;
    }
    await io.mkdir(folder);
    const body = await renderExport(format, job, options);
    if (typeof body === "string") await io.writeText(path, body);
    else await io.writeBytes(path, body);
    paths.push(path);
    written.push(format);
  }
  const detail = skipped.length ? { detail: messages.skipped(skipped.join(", ")) } : {};
  if (paths.length === 0 && skipped.length) return { status: "skipped", paths: [], formats: [], folder, ...detail };
  return { status: "exported", paths, formats: written, folder, ...detail };
}

export async function autoExport(
  job: ExportJob,
  settings: AutoExportSettings,
  options: AutoExportRenderOptions,
  io: ExportIo,
  messages: AutoExportMessages,
): Promise<AutoExportResult> {
  const formats = settings.formats.length ? settings.formats : (["vtt"] as ExportFormat[]);
  try {
    return await run(job, formats, settings.destination, settings, options, io, messages);
  } catch (error) {
    if (settings.destination !== "beside" || !isPermissionError(error))
      return { status: "failed", paths: [], formats: [], folder: "", detail: errorText(error) };
    try {
      const again = await run(job, formats, "projects", settings, options, io, messages);
      return again.status === "exported" ? { ...again, status: "fallback", detail: messages.fallback } : again;
    } catch (second) {
      return { status: "failed", paths: [], formats: [], folder: "", detail: errorText(second) };
    }
  }
}

export function countExportResults(results: readonly AutoExportResult[]): Record<AutoExportStatus, number> {
  const counts = { exported: 0, skipped: 0, fallback: 0, failed: 0 };
  for (const r of results) counts[r.status] += 1;
  return counts;
}

export function commonExportFolder(results: readonly AutoExportResult[]): string | null {
  const folders = new Set(results.map((r) => r.folder).filter((f) => f !== ""));
  return folders.size === 1 ? [...folders][0]! : null;
}

// ".vtt .srt", with ".txt" for plain text.
export function formatExtensions(formats: readonly ExportFormat[]): string {
  return formats.map((f) => exportExtensions[f]).join(" ");
}

type Translate = (key: AutoExportMessageKey, params?: Record<string, string | number>) => string;

export type AutoExportMessageKey =
  | "autoExportSkipped"
  | "autoExportFallback"
  | "autoExportRowExported"
  | "autoExportRowSkipped"
  | "autoExportRowFallback"
  | "autoExportRowFailed"
  | "autoExportSummary"
  | "autoExportBeside"
  | "autoExportProjects"
  | "autoExportFolder";

export function autoExportTexts(t: Translate): AutoExportMessages {
  return { skipped: (names) => t("autoExportSkipped", { names }), fallback: t("autoExportFallback") };
}

// What the file list row of a finished job shows for its export result.
export function autoExportRowText(result: AutoExportResult, t: Translate): string {
  switch (result.status) {
    case "exported": {
      const text = t("autoExportRowExported", { formats: formatExtensions(result.formats) });
      return result.detail ? `${text} · ${result.detail}` : text;
    }
    case "skipped":
      return t("autoExportRowSkipped", { detail: result.detail ?? "" });
    case "fallback":
      return t("autoExportRowFallback", { detail: result.detail ?? "" });
    case "failed":
      return t("autoExportRowFailed", { detail: result.detail ?? "" });
  }
}

// "VTT, SRT · Next to each recording": the settings row while auto-export is on.
export function autoExportSummary(settings: AutoExportSettings, t: Translate): string {
  const formats = (settings.formats.length ? settings.formats : (["vtt"] as ExportFormat[]))
    .map((f) => exportExtensions[f].slice(1).toUpperCase())
    .join(", ");
  const where =
    settings.destination === "beside"
      ? t("autoExportBeside")
      : settings.destination === "projects"
        ? t("autoExportProjects")
        : (settings.folder ?? t("autoExportFolder"));
  return t("autoExportSummary", { formats, where });
}
