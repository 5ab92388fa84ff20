// The file-system and path plugins as the interface uses them. The projects
// store and auto-export take these interfaces, so Vitest can hand them the
// in-memory counterparts of ./memory-fs.
import { errorText } from "../shared/values";
import { pageApi } from "./page-api";

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface FileSystem {
  exists(path: string): Promise<boolean>;
  readTextFile(path: string): Promise<string>;
  writeTextFile(path: string, data: string): Promise<void>;
  writeFile(path: string, bytes: Uint8Array): Promise<void>;
  // With `recursive`, the missing parents too and no error when it exists.
  mkdir(path: string, options?: { recursive?: boolean }): Promise<void>;
  readDir(path: string): Promise<DirEntry[]>;
  remove(path: string, options?: { recursive?: boolean }): Promise<void>;
  rename(oldPath: string, newPath: string): Promise<void>;
  copyFile(fromPath: string, toPath: string): Promise<void>;
}

export interface PathOps {
  join(...paths: string[]): Promise<string>;
  dirname(path: string): Promise<string>;
  basename(path: string): Promise<string>;
  documentDir(): Promise<string>;
}

function plugin(name: "fs" | "path") {
  const api = pageApi();
  if (!api) throw new Error("The page API of the program is not available");
  return { call: (cmd: string, args: Record<string, unknown>) => api.invoke(`plugin:${name}|${cmd}`, args).catch(asError) };
}

// The program rejects with the plugin's text; callers get an Error carrying it.
function asError(rejection: unknown): never {
  if (rejection instanceof Error) throw rejection;
  throw new Error(errorText(rejection));
}

const nothing = () => undefined;

export const shellFs: FileSystem = {
  exists: async (path) => (await plugin("fs").call("exists", { path })) === true,
  readTextFile: async (path) => String(await plugin("fs").call("read_text_file", { path })),
  writeTextFile: (path, data) => plugin("fs").call("write_text_file", { path, data, options: null }).then(nothing),
  writeFile: async (path, bytes) => {
    const api = pageApi();
    if (!api) throw new Error("The page API of the program is not available");
    // The bytes are the body; the path rides in the arguments header.
    await api
      .invoke("plugin:fs|write_file", bytes, {
        headers: { "Nembrosa-Args": encodeURIComponent(JSON.stringify({ path, options: null })) },
      })
      .catch(asError);
  },
  mkdir: (path, options) =>
    plugin("fs").call("mkdir", { path, options: { recursive: options?.recursive ?? false } }).then(nothing),
  readDir: async (path) => (await plugin("fs").call("read_dir", { path })) as DirEntry[],
  remove: (path, options) =>
    plugin("fs").call("remove", { path, options: { recursive: options?.recursive ?? false } }).then(nothing),
  rename: (oldPath, newPath) => plugin("fs").call("rename", { oldPath, newPath }).then(nothing),
  copyFile: (fromPath, toPath) => plugin("fs").call("copy_file", { fromPath, toPath }).then(nothing),
};

// The folder numbers of the user's documents and downloads in "resolve_directory".
const DOCUMENT_DIR = 6;
const DOWNLOAD_DIR = 7;
// The program's own data folder (where it keeps yt-dlp).
const APP_LOCAL_DATA_DIR = 15;

export async function downloadDir(): Promise<string> {
  return String(await plugin("path").call("resolve_directory", { directory: DOWNLOAD_DIR }));
}

export async function appLocalDataDir(): Promise<string> {
  return String(await plugin("path").call("resolve_directory", { directory: APP_LOCAL_DATA_DIR }));
}

export const shellPath: PathOps = {
  join: async (...paths) => String(await plugin("path").call("join", { paths })),
  dirname: async (path) => String(await plugin("path").call("dirname", { path })),
  basename: async (path) => String(await plugin("path").call("basename", { path, ext: null })),
  documentDir: async () => String(await plugin("path").call("resolve_directory", { directory: DOCUMENT_DIR })),
};
