// The stored auto-export settings. Kept apart from the run, so the settings
// page does not pull the writers (and the DOCX library) into the window.
import { exportExtensions, type ExportFormat } from "./text";

export type AutoExportDestination = "beside" | "projects" | "folder";

export interface AutoExportSettings {
  enabled: boolean;
  formats: ExportFormat[];
  destination: AutoExportDestination;
  folder: string | null;
  replace: boolean;
}

export const DEFAULT_AUTO_EXPORT: AutoExportSettings = { enabled: false, formats: ["vtt"], destination: "beside", folder: null, replace: false };

// The page's check boxes, in their order.
export const AUTO_EXPORT_FORMATS: readonly ExportFormat[] = ["vtt", "srt", "normal", "md", "json", "csv", "docx", "pdf", "html"];

const FORMATS = new Set<string>(Object.keys(exportExtensions));

// The stored object, read whole: what is missing or malformed takes its default,
// and no formats at all means the default ones.
export function readAutoExportSettings(value: unknown): AutoExportSettings {
  const v = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const known = Array.isArray(v.formats) ? v.formats.filter((f): f is ExportFormat => typeof f === "string" && FORMATS.has(f)) : [];
  const formats = known.length > 0 ? known : DEFAULT_AUTO_EXPORT.formats;
  const destination = v.destination === "projects" || v.destination === "folder" ? v.destination : "beside";
  return {
    enabled: v.enabled === true,
    formats: [...new Set(formats)],
    destination,
    folder: typeof v.folder === "string" && v.folder !== "" ? v.folder : null,
    replace: v.replace === true,
  };
}
