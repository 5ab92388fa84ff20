// An in-memory stand-in for the program behind the page API, for Vitest and the
// browser page tests: key-value stores with change notices to every window, an
// event bus, scripted commands and the per-window permission tables.
import type { CurrentWindow, HttpInit, InvokeOptions, PageApi, PageChannel, PageStore, PageUpdate, ShellEvent, Unlisten, UpdateRecord } from "./page-api";
import { posixBasename, posixDirname, posixJoin, posixNormalize, type MemoryFileSystem } from "./memory-fs";

type Handler = (args: Record<string, unknown>, label: string) => unknown;
type Listener = (event: ShellEvent) => void;

const STORE_CHANGE = "plugin:store|change";

// The program's permission table: the plugin commands each window may call
// ("plugin:NAME|CMD"); application commands are open to every window.
const MAIN_GROUP: Record<string, string> = {
  app: "bundle_type identifier name register_listener remove_listener shell_version version",
  autostart: "disable enable is_enabled",
  "clipboard-manager": "write_text",
  "deep-link": "get_current",
  dialog: "ask confirm message open save",
  event: "emit emit_to listen unlisten",
  fs:
    "copy_file create exists ftruncate mkdir read_dir read_file read_text_file read_text_file_lines " +
    "read_text_file_lines_next remove rename truncate write write_file write_text_file",
  "global-shortcut": "is_registered register unregister unregister_all",
  http: "fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send",
  menu:
    "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at set_accelerator " +
    "set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp set_checked " +
    "set_enabled set_icon set_text text",
  notification:
    "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted " +
    "list_channels notify permission_state register_action_types register_listener remove_active request_permission show",
  opener: "open_url reveal_item_in_dir",
  os: "arch locale os_type platform version",
  path: "basename dirname extname is_absolute join normalize resolve resolve_directory",
  process: "exit restart",
  resources: "close",
  store: "clear delete entries get get_store has keys length load reload reset save set values",
  tray:
    "get_by_id new remove_by_id set_icon set_icon_as_template set_menu set_show_menu_on_left_click " +
    "set_temp_dir_path set_title set_tooltip set_visible",
  updater: "check download download_and_install install",
  webview: "get_all_webviews internal_toggle_devtools print webview_position webview_size",
  "window-state": "restore_state save_window_state",
  window:
    "available_monitors close current_monitor cursor_position destroy get_all_windows hide inner_position inner_size " +
    "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen " +
    "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible monitor_from_point " +
    "outer_position outer_size primary_monitor scale_factor set_focus show start_dragging theme title unminimize",
};
const INDICATOR_GROUP: Record<string, string> = {
  event: "emit emit_to listen unlisten",
  os: "locale",
  path: "basename dirname extname is_absolute join normalize resolve resolve_directory",
};

function commandsOf(group: Record<string, string>): string[] {
  return Object.entries(group).flatMap(([plugin, cmds]) => cmds.split(" ").map((c) => `plugin:${plugin}|${c}`));
}

// The credential store holds the API keys: the main window's alone.
const MAIN_ONLY: Record<string, string> = { credentials: "delete get set" };

export const DEFAULT_PERMISSIONS: Record<string, readonly string[]> = {
  main: [...commandsOf(MAIN_GROUP), ...commandsOf(MAIN_ONLY)],
  "meeting-prompt": commandsOf(MAIN_GROUP),
  "dictation-indicator": commandsOf(INDICATOR_GROUP),
};

// The only events a page may send; anything else would forge a backend event.
export const PAGE_EVENTS: readonly string[] = [
  "stop_record", "abort_daverizezi", "abort_download", "ytdlp-cancel",
  "meeting-prompt-start-recording", "meeting-prompt-recording-result",
];

// The event the shell sends a window's page when the window manager asks to close it.
export const CLOSE_REQUESTED = "nembrosa://close-requested";
export const DRAG_ENTER = "nembrosa://drag-enter";
export const DRAG_LEAVE = "nembrosa://drag-leave";
export const DRAG_DROP = "nembrosa://drag-drop";

// What the scripted updater's check finds and how its download and install go.
export interface MockUpdate {
  version: string;
  date?: string | null;
  body?: string | null;
  // Announced length; null when the download announces none.
  contentLength?: number | null;
  chunks?: number[];
  downloadError?: string;
  installError?: string;
  // The install never finishes (to look at the dialog shown meanwhile).
  installHangs?: boolean;
}

