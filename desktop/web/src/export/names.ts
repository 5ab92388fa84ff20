// Names of queue jobs, saved projects and exported files.
import { mediaExtension } from "../media/extensions";

export type JobSource = "file" | "url" | "record";

const JOB_PREFIX: Record<JobSource, string> = { file: "File-", url: "Url-", record: "Record-" };

export function stripMediaExtension(name: string): string {
  return mediaExtension(name) === undefined ? name : name.slice(0, name.lastIndexOf("."));
}

export function jobDisplayName(name: string, source: JobSource = "file"): string {
  return JOB_PREFIX[source] + stripMediaExtension(name);
}

const STEM_UNITS = 120;
// Most Linux file systems refuse names longer than this many bytes.
const NAME_BYTES = 255;
const RESERVED = /^(?:con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\..*)?$/i;

function utf8Length(ch: string): number {
  const c = ch.codePointAt(0) ?? 0;
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The first code points of `text` within both limits; a surrogate pair is never split.
function cut(text: string, maxUnits: number, maxBytes: number): string {
  let units = 0;
  let bytes = 0;
  let out = "";
  for (const ch of text) {
    if (units + ch.length > maxUnits || bytes + utf8Length(ch) > maxBytes) break;
    units += ch.length;
    bytes += utf8Length(ch);
    out += ch;
  }
  return out;
}

export function exportFileName(name: string, extension: string): string {
  const ext = extension.replace(/^\.+/, "").replace(/[^A-Za-z0-9]/g, "").toLowerCase() || "txt";
  let stem = stripMediaExtension(name)
    .replace(/[/\\?%*:|<>"]/g, "-")
    .replace(/[\u0000-\u001f]/g, "")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/^[. ]+|[. ]+$/g, "");
  const budget = NAME_BYTES - 1 - ext.length;
  stem = cut(stem, STEM_UNITS, budget);
  if (RESERVED.test(stem)) stem = `_${cut(stem, STEM_UNITS, budget - 1)}`;
  if (stem === "") stem = "transcript";
  return `${stem}.${ext}`;
}
