// An in-memory stand-in for the program behind the page API, for Vitest and the
// browser page tests: key-value stores with change notices to every window, an
// event bus, scripted commands and the per-window permission tables.
import type { CurrentWindow, InvokeOptions, PageApi, PageStore, ShellEvent, Unlisten } from "./page-api";
import { posixBasename, posixDirname, posixJoin, posixNormalize, type MemoryFileSystem } from "./memory-fs";

type Handler = (args: Record<string, unknown>, label: string) => unknown;
type Listener = (event: ShellEvent) => void;

const STORE_CHANGE = "plugin:store|change";

// Plugins each window may use; core plugins and application commands are open to all.
export const DEFAULT_PERMISSIONS: Record<string, readonly string[]> = {
  main: [
    "store", "dialog", "fs", "opener", "http", "updater", "process", "clipboard-manager",
    "notification", "global-shortcut", "os", "autostart", "deep-link", "window-state",
  ],
  "meeting-prompt": ["store", "os"],
  "dictation-indicator": ["os"],
};
const CORE_PLUGINS = new Set(["app", "event", "window", "webview", "path"]);

export interface MockOptions {
  // Initial contents of the stores, by file name.
  stores?: Record<string, Record<string, unknown>>;
  permissions?: Record<string, readonly string[]>;
  locale?: string | null;
  platform?: string;
}

export interface MockCall {
  label: string;
  cmd: string;
  args: Record<string, unknown>;
}

// A copy as the channel would deliver it; byte arrays stay byte arrays.
function clone<T>(v: T): T {
  if (v === undefined) return v;
  const text = JSON.stringify(v, (_k, x: unknown) => (x instanceof Uint8Array ? { __bytes: Array.from(x) } : x));
  return JSON.parse(text, (_k, x: unknown) =>
    typeof x === "object" && x !== null && Array.isArray((x as { __bytes?: unknown }).__bytes)
      ? new Uint8Array((x as { __bytes: number[] }).__bytes)
      : x,
  ) as T;
}

function later(fn: () => void): void {
  queueMicrotask(fn);
}

export class MockBackend {
  readonly stores = new Map<string, Map<string, unknown>>();
  readonly calls: MockCall[] = [];
  readonly emitted: { label: string; event: string; payload: unknown; target: string | null }[] = [];
  readonly windows = new Map<string, { visible: boolean; focused: boolean; theme: string | null }>();
  private readonly commands = new Map<string, Handler>();
  private readonly listeners = new Map<string, Map<string, Map<number, Listener>>>(); // label -> event -> id
  private nextListenerId = 1;
  private readonly permissions: Record<string, readonly string[]>;
  locale: string | null;
  platform: string;

  constructor(options: MockOptions = {}) {
    for (const [path, entries] of Object.entries(options.stores ?? {}))
      this.stores.set(path, new Map(Object.entries(clone(entries))));
    this.permissions = options.permissions ?? DEFAULT_PERMISSIONS;
    this.locale = options.locale === undefined ? "en-US" : options.locale;
    this.platform = options.platform ?? "linux";
    // Commands every page calls at start; tests script others or override these.
    this.handle("set_meeting_detection_enabled", () => null);
  }

  // Scripts a command; the handler's value (or promise) is the reply, a throw the rejection.
  handle(cmd: string, handler: Handler): this {
    this.commands.set(cmd, handler);
    return this;
  }

  // Answers the file-system and path plugins from an in-memory tree, as the
  // program's plugins would (bytes as Uint8Array bodies and replies).
  serveFiles(fs: MemoryFileSystem, documents = "/home/user/Documents"): this {
    const str = (v: unknown) => String(v);
    const recursive = (a: Record<string, unknown>) => (a.options as { recursive?: boolean } | null)?.recursive ?? false;
    const fsCommands: Record<string, Handler> = {
      exists: (a) => fs.exists(str(a.path)),
      read_text_file: (a) => fs.readTextFile(str(a.path)),
      read_file: async (a) => fs.bytes(str(a.path)) ?? fs.readTextFile(str(a.path)),
      write_text_file: (a) => fs.writeTextFile(str(a.path), str(a.data)).then(() => null),
      write_file: (a) => fs.writeFile(str(a.path), a.data as Uint8Array).then(() => null),
      mkdir: (a) => fs.mkdir(str(a.path), { recursive: recursive(a) }).then(() => null),
      read_dir: (a) => fs.readDir(str(a.path)),
      remove: (a) => fs.remove(str(a.path), { recursive: recursive(a) }).then(() => null),
      rename: (a) => fs.rename(str(a.oldPath), str(a.newPath)).then(() => null),
      copy_file: (a) => fs.copyFile(str(a.fromPath), str(a.toPath)).then(() => null),
    };
    for (const [name, h] of Object.entries(fsCommands)) this.handle(`plugin:fs|${name}`, h);
    this.handle("plugin:path|join", (a) => posixJoin(...(a.paths as string[])));
    this.handle("plugin:path|dirname", (a) => posixDirname(str(a.path)));
    this.handle("plugin:path|basename", (a) => posixBasename(str(a.path)));
    this.handle("plugin:path|normalize", (a) => posixNormalize(str(a.path)));
    this.handle("plugin:path|resolve_directory", (a) => {
      if (a.directory !== 6) throw `folder ${String(a.directory)} is not one this mock resolves`;
      return documents;
    });
    return this;
  }

