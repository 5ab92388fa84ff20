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

export interface CurrentWindow {
  label: string;
  show(): Promise<unknown>;
  hide(): Promise<unknown>;
  close(): Promise<unknown>;
  setFocus(): Promise<unknown>;
  setTheme(theme: "light" | "dark" | null): Promise<unknown>;
}

export interface PluginNamespace {
  plugin: string;
  call(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface PageApi {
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
  os: { locale(): Promise<string | null>; platform(): Promise<string> };
  process: { exit(code?: number): Promise<unknown>; relaunch(): Promise<unknown> };
  globalShortcut: PluginNamespace;
}

declare global {
  interface Window {
    __NEMBROSA__?: PageApi;
  }
}

export function pageApi(): PageApi | undefined {
  return typeof window === "undefined" ? undefined : window.__NEMBROSA__;
}
