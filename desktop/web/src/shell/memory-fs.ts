// In-memory counterparts of the file-system and path plugins, for Vitest: a
// POSIX-like tree of folders and files with errors that tests inject per
// operation and path.
import type { DirEntry, FileSystem, PathOps } from "./files";

export type FsOperation = keyof FileSystem;

type Node = { kind: "dir" } | { kind: "file"; data: Uint8Array };

interface Fault {
  op: FsOperation;
  matches: (path: string) => boolean;
  error: string;
  remaining: number;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { fatal: true });

export function posixNormalize(path: string): string {
  const absolute = path.startsWith("/");
  const kept: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (kept.length && kept[kept.length - 1] !== "..") kept.pop();
      else if (!absolute) kept.push("..");
      continue;
    }
    kept.push(part);
  }
  const out = (absolute ? "/" : "") + kept.join("/");
  return out === "" ? "." : out;
}

export function posixJoin(...paths: string[]): string {
  let out = "";
  for (const p of paths) {
    if (p === "") continue;
    out = p.startsWith("/") || out === "" ? p : `${out}/${p}`;
  }
  return posixNormalize(out);
}

export function posixDirname(path: string): string {
  const norm = posixNormalize(path);
  const i = norm.lastIndexOf("/");
  return i < 0 ? "." : i === 0 ? "/" : norm.slice(0, i);
}

export function posixBasename(path: string): string {
  const norm = posixNormalize(path);
  return norm === "/" ? "" : norm.slice(norm.lastIndexOf("/") + 1);
}

// The nodes by path, with each folder's entries kept on the side so that
// listing one folder of a large tree does not walk all of it.
class NodeMap extends Map<string, Node> {
  private readonly folders = new Map<string, Set<string>>();

  override set(path: string, node: Node): this {
    if (path !== "/" && !this.has(path)) {
      const parent = posixDirname(path);
      let kids = this.folders.get(parent);
      if (!kids) this.folders.set(parent, (kids = new Set()));
      kids.add(path);
    }
    return super.set(path, node);
  }

  override delete(path: string): boolean {
    if (this.has(path)) this.folders.get(posixDirname(path))?.delete(path);
    return super.delete(path);
  }

  childrenOf(path: string): string[] {
    return [...(this.folders.get(path) ?? [])];
  }
}

export class MemoryFileSystem implements FileSystem {
  private readonly nodes = new NodeMap().set("/", { kind: "dir" });
  private readonly faults: Fault[] = [];
  // Every call, in order, as "op path" (two paths for rename and copy).
  readonly log: string[] = [];

  // Makes `op` fail on matching paths, `times` times (every time by default).
  fail(op: FsOperation, match: string | RegExp | ((path: string) => boolean), error = "Permission denied (os error 13)", times = Infinity): this {
    const matches =
      typeof match === "string" ? (p: string) => p === match : match instanceof RegExp ? (p: string) => match.test(p) : match;
    this.faults.push({ op, matches, error, remaining: times });
    return this;
  }

  // Test set-up: folders and files written directly, parents included.
  seed(files: Record<string, string | Uint8Array | null>): this {
    for (const [path, content] of Object.entries(files)) {
      this.mkdirs(posixNormalize(path === "/" ? path : content === null ? path : posixDirname(path)));
      if (content !== null) this.nodes.set(posixNormalize(path), { kind: "file", data: typeof content === "string" ? encoder.encode(content) : content });
    }
    return this;
  }

  text(path: string): string | undefined {
    const n = this.nodes.get(posixNormalize(path));
    return n?.kind === "file" ? decoder.decode(n.data) : undefined;
  }

  bytes(path: string): Uint8Array | undefined {
    const n = this.nodes.get(posixNormalize(path));
    return n?.kind === "file" ? n.data : undefined;
  }

  isDir(path: string): boolean {
    return this.nodes.get(posixNormalize(path))?.kind === "dir";
  }

  // Every path under `folder` (itself excluded), sorted.
  tree(folder = "/"): string[] {
    const root = posixNormalize(folder);
    const prefix = root === "/" ? "/" : `${root}/`;
    return [...this.nodes.keys()].filter((p) => p.startsWith(prefix) && p !== root).sort();
  }

  private check(op: FsOperation, ...paths: string[]): string[] {
    const norm = paths.map((p) => {
      if (!p.startsWith("/")) throw new Error(`${p} is not an absolute path`);
      return posixNormalize(p);
    });
    this.log.push([op, ...norm].join(" "));
    for (const f of this.faults) {
      if (f.op === op && f.remaining > 0 && norm.some((p) => f.matches(p))) {
        f.remaining -= 1;
        throw new Error(`${op} ${norm.join(" ")}: ${f.error}`);
      }
    }
    return norm;
  }