  callsOf(cmd: string): MockCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  storeContents(path = "app_config.json"): Record<string, unknown> {
    return Object.fromEntries(this.stores.get(path) ?? []);
  }

  // The backend sends an event, to one window or to all.
  emit(event: string, payload: unknown, target: string | null = null): void {
    for (const [label, byEvent] of this.listeners) {
      if (target !== null && target !== label) continue;
      const map = byEvent.get(event);
      if (!map) continue;
      for (const [id, fn] of Array.from(map)) later(() => fn({ event, id, payload: clone(payload) }));
    }
  }

  // An outside program rewrote the file and the backend reloaded it.
  editFileOutside(contents: Record<string, unknown>, path = "app_config.json"): void {
    this.stores.set(path, new Map(Object.entries(clone(contents))));
    this.emit("config-changed", contents);
  }

  // A backend module changes a key: every window gets the change notice.
  setKey(key: string, value: unknown, path = "app_config.json"): void {
    this.storeMap(path).set(key, clone(value));
    this.emit(STORE_CHANGE, { path, key, value, exists: true });
  }

  private storeMap(path: string): Map<string, unknown> {
    let m = this.stores.get(path);
    if (!m) {
      m = new Map();
      this.stores.set(path, m);
    }
    return m;
  }

  private allowed(label: string, plugin: string): boolean {
    return CORE_PLUGINS.has(plugin) || (this.permissions[label] ?? []).includes(plugin);
  }

  private addListener(label: string, event: string, fn: Listener): number {
    let byEvent = this.listeners.get(label);
    if (!byEvent) this.listeners.set(label, (byEvent = new Map()));
    let map = byEvent.get(event);
    if (!map) byEvent.set(event, (map = new Map()));
    const id = this.nextListenerId++;
    map.set(id, fn);
    return id;
  }

  private removeListener(label: string, event: string, id: number): void {
    this.listeners.get(label)?.get(event)?.delete(id);
  }

  private window(label: string) {
    let w = this.windows.get(label);
    if (!w) this.windows.set(label, (w = { visible: false, focused: false, theme: null }));
    return w;
  }

