// The bug report: a mail to the support address with a subject drawn from the
// log, the log's tail, and a summary of this machine and build.
import { baseName } from "../shared/values";
import { configBridge, type ConfigBridge } from "../settings/bridge";
import { invoke, opener, os, shellFs } from "../shell";

declare const __NEMBROSA_SUPPORT_EMAIL__: string;

export const SUPPORT_ADDRESS = __NEMBROSA_SUPPORT_EMAIL__;

const SUBJECT_MAX = 90;
const LOG_TAIL = 1500;
const ERROR_LINES = 10;

function jsonMessage(line: string): string | null | undefined {
  // undefined: not JSON; null: JSON without a message text.
  try {
    const record: unknown = JSON.parse(line);
    const message = (record as { fields?: { message?: unknown } } | null)?.fields?.message;
    return typeof message === "string" ? message : null;
  } catch {
    return undefined;
  }
}

// One log line as a person would write it: no stamp, level or "error:" prefix.
export function cleanLogLine(raw: string): string {
  const line = raw.trim();
  if (line.startsWith("{")) return (jsonMessage(line) ?? "").trim();
  return line
    .replace(/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?Z?\s*/, "")
    .replace(/^\[?(?:TRACE|DEBUG|INFO|WARN|ERROR)\]?:?\s*/i, "")
    .replace(/^(?:error|panicked at):?\s*/i, "")
    .replace(/\s+/g, " ")
    .trim();
}

export function bugSubject(log: string): string {
  for (const raw of log.split("\n")) {
    const line = cleanLogLine(raw);
    const lower = line.toLowerCase();
    if (line.length <= 3 || lower === "no message found" || lower === "invalid json") continue;
    const chars = Array.from(line);
    return chars.length > SUBJECT_MAX ? chars.slice(0, SUBJECT_MAX - 1).join("").trimEnd() + "…" : line;
  }
  return "App reports bug";
}

export function bugBody(log: string): string {
  const tail = log.length > LOG_TAIL ? "…\n" + log.slice(log.length - LOG_TAIL) : log;
  return [bugSubject(log), "", "What happened:", "", "", "---", tail].join("\n");
}

// Every reserved byte as %XX and blanks as %20: a "+" would show literally in mail clients.
function mailEncode(text: string): string {
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
}

export function bugMailLink(log: string, address = SUPPORT_ADDRESS): string {
  return `mailto:${address}?subject=${mailEncode("Bug report: " + bugSubject(log))}&body=${mailEncode(bugBody(log))}`;
}

export async function reportBug(log: string): Promise<void> {
  try {
    await opener.openUrl(bugMailLink(log));
  } catch (e) {
    console.error("failed to open the bug report:", e);
  }
}

function errorLogExtract(logs: string): string[] {
  const lines = logs.split("\n").filter((l) => /error/i.test(l));
  return lines.slice(-ERROR_LINES).map((l) => {
    const m = jsonMessage(l.trim());
    return m === undefined ? "Invalid JSON" : m === null ? "No message found" : m;
  });
}

export async function collectDiagnostics(bridge: ConfigBridge = configBridge): Promise<string> {
  try {
    const [name, version, commit, arch, platform, osVersion, osType, folder, features, avx2, logs] = await Promise.all([
      invoke("plugin:app|name"),
      invoke("plugin:app|version"),
      invoke("get_commit_hash"),
      os.arch(),
      os.platform(),
      os.version(),
      os.type(),
      invoke("get_models_folder"),
      invoke("get_build_features"),
      invoke("is_avx2_enabled"),
      invoke("get_logs"),
    ]);
    const entries = await shellFs.readDir(folder);
    const models = entries.map((e) => e.name).filter((n) => n.endsWith(".bin"));
    const modelPath = bridge.get<string | null>("model.path", null);
    const summary = [
      `App Version: ${name} ${version}`,
      `Commit Hash: ${commit}`,
      `Arch: ${arch}`,
      `Platform: ${platform}`,
      `Kernel Version: ${osVersion}`,
      `OS Version: ${osVersion}`,
      `OS: ${osType}`,
      `Models: ${models.join(", ")}`,
      `Default Model: ${modelPath ? baseName(modelPath) : "Not Found"}`,
      `Build Features: ${features.length ? features.join(", ") : "n/a"}`,
      `AVX2: ${avx2}`,
    ].join("\n");
    const extract = ["<details>", "<summary>logs</summary>", "", "```console", ...errorLogExtract(logs), "```", "</details>"].join("\n");
    return `${summary}\n\n\n${extract}`;
  } catch (e) {
    return `Couldn't collect logs ${e instanceof Error ? e.message : String(e)}`;
  }
}

// The error modal's "Report Issue": the log, a line feed and the diagnostics.
export async function reportIssue(log: string, bridge?: ConfigBridge): Promise<void> {
  const diagnostics = await collectDiagnostics(bridge);
  await reportBug(`${log}\n${diagnostics}`);
}