export interface MockOptions {
  // Initial contents of the stores, by file name.
  stores?: Record<string, Record<string, unknown>>;
  permissions?: Record<string, readonly string[]>;
  locale?: string | null;
  platform?: string;
  update?: MockUpdate | null;
  dialogAnswers?: boolean[];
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
  readonly windows = new Map<string, { visible: boolean; focused: boolean; destroyed: boolean }>();
  clipboardText: string | null = null;
  readonly notifications: { title: string; body: string | null }[] = [];
  readonly opened: string[] = [];
  // The program exited (code) or restarted ("restart") through the process plugin.
  readonly processEvents: (number | "restart")[] = [];
  update: MockUpdate | null = null;
  // Answers the HTTP plugin's requests; without one every request fails.
  httpHandler: ((url: string, init: HttpInit) => Response | Promise<Response>) | null = null;
  installed: string[] = [];
  // The Secret Service's entries by name, and its failure when it is locked or absent.
  readonly secrets = new Map<string, string>();
  secretsError: string | null = null;
  // Answers of the next native questions, in order; a question with none left is answered no.
  readonly dialogAnswers: boolean[] = [];
  readonly messages: { message: string; kind: string | null }[] = [];
  readonly questions: { message: string; title: string | null; kind: string | null; okLabel: string | null; cancelLabel: string | null }[] = [];
  // Global shortcuts by accelerator: the window that holds it and its channel.
  readonly shortcuts = new Map<string, { label: string; channel: number }>();
  // Accelerators another X client holds; registering one is refused.
  readonly heldElsewhere = new Set<string>();
  private readonly channels = new Map<number, PageChannel>();
  private nextChannelId = 1;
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
    this.update = options.update ?? null;
    this.dialogAnswers.push(...(options.dialogAnswers ?? []));
    // Commands every page calls at start; tests script others or override these.
    this.handle("set_meeting_detection_enabled", () => null);
    this.handle("set_tray", () => null);
    this.handle("stop_api_server", () => true);
    // The models-folder pass of the main view: an empty folder.
    this.handle("get_models_folder", () => "/models");
    this.handle("cleanup_partial_downloads", () => []);
    this.handle("plugin:fs|read_dir", () => []);
    // The home's start-up checks: no crash marker, a plain start.
    this.handle("is_crashed_recently", () => false);
    this.handle("get_argv", () => ["nembrosa-daverizezi"]);
    // The indicator and meeting prompt pages at start: nothing to show yet.
    this.handle("dictation_indicator_ready", () => null);
    this.handle("get_dictation_indicator_state", () => null);
    this.handle("meeting_prompt_ready", () => null);
    this.handle("get_meeting_prompt_state", () => null);
  }

  // Scripts a command; the handler's value (or promise) is the reply, a throw the rejection.
  handle(cmd: string, handler: Handler): this {
    this.commands.set(cmd, handler);
    return this;
  }

  // Answers the file-system and path plugins from an in-memory tree, as the
  // program's plugins would (bytes as Uint8Array bodies and replies).
  serveFiles(fs: MemoryFileSystem, documents = "/home/user/Documents", downloads = "/home/user/Downloads"): this {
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
      if (a.directory === 7) return downloads;
      if (a.directory !== 6) throw `folder ${String(a.directory)} is not one this mock resolves`;
      return documents;
    });
    return this;
  }

  // The user presses or releases a registered global shortcut; false when none holds it.
  shortcutKey(shortcut: string, state: "Pressed" | "Released"): boolean {
    const held = this.shortcuts.get(shortcut);
    const channel = held ? this.channels.get(held.channel) : undefined;
    if (!channel) return false;
    later(() => channel.onmessage({ shortcut, state }));
    return true;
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

  private allowed(label: string, cmd: string): boolean {
    return (this.permissions[label] ?? []).includes(cmd);
  }

  // The window manager asks to close `label`: its page's handlers run as the
  // program would run them; without one the window simply closes.
  async requestClose(label = "main"): Promise<void> {
    const map = this.listeners.get(label)?.get(CLOSE_REQUESTED);
    if (!map || map.size === 0) {
      this.window(label).destroyed = true;
      return;
    }
    await Promise.all(Array.from(map.values()).map((fn) => fn({ event: CLOSE_REQUESTED, payload: null })));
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
    if (!w) this.windows.set(label, (w = { visible: false, focused: false, destroyed: false }));
    return w;
  }

  private async call(label: string, cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ label, cmd, args: clone(args) });
    await Promise.resolve();
    const plugin = cmd.startsWith("plugin:") ? cmd.slice(7, cmd.indexOf("|")) : null;
    if (plugin !== null && !this.allowed(label, cmd)) throw `Command ${cmd} not allowed by ACL`;
    if ((cmd === "plugin:event|emit" || cmd === "plugin:event|emit_to") && !PAGE_EVENTS.includes(String(args.event)))
      throw `event ${String(args.event)} may not be sent from a page`;
    const scripted = this.commands.get(cmd);
    if (scripted) return clone(await scripted(clone(args), label));
    switch (cmd) {
      case "plugin:credentials|get":
      case "plugin:credentials|set":
      case "plugin:credentials|delete": {
        if (this.secretsError !== null) throw this.secretsError;
        const name = String(args.name);
        if (cmd.endsWith("|get")) return this.secrets.get(name) ?? null;
        if (cmd.endsWith("|set")) this.secrets.set(name, String(args.value));
        else this.secrets.delete(name);
        return null;
      }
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
      case "plugin:window|close":
      case "plugin:window|destroy":
        this.window(label).destroyed = true;
        return null;
      case "plugin:clipboard-manager|write_text":
        this.clipboardText = String(args.text);
        return null;
      case "plugin:notification|is_permission_granted":
        return true;
      case "plugin:notification|request_permission":
        return "granted";
      case "plugin:notification|notify": {
        const o = (args.options ?? {}) as { title?: unknown; body?: unknown };
        this.notifications.push({ title: String(o.title ?? ""), body: typeof o.body === "string" ? o.body : null });
        return null;
      }
      case "plugin:opener|open_url":
        this.opened.push(String(args.url));
        return null;
      case "plugin:dialog|ask": {
        this.questions.push({
          message: String(args.message),
          title: (args.title as string | null) ?? null,
          kind: (args.kind as string | null) ?? null,
          okLabel: (args.okButtonLabel as string | null) ?? null,
          cancelLabel: (args.cancelButtonLabel as string | null) ?? null,
        });
        return this.dialogAnswers.shift() ?? false;
      }
      case "plugin:dialog|message":
        this.messages.push({ message: String(args.message), kind: (args.kind as string | null) ?? null });
        return null;
      case "plugin:process|exit":
        this.processEvents.push(typeof args.code === "number" ? args.code : 0);
        return null;
      case "plugin:process|restart":
        this.processEvents.push("restart");
        return null;
      case "plugin:updater|check":
        return this.update
          ? {
              rid: 1,
              available: true,
              currentVersion: "1.2.1",
              version: this.update.version,
              date: this.update.date ?? null,
              body: this.update.body ?? null,
            }
          : null;
      case "plugin:updater|download": {
        const u = this.update;
        if (!u) throw "no update was checked";
        if (u.downloadError) throw u.downloadError;
        return null;
      }
      case "plugin:updater|install": {
        const u = this.update;
        if (!u) throw "no update was checked";
        if (u.installError) throw u.installError;
        if (u.installHangs) await new Promise(() => {});
        this.installed.push(u.version);
        return null;
      }
      case "plugin:os|locale":
        return this.locale;
      case "plugin:os|platform":
        return this.platform;
      case "plugin:os|arch":
        return "x86_64";
      case "plugin:os|os_type":
        return "linux";
      case "plugin:os|version":
        return "12";
      case "plugin:global-shortcut|register": {
        // As the program reads it: the channel's id from its JSON form.
        const channel = Number(String(JSON.parse(JSON.stringify(args.handler ?? null))).replace("__CHANNEL__:", ""));
        const list = (args.shortcuts as string[]) ?? [];
        for (const sc of list) {
          if (this.heldElsewhere.has(sc)) throw `${sc} is already grabbed by another client`;
          if (this.shortcuts.has(sc)) throw `${sc} is already registered`;
        }
        for (const sc of list) this.shortcuts.set(sc, { label, channel });
        return null;
      }
      case "plugin:global-shortcut|unregister":
        for (const sc of (args.shortcuts as string[]) ?? []) this.shortcuts.delete(sc);
        return null;
      case "plugin:global-shortcut|is_registered":
        return this.shortcuts.get(String(args.shortcut))?.label === label;
      case "plugin:global-shortcut|unregister_all":
        for (const [sc, held] of Array.from(this.shortcuts)) if (held.label === label) this.shortcuts.delete(sc);
        return null;
      case "plugin:http|fetch":
      case "plugin:event|listen":
      case "plugin:event|unlisten":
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
    const channels = this.channels;
    const nextId = () => this.nextChannelId++;
    class Channel implements PageChannel {
      readonly id = nextId();
      onmessage: (message: unknown) => void;
      constructor(onmessage?: (message: unknown) => void) {
        this.onmessage = onmessage ?? (() => {});
        channels.set(this.id, this);
      }
      toJSON(): string {
        return `__CHANNEL__:${this.id}`;
      }
    }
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
      destroy: () => invoke("plugin:window|destroy"),
      setFocus: () => invoke("plugin:window|set_focus"),
      setTheme: (value) => invoke("plugin:window|set_theme", { value }),
      onCloseRequested: async (handler) => {
        await invoke("plugin:event|listen", { event: CLOSE_REQUESTED, target: null });
        const id = this.addListener(label, CLOSE_REQUESTED, async () => {
          let prevented = false;
          try {
            await handler({ preventDefault: () => (prevented = true) });
          } catch (e) {
            console.error("close handler failed:", e);
          }
          if (!prevented) await invoke("plugin:window|destroy");
        });
        return () => this.removeListener(label, CLOSE_REQUESTED, id);
      },
      onDragDropEvent: async (handler) => {
        const kinds = [
          [DRAG_ENTER, "enter"],
          [DRAG_LEAVE, "leave"],
          [DRAG_DROP, "drop"],
        ] as const;
        const ids: [string, number][] = [];
        for (const [event, type] of kinds) {
          await invoke("plugin:event|listen", { event, target: null });
          const id = this.addListener(label, event, (e) => {
            const paths = (e.payload as { paths?: unknown } | null)?.paths;
            const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
            handler(type === "leave" ? { type } : { type, paths: list });
          });
          ids.push([event, id]);
        }
        return () => ids.forEach(([event, id]) => this.removeListener(label, event, id));
      },
    };
    const backend = this;
    const updateHandle = (record: UpdateRecord & { rid: number }): PageUpdate => ({
      ...record,
      download: async (onEvent) => {
        await invoke("plugin:updater|download", { rid: record.rid });
        const u = backend.update;
        onEvent?.({ event: "Started", data: { contentLength: u?.contentLength ?? null } });
        for (const chunkLength of u?.chunks ?? []) onEvent?.({ event: "Progress", data: { chunkLength } });
        onEvent?.({ event: "Finished" });
      },
      install: async () => {
        await invoke("plugin:updater|install", { rid: record.rid });
      },
    });
    return {
      invoke,
      Channel,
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
      os: {
        locale: () => invoke("plugin:os|locale") as Promise<string | null>,
        platform: () => invoke("plugin:os|platform") as Promise<string>,
        arch: () => invoke("plugin:os|arch") as Promise<string>,
        type: () => invoke("plugin:os|os_type") as Promise<string>,
        version: () => invoke("plugin:os|version") as Promise<string>,
      },
      process: { exit: (code = 0) => invoke("plugin:process|exit", { code }), relaunch: () => invoke("plugin:process|restart") },
      globalShortcut: namespace("global-shortcut"),
      clipboardManager: { writeText: (text) => invoke("plugin:clipboard-manager|write_text", { text }) },
      notification: {
        isPermissionGranted: () => invoke("plugin:notification|is_permission_granted") as Promise<boolean>,
        requestPermission: () => invoke("plugin:notification|request_permission") as Promise<string>,
        sendNotification: (options) => invoke("plugin:notification|notify", { options }),
      },
      updater: {
        check: async () => {
          const record = (await invoke("plugin:updater|check")) as (UpdateRecord & { rid: number }) | null;
          return record ? updateHandle(record) : null;
        },
      },
      dialog: {
        ask: (message, o = {}) =>
          invoke("plugin:dialog|ask", {
            message,
            title: o.title ?? null,
            kind: o.kind ?? null,
            okButtonLabel: o.okLabel ?? null,
            cancelButtonLabel: o.cancelLabel ?? null,
          }) as Promise<boolean>,
      },
      opener: { openUrl: (url) => invoke("plugin:opener|open_url", { url }) },
      http: {
        fetch: async (url, init = {}) => {
          await invoke("plugin:http|fetch", { clientConfig: { url, method: init.method ?? "GET" } });
          if (init.signal?.aborted) throw new DOMException("The request was cancelled", "AbortError");
          if (!backend.httpHandler) throw new TypeError(`the request failed: no server for ${url}`);
          return backend.httpHandler(url, init);
        },
      },
    };
  }
}

// Puts the mock's page API for `label` where the program would put its own.
export function installMockPageApi(target: { __NEMBROSA__?: PageApi }, backend: MockBackend, label: string): PageApi {
  const api = backend.pageApi(label);
  Object.defineProperty(target, "__NEMBROSA__", { value: api, configurable: true, writable: false });
  return api;
}
