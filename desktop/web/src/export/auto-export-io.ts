// The file operations of an auto-export run in the program: the shell's path
// and file-system plugins, the backend's free name beside the media, and the
// projects folder of the store.
import { projectStore, type ProjectStore } from "../projects/store";
import { shellFs, shellPath, type FileSystem, type PathOps } from "../shell/files";
import { invoke } from "../shell/invoke";
import type { ExportIo } from "./auto-export";

export function shellExportIo(
  projectsPath: string | null,
  store: ProjectStore = projectStore,
  fs: FileSystem = shellFs,
  path: PathOps = shellPath,
): ExportIo {
  return {
    besidePath: (src, suffix) => invoke("get_path_dst", { src, suffix }),
    projectsFolder: () => store.projectsFolder(projectsPath),
    join: (...paths) => path.join(...paths),
    dirname: (p) => path.dirname(p),
    exists: (p) => fs.exists(p),
    mkdir: (p) => fs.mkdir(p, { recursive: true }),
    writeText: (p, text) => fs.writeTextFile(p, text),
    writeBytes: (p, bytes) => fs.writeFile(p, bytes),
  };
}
