// The interface's only way to the settings: an in-memory mirror of "app_config.json"
// with per-key subscribers, written through to the shared store.
import { listen, store, type PageStore } from "../shell";

export const CONFIG_FILE = "app_config.json";
const AUTO_SAVE_MS = 300;

type Callback = () => void;

// Where a bridge finds its store and the backend's reload event: this window's page
// API unless a test hands in another window's.
export interface BridgeSource {
  loadStore(path: string, options: { autoSave: number }): Promise<PageStore>;
  onConfigChanged(cb: (payload: unknown) => void): Promise<unknown>;
}

const pageSource: BridgeSource = {
  loadStore: (path, options) => store.load(path, options),
  onConfigChanged: (cb) => listen("config-changed", cb),
};

function jsonText(v: unknown): string | undefined {
  return v === undefined ? undefined : JSON.stringify(v);
}

const SAVED_AT_ONCE = new Set(["analytics_enabled", "models_folder"]);

export class ConfigBridge {
  private readonly mirror = new Map<string, unknown>();
  private readonly subscribers = new Map<string, Set<Callback>>();
  private handle: PageStore | undefined;
  private opening: Promise<boolean> | undefined;

  constructor(private readonly source: BridgeSource = pageSource) {}

  // Resolves true when the store opened; never rejects. Without a store the mirror
  // stays empty and every read gives its default.
  open(): Promise<boolean> {
    this.opening ??= this.doOpen();
    return this.opening;
  }

  get isOpen(): boolean {
    return this.handle !== undefined;
  }

  private async doOpen(): Promise<boolean> {
    let handle: PageStore;
    try {
      handle = await this.source.loadStore(CONFIG_FILE, { autoSave: AUTO_SAVE_MS });
      for (const [key, value] of await handle.entries()) this.mirror.set(key, value);
      await handle.onChange((key, value) => {
        if (value === undefined) this.mirror.delete(key);
        else this.mirror.set(key, value);
        this.notify(key);
      });
      await this.source.onConfigChanged((payload) => this.mergeConfigChanged(payload));
    } catch (e) {
      console.error("failed to load the config store:", e);
      return false;
    }
    this.handle = handle;
    return true;
  }

  has(key: string): boolean {
    return this.mirror.has(key);
  }

  get<T>(key: string, fallback: T): T {
    return this.mirror.has(key) ? (this.mirror.get(key) as T) : fallback;
  }

  set(key: string, value: unknown): void {
    const v = value === undefined ? null : value;
    this.mirror.set(key, v);
    this.notify(key);
    // The mirror keeps the new value even when the store refuses it.
    const handle = this.handle;
    const written = handle?.set(key, v);
    // These two are read by the backend from the file, so they cannot wait for the timed save.
    const saved = SAVED_AT_ONCE.has(key) ? written?.then(() => handle?.save()) : written;
    saved?.catch((e: unknown) => console.error("failed to write the setting:", key, e));
  }

  remove(key: string): void {
    this.mirror.delete(key);
    this.notify(key);
    this.handle?.delete(key).catch((e: unknown) => console.error("failed to delete the setting:", key, e));
  }

  subscribe(key: string, cb: Callback): () => void {
    let set = this.subscribers.get(key);
    if (!set) this.subscribers.set(key, (set = new Set()));
    set.add(cb);
    return () => {
      const s = this.subscribers.get(key);
      if (!s) return;
      s.delete(cb);
      if (s.size === 0) this.subscribers.delete(key);
    };
  }

  // The file was edited outside and the backend reloaded it: take its whole object.
  // Nothing is written back, since the backend already holds these values.
  mergeConfigChanged(payload: unknown): void {
    const next =
      payload !== null && typeof payload === "object" && !Array.isArray(payload)
        ? (payload as Record<string, unknown>)
        : {};
    const keys = new Set([...this.mirror.keys(), ...Object.keys(next)]);
    for (const key of keys) {
      const has = Object.prototype.hasOwnProperty.call(next, key);
      if (jsonText(this.mirror.get(key)) === jsonText(has ? next[key] : undefined)) continue;
      if (has) this.mirror.set(key, next[key]);
      else this.mirror.delete(key);
      this.notify(key);
    }
  }

  private notify(key: string): void {
    for (const cb of Array.from(this.subscribers.get(key) ?? [])) {
      try {
        cb();
      } catch (e) {
        console.error("setting subscriber failed:", key, e);
      }
    }
  }
}

// One bridge per window.
export const configBridge = new ConfigBridge();
