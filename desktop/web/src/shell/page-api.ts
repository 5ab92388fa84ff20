// Shape of the global the program injects into every page before our code runs.
// Only this folder may read it; the rest of the interface imports the wrappers.

export type Rejection = string | { code?: string; message: string };

export interface ShellEvent<T = unknown> {
  event: string;
  id?: number;
  payload: T;
}

export type Unlisten = () => void;

export interface PageStore {
  readonly rid: number;
  readonly path: string;
  // An absent key reads as undefined; a stored null stays null.
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<unknown>;
  entries(): Promise<[string, unknown][]>;
  save(): Promise<void>;
  // cb(key, value): value undefined when the key was removed.
  onChange(cb: (key: string, value: unknown) => void): Promise<Unlisten>;
}

// A close request from the window manager: the window closes after the
// handlers ran unless one of them prevented it.
export interface CloseRequestedEvent {
  preventDefault(): void;
}

// Files dragged from the desktop over the window; the shell turns the drop into paths.
export type DragDropEvent = { type: "enter"; paths: string[] } | { type: "leave" } | { type: "drop"; paths: string[] };

export interface CurrentWindow {
  label: string;
  show(): Promise<unknown>;
  hide(): Promise<unknown>;
  close(): Promise<unknown>;
  destroy(): Promise<unknown>;
  setFocus(): Promise<unknown>;
  setTheme(theme: "light" | "dark" | null): Promise<unknown>;
  onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<Unlisten>;
  onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<Unlisten>;
}

// What the updater's check found: the record, and the handle to fetch and install it.
export interface UpdateRecord {
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };
export interface PageUpdate extends UpdateRecord {
  download(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

export interface AskOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

// A request made from the program; the answer streams in like a browser's.
export interface HttpInit {
  method?: string;
  headers?: HeadersInit;
  body?: string | ArrayBuffer | Uint8Array | Blob | URLSearchParams | null;
  signal?: AbortSignal;
  // Milliseconds to connect; the program's default otherwise.
  connectTimeout?: number;
  maxRedirections?: number;
}

export interface PluginNamespace {
  plugin: string;
  call(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

// A stream of messages from the program to one callback (the shell names it in a command's arguments).
export interface PageChannel {
  readonly id: number;
  onmessage: (message: unknown) => void;
}

export interface PageApi {
  Channel: new (onmessage?: (message: unknown) => void) => PageChannel;
  // Bytes are sent as the request's body; a byte reply arrives as a Uint8Array.
  invoke(cmd: string, args?: Record<string, unknown> | Uint8Array, options?: InvokeOptions): Promise<unknown>;
  event: {
    listen<T>(name: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten>;
    emit(name: string, payload?: unknown): Promise<unknown>;
    emitTo(label: string, name: string, payload?: unknown): Promise<unknown>;
  };
  window: { label: string; getCurrent(): CurrentWindow };
  metadata: { currentWindow: { label: string } };
  convertFileSrc(path: string, protocol?: string): string;
  store: {
    load(path: string, options?: { autoSave?: number | boolean }): Promise<PageStore>;
  };
  os: {
    locale(): Promise<string | null>;
    platform(): Promise<string>;
    arch(): Promise<string>;
    type(): Promise<string>;
    version(): Promise<string>;
  };
  process: { exit(code?: number): Promise<unknown>; relaunch(): Promise<unknown> };
  globalShortcut: PluginNamespace;
  clipboardManager: { writeText(text: string): Promise<unknown> };
  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<string>;
    sendNotification(options: { title: string; body?: string }): Promise<unknown>;
  };
  updater: { check(): Promise<PageUpdate | null> };
  dialog: { ask(message: string, options?: AskOptions): Promise<boolean> };
  opener: { openUrl(url: string): Promise<unknown> };
  http: { fetch(url: string, init?: HttpInit): Promise<Response> };
}

declare global {
  interface Window {
    __NEMBROSA__?: PageApi;
  }
}

export function pageApi(): PageApi | undefined {
  return typeof window === "undefined" ? undefined : window.__NEMBROSA__;
}
