import { pageApi, type CurrentWindow, type PageApi, type PageStore } from "./page-api";

export type { PageStore } from "./page-api";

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
};

export const processPlugin = {
  exit: (code = 0): Promise<unknown> => api().process.exit(code),
};

export const globalShortcut = {
  unregisterAll: (): Promise<unknown> => api().globalShortcut.call("unregister_all"),
};

export const dialogPlugin = {
  // One folder from the system's folder picker, or null when cancelled.
  pickFolder: async (): Promise<string | null> => {
    const picked = await api().invoke("plugin:dialog|open", {
      title: null,
      filters: null,
      defaultPath: null,
      multiple: false,
      directory: true,
    });
    return typeof picked === "string" ? picked : null;
  },
};
