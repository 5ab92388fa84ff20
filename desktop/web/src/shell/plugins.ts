import { pageApi, type AskOptions, type HttpInit, type CurrentWindow, type PageApi, type PageStore, type PageUpdate } from "./page-api";

export type { AskOptions, HttpInit, CloseRequestedEvent, DownloadEvent, PageStore, PageUpdate, UpdateRecord } from "./page-api";

function api(): PageApi {
  const a = pageApi();
  if (!a) throw new Error("The page API of the program is not available");
  return a;
}

// The label of the window this page runs in; "main" in a plain browser.
export function windowLabel(): string {
  return pageApi()?.window.label ?? "main";
}

export function hasPageApi(): boolean {
  return pageApi() !== undefined;
}

export const store = {
  load(path: string, options?: { autoSave?: number | boolean }): Promise<PageStore> {
    return api().store.load(path, options);
  },
};

export function currentWindow(): CurrentWindow {
  return api().window.getCurrent();
}

export const os = {
  locale: (): Promise<string | null> => api().os.locale(),
  platform: (): Promise<string> => api().os.platform(),
  arch: (): Promise<string> => api().os.arch(),
  type: (): Promise<string> => api().os.type(),
  version: (): Promise<string> => api().os.version(),
};

export const processPlugin = {
  exit: (code = 0): Promise<unknown> => api().process.exit(code),
  relaunch: (): Promise<unknown> => api().process.relaunch(),
};

export const clipboard = {
  writeText: (text: string): Promise<unknown> => api().clipboardManager.writeText(text),
};

export const notification = {
  isPermissionGranted: (): Promise<boolean> => api().notification.isPermissionGranted(),
  requestPermission: (): Promise<string> => api().notification.requestPermission(),
  send: (options: { title: string; body?: string }): Promise<unknown> => api().notification.sendNotification(options),
};

export const updater = {
  // The newer version the update addresses offer, or null when there is none.
  check: (): Promise<PageUpdate | null> => api().updater.check(),
};

export const dialog = {
  // A native question; true when the user chose the ok button.
  ask: (message: string, options?: AskOptions): Promise<boolean> => api().dialog.ask(message, options),
  // One folder from the system's folder picker (opened in `startIn` when given), or null when cancelled.
  pickFolder: async (startIn: string | null = null): Promise<string | null> => {
    const picked = await api().invoke("plugin:dialog|open", {
      title: null,
      filters: null,
      defaultPath: startIn,
      multiple: false,
      directory: true,
    });
    return typeof picked === "string" ? picked : null;
  },
  // A path from the system's save dialog, or null when cancelled; folders may be made in it.
  saveFile: async (options: SaveFileOptions): Promise<string | null> => {
    const picked = await api().invoke("plugin:dialog|save", {
      title: options.title ?? null,
      filters: options.filters ?? null,
      defaultPath: options.defaultPath ?? null,
      canCreateDirectories: true,
    });
    return typeof picked === "string" ? picked : null;
  },
  // Files from the system's file picker under one filter: a list, a single path, or null when cancelled.
  openFiles: async (filter: { name: string; extensions: readonly string[] }, title: string): Promise<string[] | string | null> => {
    const picked = await api().invoke("plugin:dialog|open", {
      title,
      filters: [{ name: filter.name, extensions: [...filter.extensions] }],
      defaultPath: null,
      multiple: true,
      directory: false,
    });
    if (typeof picked === "string") return picked;
    return Array.isArray(picked) ? picked.filter((p): p is string => typeof p === "string") : null;
  },
  // A native message with one button.
  message: async (message: string, options: AskOptions = {}): Promise<void> => {
    await api().invoke("plugin:dialog|message", {
      message,
      title: options.title ?? null,
      kind: options.kind ?? null,
      okButtonLabel: options.okLabel ?? null,
      cancelButtonLabel: null,
    });
  },
};

export interface SaveFileOptions {
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export const http = {
  // Leaves from the program, so no origin rules of the web view apply.
  fetch: (url: string, init?: HttpInit): Promise<Response> => api().http.fetch(url, init),
};

export const opener = {
  openUrl: (url: string): Promise<unknown> => api().opener.openUrl(url),
};