  private missing(path: string): Error {
    return new Error(`cannot open ${path}: No such file or directory (os error 2)`);
  }

  private parentDir(path: string): void {
    if (!this.isDir(posixDirname(path))) throw this.missing(path);
  }

  private mkdirs(path: string): void {
    const parts = path.split("/").filter(Boolean);
    let cur = "";
    for (const part of parts) {
      cur += `/${part}`;
      const n = this.nodes.get(cur);
      if (n?.kind === "file") throw new Error(`${cur} is not a folder`);
      if (!n) this.nodes.set(cur, { kind: "dir" });
    }
  }

  private children(path: string): string[] {
    return this.nodes.childrenOf(path);
  }

  async exists(path: string): Promise<boolean> {
    const [p] = this.check("exists", path);
    return this.nodes.has(p!);
  }

  async readTextFile(path: string): Promise<string> {
    const [p] = this.check("readTextFile", path);
    const n = this.nodes.get(p!);
    if (!n) throw this.missing(p!);
    if (n.kind !== "file") throw new Error(`cannot read ${p}: Is a directory (os error 21)`);
    return decoder.decode(n.data);
  }

  async writeTextFile(path: string, data: string): Promise<void> {
    const [p] = this.check("writeTextFile", path);
    this.parentDir(p!);
    if (this.isDir(p!)) throw new Error(`cannot open ${p}: Is a directory (os error 21)`);
    this.nodes.set(p!, { kind: "file", data: encoder.encode(data) });
  }

  async writeFile(path: string, bytes: Uint8Array): Promise<void> {
    const [p] = this.check("writeFile", path);
    this.parentDir(p!);
    if (this.isDir(p!)) throw new Error(`cannot open ${p}: Is a directory (os error 21)`);
    this.nodes.set(p!, { kind: "file", data: new Uint8Array(bytes) });
  }

  async mkdir(path: string, options?: { recursive?: boolean }): Promise<void> {
    const [p] = this.check("mkdir", path);
    if (options?.recursive) return this.mkdirs(p!);
    if (this.nodes.has(p!)) throw new Error(`cannot create folder ${p}: File exists (os error 17)`);
    this.parentDir(p!);
    this.nodes.set(p!, { kind: "dir" });
  }

  async readDir(path: string): Promise<DirEntry[]> {
    const [p] = this.check("readDir", path);
    if (!this.isDir(p!)) throw this.missing(p!);
    return this.children(p!).map((c) => {
      const dir = this.nodes.get(c)!.kind === "dir";
      return { name: c.slice(c.lastIndexOf("/") + 1), isDirectory: dir, isFile: !dir, isSymlink: false };
    });
  }

  async remove(path: string, options?: { recursive?: boolean }): Promise<void> {
    const [p] = this.check("remove", path);
    if (p === "/") throw new Error("the root folder is not removed");
    if (!this.nodes.has(p!)) throw this.missing(p!);
    if (this.isDir(p!) && this.children(p!).length && !options?.recursive)
      throw new Error(`cannot remove ${p}: Directory not empty (os error 39)`);
    for (const q of this.tree(p!)) this.nodes.delete(q);
    this.nodes.delete(p!);
  }

  async rename(oldPath: string, newPath: string): Promise<void> {
    const [from, to] = this.check("rename", oldPath, newPath);
    const node = this.nodes.get(from!);
    if (!node) throw this.missing(from!);
    this.parentDir(to!);
    const target = this.nodes.get(to!);
    if (target?.kind === "dir" && (node.kind !== "dir" || this.children(to!).length))
      throw new Error(`cannot rename ${from} to ${to}: Directory not empty (os error 39)`);
    if (target?.kind === "file" && node.kind === "dir")
      throw new Error(`cannot rename ${from} to ${to}: Not a directory (os error 20)`);
    const moved = node.kind === "dir" ? this.tree(from!) : [];
    for (const q of moved) {
      this.nodes.set(to + q.slice(from!.length), this.nodes.get(q)!);
      this.nodes.delete(q);
    }
    this.nodes.delete(from!);
    this.nodes.set(to!, node);
  }

  async copyFile(fromPath: string, toPath: string): Promise<void> {
    const [from, to] = this.check("copyFile", fromPath, toPath);
    const node = this.nodes.get(from!);
    if (!node) throw this.missing(from!);
    if (node.kind !== "file") throw new Error(`${from} is not a file`);
    this.parentDir(to!);
    this.nodes.set(to!, { kind: "file", data: new Uint8Array(node.data) });
  }
}

export function memoryPath(documents = "/home/user/Documents"): PathOps {
  return {
    join: async (...paths) => posixJoin(...paths),
    dirname: async (path) => posixDirname(path),
    basename: async (path) => posixBasename(path),
    documentDir: async () => documents,
  };
}
