// Shape of the global the program injects into every page before our code runs.
// Only this folder may read it; the rest of the interface imports the wrappers.

export type Rejection = string | { code?: string; message: string };

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface PageApi {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  event: {
    listen<T>(name: string, handler: (event: ShellEvent<T>) => void): Promise<() => void>;
    emit(name: string, payload?: unknown): Promise<void>;
    emitTo(label: string, name: string, payload?: unknown): Promise<void>;
  };
  window: { label: string };
  metadata: { currentWindow: { label: string } };
  convertFileSrc(path: string): string;
}

declare global {
  interface Window {
    __NEMBROSA__?: PageApi;
  }
}

export function pageApi(): PageApi | undefined {
  return typeof window === "undefined" ? undefined : window.__NEMBROSA__;
}
