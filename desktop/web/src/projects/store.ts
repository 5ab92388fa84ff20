// Saved transcripts: one folder per project in the projects folder, holding
// "transcript.json" and, when the media could be copied, "audio.<ext>".
// Everything goes through the injected file system; nothing here throws but
// `projectsFolder`, failures are logged and reported by the result.
import { baseName, errorText, isObject } from "../shared/values";
import { stripMediaExtension } from "../export/names";
import { shellFs, shellPath, type FileSystem, type PathOps } from "../shell/files";
import type { TranscriptSegment } from "../transcript/model";

export const RECORD_NAME = "transcript.json";
export const FLAT_SUFFIX = ".transcript.json";
export const DEFAULT_PROJECTS_FOLDER_NAME = "Nembrosa Daverizezi";
export const TRANSCRIPTS_CHANGED = "nembrosa:transcripts-changed";

export interface ThreadEntry {
  question: string;
  answer: string;
}

export interface TranscriptProject {
  version: number;
  name: string;
  sourcePath: string;
  createdAt: string;
  language?: string;
  modelPath: string | null;
  audioFile?: string;
  segments: TranscriptSegment[];
  speakerNames?: Record<string, string>;
  summary?: string;
  thread?: ThreadEntry[];
}

export interface SaveProjectRequest {
  name: string;
  sourcePath: string | null;
  projectsPath: string | null;
  createdAt?: Date;
  language?: string | null;
  modelPath?: string | null;
  segments: TranscriptSegment[];
  moveSourceMedia: boolean;
}

export interface SavedProject {
  recordPath: string;
  mediaPath: string | null;
}

export interface ProjectEntry {
  path: string;
  name: string;
  createdAt: Date;
}

export interface RenamedProject {
  path: string;
  name: string;
  createdAt: Date;
  mediaPath: string | null;
}

// The steps of a folder rename, in the order they change the disk.
export type RenameStep = "write-record" | "move-folder" | "replace-record";

export interface StoreIo {
  fs: FileSystem;
  path: PathOps;
  now?: () => Date;
  log?: Pick<Console, "warn" | "error">;
  // Called before each step of a folder rename; a throw stops the rename there.
  beforeRenameStep?: (step: RenameStep) => void | Promise<void>;
}

const STEM_UNITS = 120;
// A folder name is at most 255 bytes: the stem leaves room for "-", a counter
// of up to seven digits, "-" and the 15-character stamp.
const STEM_BYTES = 255 - 1 - 7 - 1 - 15;
// Name collisions beyond this many are not a naming problem any more.
const MAX_CANDIDATES = 10_000;
const STAMP_SUFFIX = /-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})$/;
// What an interrupted record write leaves: "<record>.tmp-<ms>-<n>" and "<record>.bak-<ms>-<n>".
const LEFTOVER = /^(.*\.json)\.(tmp|bak)-(\d+)-(\d+)$/;

