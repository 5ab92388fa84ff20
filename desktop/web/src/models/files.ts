// The interface's view of the models folder. Checks and clean-up are the
// backend's; the folder listing comes from the shell's file-system plugin.
import { invoke, shellFs } from "../shell";
import { hasModelExtension, NEVER_LISTED } from "./catalog";

export interface InstalledModelFile {
  name: string;
  path: string;
  valid: boolean;
  reason: string | null;
}

export function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

export function fileName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? "";
}

const NEVER_LISTED_LOWER = NEVER_LISTED.map((n) => n.toLowerCase());

// Null when the check itself failed (logged).
async function runCheck(paths: string[]) {
  try {
    return await invoke("check_model_files", { paths });
  } catch (e) {
    console.error("failed to check model files:", e);
    return null;
  }
}

// A listing keeps showing the files when the check fails.
async function checkFiles(paths: string[]) {
  return (await runCheck(paths)) ?? paths.map((path) => ({ path, valid: true, size: 0, reason: null }));
}

export async function listModelFiles(folder?: string): Promise<InstalledModelFile[]> {
  const dir = folder ?? (await invoke("get_models_folder"));
  const entries = await shellFs.readDir(dir);
  const files = entries
    .filter((e) => e.isFile && hasModelExtension(e.name) && !NEVER_LISTED_LOWER.includes(e.name.toLowerCase()))
    .map((e) => ({ name: e.name, path: joinPath(dir, e.name) }));
  if (files.length === 0) return [];
  const checks = await checkFiles(files.map((f) => f.path));
  return files.map((f) => {
    const c = checks.find((x) => x.path === f.path);
    return { ...f, valid: c ? c.valid : true, reason: c ? c.reason : null };
  });
}

// A file that cannot be checked is not trusted: a new download replaces it.
export async function isModelFileUsable(path: string): Promise<boolean> {
  if (!(await shellFs.exists(path))) return false;
  if (!hasModelExtension(fileName(path))) return true;
  const checks = await runCheck([path]);
  if (checks === null) return false;
  const [c] = checks;
  return c ? c.valid : true;
}

export async function removePartialDownloads(folder?: string): Promise<string[]> {
  try {
    const dir = folder ?? (await invoke("get_models_folder"));
    return await invoke("cleanup_partial_downloads", { folder: dir });
  } catch (e) {
    console.error("failed to clean up partial downloads:", e);
    return [];
  }
}