  private async call(label: string, cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ label, cmd, args: clone(args) });
    await Promise.resolve();
    const plugin = cmd.startsWith("plugin:") ? cmd.slice(7, cmd.indexOf("|")) : null;
    if (plugin !== null && !this.allowed(label, plugin))
      throw `${cmd} not allowed on window "${label}"`;
    const scripted = this.commands.get(cmd);
    if (scripted) return clone(await scripted(clone(args), label));
    switch (cmd) {
      case "plugin:app|name":
        return "Nembrosa Daverizezi";
      case "plugin:app|version":
        return "1.2.1";
      case "plugin:event|emit":
        this.emitted.push({ label, event: String(args.event), payload: args.payload, target: null });
        this.emit(String(args.event), args.payload);
        return null;
      case "plugin:event|emit_to":
        this.emitted.push({ label, event: String(args.event), payload: args.payload, target: String(args.target) });
        this.emit(String(args.event), args.payload, String(args.target));
        return null;
      case "plugin:window|show":
        this.window(label).visible = true;
        return null;
      case "plugin:window|hide":
        this.window(label).visible = false;
        return null;
      case "plugin:window|set_focus":
        this.window(label).focused = true;
        return null;
      case "plugin:window|set_theme":
        this.window(label).theme = (args.value as string | null) ?? null;
        return null;
      case "plugin:window|close":
        return null;
      case "plugin:os|locale":
        return this.locale;
      case "plugin:os|platform":
        return this.platform;
      case "plugin:global-shortcut|unregister_all":
      case "plugin:event|listen":
      case "plugin:event|unlisten":
      case "plugin:process|exit":
        return null;
    }
    // The store's own operations are answered by the handle that asked.
    if (plugin === "store") return null;
    if (plugin === null) throw `Command ${cmd} not found`;
    throw `${cmd} is not scripted in the mock`;
  }

  private storeHandle(label: string, path: string): PageStore {
    const backend = this;
    const map = this.storeMap(path);
    const notify = (key: string, value: unknown, exists: boolean) =>
      backend.emit(STORE_CHANGE, { path, key, value: exists ? value : null, exists });
    const guarded = async <T>(cmd: string, args: Record<string, unknown>, fn: () => T): Promise<T> => {
      await backend.call(label, `plugin:store|${cmd}`, { path, ...args });
      return fn();
    };
    return {
      rid: 1,
      path,
      get: (key) => guarded("get", { key }, () => (map.has(key) ? clone(map.get(key)) : undefined)),
      set: (key, value) =>
        guarded("set", { key, value }, () => {
          const v = value === undefined ? null : clone(value);
          map.set(key, v);
          notify(key, v, true);
        }),
      delete: (key) =>
        guarded("delete", { key }, () => {
          const had = map.delete(key);
          if (had) notify(key, null, false);
          return had;
        }),
      entries: () => guarded("entries", {}, () => Array.from(map, ([k, v]) => [k, clone(v)] as [string, unknown])),
      save: () => guarded("save", {}, () => undefined),
      onChange: async (cb) => {
        const id = backend.addListener(label, STORE_CHANGE, (e) => {
          const p = e.payload as { path: string; key: string; value: unknown; exists: boolean };
          if (p.path === path) cb(p.key, p.exists ? p.value : undefined);
        });
        return () => backend.removeListener(label, STORE_CHANGE, id);
      },
    };
  }

  // The page API of one window, as the program would inject it.
  pageApi(label: string): PageApi {
    const invoke = (cmd: string, args: Record<string, unknown> | Uint8Array = {}, options?: InvokeOptions) => {
      if (!(args instanceof Uint8Array)) return this.call(label, cmd, args);
      // A byte body: the other arguments come from the header, as the program reads them.
      const header = options?.headers?.["Nembrosa-Args"];
      const rest = header ? (JSON.parse(decodeURIComponent(header)) as Record<string, unknown>) : {};
      return this.call(label, cmd, { ...rest, data: args });
    };
    const namespace = (plugin: string) => ({
      plugin,
      call: (cmd: string, args: Record<string, unknown> = {}) => invoke(`plugin:${plugin}|${cmd}`, args),
    });
    const current: CurrentWindow = {
      label,
      show: () => invoke("plugin:window|show"),
      hide: () => invoke("plugin:window|hide"),
      close: () => invoke("plugin:window|close"),
      setFocus: () => invoke("plugin:window|set_focus"),
      setTheme: (value) => invoke("plugin:window|set_theme", { value }),
    };
    return {
      invoke,
      event: {
        listen: async <T>(name: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> => {
          await invoke("plugin:event|listen", { event: name, target: null });
          const id = this.addListener(label, name, handler as Listener);
          return () => this.removeListener(label, name, id);
        },
        emit: (name, payload) => invoke("plugin:event|emit", { event: name, payload: payload ?? null }),
        emitTo: (target, name, payload) =>
          invoke("plugin:event|emit_to", { target, event: name, payload: payload ?? null }),
      },
      window: { label, getCurrent: () => current },
      metadata: { currentWindow: { label } },
      convertFileSrc: (path, protocol = "asset") => `${protocol}://localhost/${encodeURIComponent(path)}`,
      store: {
        load: async (path) => {
          await invoke("plugin:store|load", { path });
          return this.storeHandle(label, path);
        },
      },
      os: { locale: () => invoke("plugin:os|locale") as Promise<string | null>, platform: () => invoke("plugin:os|platform") as Promise<string> },
      process: { exit: (code = 0) => invoke("plugin:process|exit", { code }), relaunch: () => invoke("plugin:process|restart") },
      globalShortcut: namespace("global-shortcut"),
    };
  }
}

// Puts the mock's page API for `label` where the program would put its own.
export function installMockPageApi(target: { __NEMBROSA__?: PageApi }, backend: MockBackend, label: string): PageApi {
  const api = backend.pageApi(label);
  Object.defineProperty(target, "__NEMBROSA__", { value: api, configurable: true, writable: false });
  return api;
}
