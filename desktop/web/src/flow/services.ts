// Small services the transcription, recording and dictation flows share: usage
// events, system notifications, error classes and keep-awake requests.
import { CONFIG_FILE } from "../settings/bridge";
import { invoke, notification, store } from "../shell";
import { pageApi } from "../shell/page-api";
import { MEDIA_EXTENSIONS } from "../media/extensions";
import { baseName } from "../shared/values";

export const DAVERIZEZI_STARTED = "daverizezi_started";
export const DAVERIZEZI_SUCCEEDED = "daverizezi_succeeded";
export const DAVERIZEZI_FAILED = "daverizezi_failed";
export const DAVERIZEZI_CANCELLED = "daverizezi_cancelled";
export const GPU_OUT_OF_MEMORY = "gpu_out_of_memory";

export const ERROR_CODES = {
  INVALID_REQUEST: "invalid_request",
  INVALID_AUDIO: "invalid_audio",
  BUSY: "busy",
  NO_MODEL: "no_model",
  GPU_OUT_OF_MEMORY: "gpu_out_of_memory",
  OUT_OF_MEMORY: "out_of_memory",
  INTERNAL_ERROR: "internal_error",
} as const;

async function analyticsEnabled(): Promise<boolean> {
  try {
    const s = await store.load(CONFIG_FILE);
    return (await s.get("analytics_enabled")) !== false;
  } catch {
    return false;
  }
}

// Sends one usage event to the backend's intake; never fails, never waits for the answer.
export async function trackUsageEvent(name: string, props: Record<string, unknown>): Promise<void> {
  if (!(await analyticsEnabled())) return;
  invoke("track_analytics_event", { name, props }).catch((e: unknown) => console.debug("analytics track failed", e));
}

export function fileExtProperty(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  if (dot < 1) return "none";
  const ext = name.slice(dot + 1).toLowerCase();
  if (ext === "") return "none";
  return /^[a-z0-9]{1,8}$/.test(ext) && MEDIA_EXTENSIONS.includes(ext) ? ext : "other";
}

export function errorCodeProperty(error: unknown): string {
  const code = typeof error === "object" && error !== null && "code" in error ? (error as { code: unknown }).code : undefined;
  return typeof code === "string" && /^[A-Za-z0-9_-]{1,40}$/.test(code) ? code : "unknown";
}

const PROBE_TIMEOUT_MS = 5000;

// The seconds of a media file, read through the page's audio element from the
// shell's asset address of the path; none when the element gives no finite
// duration in time.
export function probeAudioDuration(path: string, makeElement?: () => HTMLAudioElement): Promise<number | undefined> {
  if (makeElement) return probeWith(makeElement(), path);
  // The queue and the player bar ask for the running job's file at the same moment:
  // one read answers both.
  const waiting = pendingProbes.get(path);
  if (waiting) return waiting;
  // One element for every probe, one probe at a time: each new media element holds a
  // media pipeline of the web process's until it is collected, a batch of them a lot.
  const run = probes.then(() => probeWith((probeElement ??= new Audio()), path));
  probes = run.then(() => undefined);
  pendingProbes.set(path, run);
  void run.then(() => pendingProbes.delete(path));
  return run;
}

let probeElement: HTMLAudioElement | null = null;
let probes: Promise<void> = Promise.resolve();
const pendingProbes = new Map<string, Promise<number | undefined>>();

function probeWith(el: HTMLAudioElement, path: string): Promise<number | undefined> {
  const api = pageApi();
  const src = api ? api.convertFileSrc(path) : path;
  return new Promise((resolve) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const finish = (value: number | undefined) => {
      if (timer !== undefined) clearTimeout(timer);
      el.removeEventListener("loadedmetadata", onLoaded);
      el.removeEventListener("error", onError);
      el.removeAttribute("src");
      try {
        el.load();
      } catch {
        // An emptied element that cannot reload is emptied all the same.
      }
      resolve(value);
    };
    const onLoaded = () => {
      const d = el.duration;
      finish(Number.isFinite(d) && d > 0 ? d : undefined);
    };
    const onError = () => finish(undefined);
    el.preload = "metadata";
    el.addEventListener("loadedmetadata", onLoaded);
    el.addEventListener("error", onError);
    timer = setTimeout(() => finish(undefined), PROBE_TIMEOUT_MS);
    el.src = src;
  });
}

// Shows a system notification; never fails.
export async function showNotification(title: string, body: string): Promise<void> {
  try {
    let granted = await notification.isPermissionGranted();
    if (!granted) granted = (await notification.requestPermission()) === "granted";
    if (!granted) return;
    await notification.send({ title, body });
  } catch (e) {
    console.error("Notification error:", e);
  }
}

const ENGINE_DIED = "nembrosa-transcribe-server process died";

export function isUserError(code: string | null | undefined): boolean {
  return code === ERROR_CODES.INVALID_AUDIO || code === ERROR_CODES.INVALID_REQUEST;
}

export function isGpuOutOfMemory(code: string | null | undefined, message: string | null | undefined): boolean {
  if (code === ERROR_CODES.GPU_OUT_OF_MEMORY) return true;
  const m = message ?? "";
  return m.includes(ENGINE_DIED) && /memory allocation of \d+ bytes failed/.test(m);
}

export function fatalErrorClass(code: string | null | undefined, message: string | null | undefined): "no_model" | "engine_died" | undefined {
  const m = message ?? "";
  if (code === ERROR_CODES.NO_MODEL || m.includes("no model loaded")) return "no_model";
  if (m.includes(ENGINE_DIED)) return "engine_died";
  return undefined;
}

export type KeepAwakeTag = "queue" | "record" | "background";

export async function keepAwakeStart(tag: KeepAwakeTag, flags: { display: boolean; idle: boolean } = { display: true, idle: true }): Promise<void> {
  try {
    await invoke("keepawake_start", { tag, flags });
  } catch (e) {
    console.error("Keep awake failed: " + String(e instanceof Error ? e.message : e));
  }
}

export async function keepAwakeStop(tag: KeepAwakeTag): Promise<void> {
  try {
    await invoke("keepawake_stop", { tag });
  } catch (e) {
    console.error("Keep awake failed: " + String(e instanceof Error ? e.message : e));
  }
}