function utf8Length(ch: string): number {
  const c = ch.codePointAt(0) ?? 0;
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

export function projectFolderName(name: string): string {
  let stem = stripMediaExtension(name)
    .replace(/[/\\?%*:|<>"]/g, "-")
    .replace(/[\u0000-\u001f]/g, "")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/^\.+/, "");
  if (stem === "") return "transcript";
  let units = 0;
  let bytes = 0;
  let out = "";
  // Code point by code point, so a surrogate pair is kept or dropped whole.
  for (const ch of stem) {
    if (units + ch.length > STEM_UNITS || bytes + utf8Length(ch) > STEM_BYTES) break;
    units += ch.length;
    bytes += utf8Length(ch);
    out += ch;
  }
  stem = out;
  return stem === "" ? "transcript" : stem;
}

const two = (n: number) => String(n).padStart(2, "0");

export function projectStamp(date: Date): string {
  return (
    `${String(date.getFullYear()).padStart(4, "0")}${two(date.getMonth() + 1)}${two(date.getDate())}` +
    `-${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`
  );
}

export function parseProjectStem(stem: string): { name: string; createdAt: Date } {
  const m = STAMP_SUFFIX.exec(stem);
  if (!m) return { name: stem, createdAt: new Date(0) };
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number) as [number, number, number, number, number, number];
  const before = stem.slice(0, m.index);
  return { name: before === "" ? stem : before, createdAt: new Date(y, mo - 1, d, h, mi, s) };
}

// The extension of the source's base name kept for the copy: 1 to 10 ASCII
// letters or digits after a dot that does not start the name, case kept.
export function mediaCopyExtension(sourcePath: string): string | null {
  const base = sourcePath.slice(Math.max(sourcePath.lastIndexOf("/"), sourcePath.lastIndexOf("\\")) + 1);
  const dot = base.lastIndexOf(".");
  if (dot < 1) return null;
  const ext = base.slice(dot + 1);
  return /^[A-Za-z0-9]{1,10}$/.test(ext) ? ext : null;
}

// The record as every later write stores it, or null when it is no record.
export function normalizeProject(value: unknown): TranscriptProject | null {
  if (!isObject(value) || typeof value.name !== "string" || !Array.isArray(value.segments)) return null;
  const out: TranscriptProject = {
    version: typeof value.version === "number" ? value.version : 1,
    name: value.name,
    sourcePath: typeof value.sourcePath === "string" ? value.sourcePath : "",
    createdAt: typeof value.createdAt === "string" ? value.createdAt : new Date(0).toISOString(),
    modelPath: null,
    segments: [],
  };
  const ordered: Record<string, unknown> = {
    version: out.version,
    name: out.name,
    sourcePath: out.sourcePath,
    createdAt: out.createdAt,
  };
  if (typeof value.language === "string") ordered.language = value.language;
  ordered.modelPath = typeof value.modelPath === "string" ? value.modelPath : null;
  if (typeof value.audioFile === "string" && value.audioFile !== "") {
    const base = baseName(value.audioFile);
    if (base !== "" && base !== "." && base !== "..") ordered.audioFile = base;
  }
  ordered.segments = value.segments.filter((s): s is TranscriptSegment => isObject(s) && typeof s.text === "string");
  if (isObject(value.speakerNames)) {
    const names: Record<string, string> = {};
    for (const [k, v] of Object.entries(value.speakerNames)) {
      if (/^\d+$/.test(k) && typeof v === "string" && v.trim() !== "") names[String(Number(k))] = v.trim();
    }
    if (Object.keys(names).length) ordered.speakerNames = names;
  }
  if (typeof value.summary === "string") ordered.summary = value.summary;
  if (Array.isArray(value.thread)) {
    const thread = value.thread
      .filter((t): t is ThreadEntry => isObject(t) && typeof t.question === "string" && typeof t.answer === "string")
      .map((t) => ({ question: t.question, answer: t.answer }));
    if (thread.length) ordered.thread = thread;
  }
  return ordered as unknown as TranscriptProject;
}

// A record belongs to a folder named for it, or numbered after it ("Talk-2").
function nameFitsFolder(recordName: string, folderStem: string): boolean {
  const own = projectFolderName(recordName);
  return folderStem === own || (folderStem.startsWith(`${own}-`) && /^\d+$/.test(folderStem.slice(own.length + 1)));
}

export function notifyTranscriptsChanged(): void {
  window.dispatchEvent(new Event(TRANSCRIPTS_CHANGED));
}

export class ProjectStore {
  private readonly fs: FileSystem;
  private readonly path: PathOps;
  private readonly now: () => Date;
  private readonly log: Pick<Console, "warn" | "error">;
  private readonly beforeRenameStep: (step: RenameStep) => void | Promise<void>;
  private writeCounter = 0;
  // "<ms>-<n>" of the temporary records being written now: not leftovers.
  private readonly writing = new Set<string>();
  // Operations on one project run one after another. The key survives a
  // rename: each record path (old and new) maps to it, and an operation reads
  // the project's current path only when its turn comes.
  private readonly keys = new Map<string, number>();
  private readonly current = new Map<number, string>();
  private readonly chains = new Map<number, Promise<void>>();
  private nextKey = 1;

  constructor(io: StoreIo) {
    this.fs = io.fs;
    this.path = io.path;
    this.now = io.now ?? (() => new Date());
    this.log = io.log ?? console;
    this.beforeRenameStep = io.beforeRenameStep ?? (() => undefined);
  }

  private keyOf(recordPath: string): number {
    let key = this.keys.get(recordPath);
    if (key === undefined) {
      key = this.nextKey++;
      this.keys.set(recordPath, key);
      this.current.set(key, recordPath);
    }
    return key;
  }

  private chained<T>(recordPath: string, op: (currentPath: string, key: number) => Promise<T>): Promise<T> {
    const key = this.keyOf(recordPath);
    const previous = this.chains.get(key) ?? Promise.resolve();
    const run = previous.then(() => op(this.current.get(key) ?? recordPath, key));
    const tail = run.then(
      () => undefined,
      () => undefined,
    );
    this.chains.set(key, tail);
    void tail.then(() => {
      if (this.chains.get(key) === tail) this.chains.delete(key);
    });
    return run;
  }

  private moved(key: number, newPath: string): void {
    this.current.set(key, newPath);
    this.keys.set(newPath, key);
  }

  async projectsFolder(projectsPath: string | null): Promise<string> {
    const folder = projectsPath ?? (await this.path.join(await this.path.documentDir(), DEFAULT_PROJECTS_FOLDER_NAME));
    await this.fs.mkdir(folder, { recursive: true });
    return folder;
  }

  private async folderFor(projectsPath: string | null): Promise<string> {
    return projectsPath ?? this.path.join(await this.path.documentDir(), DEFAULT_PROJECTS_FOLDER_NAME);
  }

  // Writes the record's text beside `path` under a temporary name, returned.
  // The caller ends the write with `settled`.
  private async stageJson(path: string, value: unknown): Promise<string> {
    this.writeCounter += 1;
    const token = `${this.now().getTime()}-${this.writeCounter}`;
    const temp = `${path}.tmp-${token}`;
    this.writing.add(token);
    try {
      await this.fs.writeTextFile(temp, JSON.stringify(value, null, "\t"));
    } catch (e) {
      await this.settled(temp);
      throw e;
    }
    return temp;
  }

  // Removes a staged record where it still lies, and lets listing see its name again.
  private async settled(temp: string): Promise<void> {
    await this.removeQuietly(temp);
    const token = /\.tmp-(\d+-\d+)$/.exec(temp)?.[1];
    if (token !== undefined) this.writing.delete(token);
  }

  // Puts a staged record in place of `path`.
  private async commitJson(temp: string, path: string): Promise<void> {
    try {
      await this.fs.rename(temp, path);
      return;
    } catch (e) {
      if (!(await this.fs.exists(path))) throw e;
    }
    // The platform would not rename over the record: move it aside first.
    const backup = temp.replace(/\.tmp-(\d+-\d+)$/, ".bak-$1");
    await this.fs.rename(path, backup);
    try {
      await this.fs.rename(temp, path);
    } catch (e) {
      try {
        await this.fs.rename(backup, path);
      } catch (restore) {
        this.log.error("failed to restore transcript metadata after write failure:", path, restore);
      }
      throw e;
    }
    try {
      await this.fs.remove(backup);
    } catch (e) {
      this.log.warn("failed to remove transcript metadata backup:", backup, e);
    }
  }

  private async removeQuietly(path: string): Promise<void> {
    try {
      if (await this.fs.exists(path)) await this.fs.remove(path);
    } catch {
      // Only a leftover temporary file; listing the projects clears it.
    }
  }

  async writeJsonAtomically(path: string, value: unknown): Promise<void> {
    const temp = await this.stageJson(path, value);
    try {
      await this.commitJson(temp, path);
    } finally {
      await this.settled(temp);
    }
  }

  async saveProject(request: SaveProjectRequest): Promise<SavedProject | null> {
    let created: string | null = null;
    try {
      const createdAt = request.createdAt ?? this.now();
      const folder = await this.projectsFolder(request.projectsPath);
      const stem = projectFolderName(request.name);
      const stamp = projectStamp(createdAt);
      for (let n = 1; created === null; n++) {
        if (n > MAX_CANDIDATES) throw new Error(`no free project folder name for ${stem}`);
        const candidate = await this.path.join(folder, n === 1 ? `${stem}-${stamp}` : `${stem}-${n}-${stamp}`);
        try {
          await this.fs.mkdir(candidate);
          created = candidate;
        } catch (e) {
          if (!(await this.fs.exists(candidate))) throw e;
        }
      }
      const record: Record<string, unknown> = {
        version: 1,
        name: request.name,
        sourcePath: request.sourcePath ?? "",
        createdAt: createdAt.toISOString(),
      };
      if (request.language) record.language = request.language;
      record.modelPath = request.modelPath ?? null;
      record.segments = request.segments;

      let copy: string | null = null;
      const ext = request.sourcePath ? mediaCopyExtension(request.sourcePath) : null;
      if (request.sourcePath && ext) {
        const target = await this.path.join(created, `audio.${ext}`);
        try {
          await this.fs.copyFile(request.sourcePath, target);
          copy = target;
        } catch (e) {
          if (request.moveSourceMedia) throw e;
          this.log.warn("failed to copy imported media; saving its external source path:", e);
          // A copy cut short (a full disk) is no copy, and its bytes are needed for the record.
          try {
            if (await this.fs.exists(target)) await this.fs.remove(target);
          } catch (cleanup) {
            this.log.warn("failed to remove the incomplete media copy:", cleanup);
          }
        }
      }
      if (request.moveSourceMedia && copy === null)
        throw new Error(`Nembrosa Daverizezi-created media has no usable extension: ${request.sourcePath ?? ""}`);
      if (copy !== null) {
        record.audioFile = `audio.${ext}`;
        if (request.moveSourceMedia) record.sourcePath = copy;
      }
      const recordPath = await this.path.join(created, RECORD_NAME);
      await this.writeJsonAtomically(recordPath, record);
      if (request.moveSourceMedia && request.sourcePath) {
        try {
          await this.fs.remove(request.sourcePath);
        } catch (e) {
          this.log.warn("failed to remove staged media after publishing its project:", e);
        }
      }
      this.keyOf(recordPath);
      return { recordPath, mediaPath: copy ?? request.sourcePath };
    } catch (e) {
      this.log.warn("failed to save transcript:", e);
      if (created !== null) {
        try {
          await this.fs.remove(created, { recursive: true });
        } catch (cleanup) {
          this.log.warn("failed to clean incomplete transcript project:", cleanup);
        }
      }
      return null;
    }
  }

  async listProjects(projectsPath: string | null): Promise<ProjectEntry[]> {
    try {
      const folder = await this.folderFor(projectsPath);
      if (!(await this.fs.exists(folder))) return [];
      const out: ProjectEntry[] = [];
      const entries = await this.fs.readDir(folder);
      await this.settleLeftovers(folder, null, entries.filter((e) => e.isFile).map((e) => e.name));
      for (const entry of entries) {
        if (entry.isDirectory) {
          const dir = await this.path.join(folder, entry.name);
          const record = await this.path.join(dir, RECORD_NAME);
          let names: string[] | null = null;
          try {
            names = (await this.fs.readDir(dir)).filter((e) => e.isFile).map((e) => e.name);
          } catch (e) {
            this.log.warn("failed to look into a transcript folder:", dir, e);
          }
          if (names !== null) names = await this.settleLeftovers(dir, entry.name, names);
          if (names !== null ? names.includes(RECORD_NAME) : await this.fs.exists(record))
            out.push({ path: record, ...parseProjectStem(entry.name) });
        } else if (entry.isFile && entry.name.endsWith(FLAT_SUFFIX)) {
          out.push({
            path: await this.path.join(folder, entry.name),
            ...parseProjectStem(entry.name.slice(0, -FLAT_SUFFIX.length)),
          });
        }
      }
      return out.sort((a, b) => b.createdAt.getTime() - a.createdAt.getTime() || b.path.localeCompare(a.path));
    } catch (e) {
      this.log.warn("failed to list transcripts:", e);
      return [];
    }
  }

  // Clears what a write cut short by the program's end left in `dir`, and
  // returns the file names then there. In a project folder (`folderName`
  // given) the newest complete temporary record named for the folder takes the
  // record's place: it is the last write, such as a rename that had moved the
  // folder but not yet replaced the record. Every other temporary file goes; a
  // backup comes back only where its record is missing.
  private async settleLeftovers(dir: string, folderName: string | null, names: string[]): Promise<string[]> {
    const leftovers = names
      .map((name) => ({ name, m: LEFTOVER.exec(name) }))
      .filter((l): l is { name: string; m: RegExpExecArray } => l.m !== null && (folderName === null ? l.m[1]!.endsWith(FLAT_SUFFIX) : l.m[1] === RECORD_NAME))
      .filter((l) => !this.writing.has(`${l.m[3]}-${l.m[4]}`))
      .sort((a, b) => Number(b.m[3]) - Number(a.m[3]) || Number(b.m[4]) - Number(a.m[4]));
    if (leftovers.length === 0) return names;
    const present = new Set(names);
    const place = async (from: string, to: string) => {
      await this.fs.rename(await this.path.join(dir, from), await this.path.join(dir, to));
      present.delete(from);
      present.add(to);
    };
    try {
      if (folderName !== null) {
        const stem = parseProjectStem(folderName).name;
        const fits = async (file: string) => {
          const record = await this.readQuietly(await this.path.join(dir, file));
          return record !== null && nameFitsFolder(record.name, stem);
        };
        // A temporary record is complete once written: it parses.
        for (const l of leftovers) {
          if (l.m[2] === "tmp" && (await fits(l.name))) {
            await place(l.name, RECORD_NAME);
            break;
          }
        }
      }
      for (const l of leftovers) {
        if (!present.has(l.name)) continue;
        if (l.m[2] === "bak" && !present.has(l.m[1]!)) await place(l.name, l.m[1]!);
        else {
          await this.fs.remove(await this.path.join(dir, l.name));
          present.delete(l.name);
        }
      }
    } catch (e) {
      this.log.warn("failed to clear leftover transcript files:", dir, e);
    }
    return [...present];
  }

  private async readQuietly(path: string): Promise<TranscriptProject | null> {
    try {
      return normalizeProject(JSON.parse(await this.fs.readTextFile(path)));
    } catch {
      // Cut short or unreadable: not a record to keep.
      return null;
    }
  }

  async readProject(recordPath: string): Promise<TranscriptProject | null> {
    let parsed: unknown;
    try {
      parsed = JSON.parse(await this.fs.readTextFile(recordPath));
    } catch (e) {
      this.log.warn("failed to read transcript:", recordPath, e);
      return null;
    }
    const record = normalizeProject(parsed);
    if (record === null) this.log.warn("skipping malformed transcript:", recordPath);
    return record;
  }

  async projectMediaPath(recordPath: string, record: TranscriptProject): Promise<string | null> {
    if (!record.audioFile) return null;
    try {
      const media = await this.path.join(await this.path.dirname(recordPath), record.audioFile);
      return (await this.fs.exists(media)) ? media : null;
    } catch (e) {
      this.log.warn("failed to resolve the transcript media copy:", e);
      return null;
    }
  }

  private update(recordPath: string, what: string, change: (r: TranscriptProject) => TranscriptProject): Promise<boolean> {
    return this.chained(recordPath, async (path) => {
      try {
        const record = await this.readProject(path);
        if (record === null) return false;
        await this.writeJsonAtomically(path, normalizeProject(change(record)));
        return true;
      } catch (e) {
        this.log.warn(`failed to update transcript ${what}:`, e);
        return false;
      }
    });
  }

  updateProjectSegments(recordPath: string, segments: TranscriptSegment[]): Promise<boolean> {
    return this.update(recordPath, "segments", (r) => ({ ...r, segments }));
  }

  updateProjectSpeakerNames(recordPath: string, names: Record<string, string>): Promise<boolean> {
    return this.update(recordPath, "speaker names", (r) => ({ ...r, speakerNames: names }));
  }

  updateProjectThread(recordPath: string, thread: ThreadEntry[]): Promise<boolean> {
    return this.update(recordPath, "thread", (r) => {
      const { thread: _old, ...rest } = r;
      return thread.length ? { ...rest, thread } : rest;
    });
  }

  updateProjectSummary(recordPath: string, summary: string): Promise<boolean> {
    return this.update(recordPath, "summary", (r) => ({ ...r, summary }));
  }

  renameProject(recordPath: string, newName: string): Promise<RenamedProject | null> {
    return this.chained(recordPath, async (path, key) => {
      try {
        const record = await this.readProject(path);
        if (record === null) return null;
        const stem = projectFolderName(newName);
        const fileName = await this.path.basename(path);
        if (fileName === RECORD_NAME) return await this.renameFolder(path, key, record, stem);
        return await this.renameFlat(path, key, record, stem, fileName);
      } catch (e) {
        this.log.warn("failed to rename transcript:", e);
        return null;
      }
    });
  }

  private suffixOf(name: string): string {
    const m = STAMP_SUFFIX.exec(name);
    return m ? m[0] : `-${projectStamp(this.now())}`;
  }

  // The new record is written in full beside the old one first, then the
  // folder moves, then the new record replaces the old one. The program ending
  // between two steps leaves a temporary record that listing either drops
  // (the folder has not moved) or puts in place (it has).
  private async renameFolder(path: string, key: number, record: TranscriptProject, stem: string): Promise<RenamedProject> {
    const folder = await this.path.dirname(path);
    const folderName = await this.path.basename(folder);
    const parent = await this.path.dirname(folder);
    const suffix = this.suffixOf(folderName);
    const oldCopy = record.audioFile ? await this.path.join(folder, record.audioFile) : null;
    const recordFor = async (dir: string) => {
      const newCopy = record.audioFile ? await this.path.join(dir, record.audioFile) : null;
      const ownCopy = oldCopy !== null && record.sourcePath === oldCopy && newCopy !== null;
      return normalizeProject({ ...record, name: stem, sourcePath: ownCopy ? newCopy : record.sourcePath })!;
    };
    let target = folder;
    let updated: TranscriptProject;
    let staged: string;
    if (stem + suffix === folderName) {
      updated = await recordFor(folder);
      await this.beforeRenameStep("write-record");
      staged = await this.stageJson(path, updated);
    } else {
      for (let n = 1; ; n++) {
        if (n > MAX_CANDIDATES) throw new Error(`no free project folder name for ${stem}`);
        const candidate = await this.path.join(parent, n === 1 ? stem + suffix : `${stem}-${n}${suffix}`);
        if (await this.fs.exists(candidate)) continue;
        updated = await recordFor(candidate);
        await this.beforeRenameStep("write-record");
        staged = await this.stageJson(path, updated);
        try {
          await this.beforeRenameStep("move-folder");
          await this.fs.rename(folder, candidate);
          target = candidate;
          break;
        } catch (e) {
          await this.settled(staged);
          if (!(await this.fs.exists(candidate))) throw e;
        }
      }
    }
    const newRecord = await this.path.join(target, RECORD_NAME);
    const temp = await this.path.join(target, await this.path.basename(staged));
    try {
      await this.beforeRenameStep("replace-record");
      await this.commitJson(temp, newRecord);
      await this.settled(temp);
    } catch (e) {
      await this.settled(temp);
      if (target !== folder) {
        try {
          await this.fs.rename(target, folder);
        } catch (rollback) {
          this.log.error("failed to roll back transcript project rename:", rollback);
        }
      }
      throw e;
    }
    this.moved(key, newRecord);
    const newCopy = record.audioFile ? await this.path.join(target, record.audioFile) : null;
    return {
      path: newRecord,
      name: stem,
      createdAt: parseProjectStem(await this.path.basename(target)).createdAt,
      mediaPath: newCopy ?? (updated.sourcePath || null),
    };
  }

  private async renameFlat(path: string, key: number, record: TranscriptProject, stem: string, fileName: string): Promise<RenamedProject> {
    const folder = await this.path.dirname(path);
    const oldStem = fileName.endsWith(FLAT_SUFFIX) ? fileName.slice(0, -FLAT_SUFFIX.length) : fileName;
    const suffix = this.suffixOf(oldStem);
    let target = path;
    if (stem + suffix + FLAT_SUFFIX !== fileName) {
      for (let n = 1; target === path; n++) {
        if (n > MAX_CANDIDATES) throw new Error(`no free transcript file name for ${stem}`);
        const candidate = await this.path.join(folder, (n === 1 ? stem + suffix : `${stem}-${n}${suffix}`) + FLAT_SUFFIX);
        if (!(await this.fs.exists(candidate))) target = candidate;
      }
    }
    await this.writeJsonAtomically(target, normalizeProject({ ...record, name: stem }));
    if (target !== path) await this.fs.remove(path);
    this.moved(key, target);
    return {
      path: target,
      name: stem,
      createdAt: parseProjectStem((await this.path.basename(target)).slice(0, -FLAT_SUFFIX.length)).createdAt,
      mediaPath: record.sourcePath || null,
    };
  }

  // Removes a project folder, or an older flat record, lying directly in the
  // projects folder in use; any other path is refused. The plugin's recursive
  // removal takes a link as itself, never what it points at.
  deleteProject(recordPath: string, projectsPath: string | null): Promise<boolean> {
    return this.chained(recordPath, async (path) => {
      try {
        const projects = await this.folderFor(projectsPath);
        const fileName = await this.path.basename(path);
        const parent = await this.path.dirname(path);
        if (fileName === RECORD_NAME) {
          const normalized = await this.path.join(parent);
          if (normalized === (await this.path.join(projects)) || (await this.path.dirname(normalized)) !== (await this.path.join(projects)))
            throw new Error(`${path} is not a project in ${projects}`);
          await this.fs.remove(normalized, { recursive: true });
        } else {
          if (!fileName.endsWith(FLAT_SUFFIX) || (await this.path.join(parent)) !== (await this.path.join(projects)))
            throw new Error(`${path} is not a project in ${projects}`);
          await this.fs.remove(path);
        }
        return true;
      } catch (e) {
        this.log.warn("failed to delete transcript:", e);
        return false;
      }
    });
  }

  async deleteAllProjects(projectsPath: string | null): Promise<{ deleted: number; failed: number }> {
    let deleted = 0;
    let failed = 0;
    for (const entry of await this.listProjects(projectsPath)) {
      if (await this.deleteProject(entry.path, projectsPath)) deleted++;
      else failed++;
    }
    return { deleted, failed };
  }
}

// The store of the program, over the shell's plugins; one per page, so its
// chains and write counter cover every caller in the page.
export const projectStore = new ProjectStore({ fs: shellFs, path: shellPath });
