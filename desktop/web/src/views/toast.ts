// The notice service: short messages in a corner of the window, usable from any
// code (views subscribe to the list). One list per page.
export type NoticeType = "info" | "success" | "warning" | "error" | "default";

export interface NoticeAction {
  label: string;
  onClick: () => void;
}

export interface Notice {
  id: string;
  type: NoticeType;
  title: string;
  body: string | null;
  action: NoticeAction | null;
  // Milliseconds; 0 = until dismissed.
  timeout: number;
}

export interface NoticeOptions {
  description?: string | null;
  duration?: number;
  id?: string;
  action?: NoticeAction;
  onClose?: () => void;
}

const SHORT_MS = 3000;
const ERROR_MS = 6000;

let notices: Notice[] = [];
let counter = 0;
const timers = new Map<string, ReturnType<typeof setTimeout>>();
const closeCallbacks = new Map<string, () => void>();
const subscribers = new Set<(list: readonly Notice[]) => void>();

function publish(next: Notice[]): void {
  notices = next;
  for (const fn of Array.from(subscribers)) fn(notices);
}

function stopTimer(id: string): void {
  const t = timers.get(id);
  if (t !== undefined) clearTimeout(t);
  timers.delete(id);
}

function runClose(id: string): void {
  const cb = closeCallbacks.get(id);
  closeCallbacks.delete(id);
  cb?.();
}

function send(title: string, descriptionOrOptions?: string | NoticeOptions | null, type: NoticeType = "default", defaultTimeout = SHORT_MS): string {
  const o: NoticeOptions =
    typeof descriptionOrOptions === "string" || descriptionOrOptions == null ? { description: descriptionOrOptions ?? null } : descriptionOrOptions;
  counter += 1;
  const id = o.id ?? `toast-${counter}`;
  const wanted = o.duration ?? defaultTimeout;
  const timeout = Number.isFinite(wanted) ? Math.max(0, wanted) : 0;
  const notice: Notice = { id, type, title, body: o.description ?? null, action: o.action ?? null, timeout };
  stopTimer(id);
  if (o.onClose) closeCallbacks.set(id, o.onClose);
  else closeCallbacks.delete(id);
  const at = notices.findIndex((n) => n.id === id);
  publish(at >= 0 ? notices.map((n, i) => (i === at ? notice : n)) : [...notices, notice]);
  if (timeout > 0) timers.set(id, setTimeout(() => dismiss(id), timeout));
  return id;
}

function dismiss(id?: string, silent = false): void {
  if (id === undefined) return clear();
  stopTimer(id);
  const had = notices.some((n) => n.id === id);
  if (had) publish(notices.filter((n) => n.id !== id));
  if (silent) closeCallbacks.delete(id);
  else runClose(id);
}

function clear(): void {
  for (const id of Array.from(timers.keys())) stopTimer(id);
  const ids = Array.from(closeCallbacks.keys());
  publish([]);
  for (const id of ids) runClose(id);
}

type Shortcut = (title: string, descriptionOrOptions?: string | NoticeOptions | null, timeout?: number) => string;
const typed =
  (type: NoticeType, fallback: number): Shortcut =>
  (title, descriptionOrOptions, timeout = fallback) =>
    send(title, descriptionOrOptions, type, timeout);

export const toast = {
  send,
  info: typed("info", SHORT_MS),
  success: typed("success", SHORT_MS),
  warning: typed("warning", SHORT_MS),
  default: typed("default", SHORT_MS),
  message: typed("default", SHORT_MS),
  error: typed("error", ERROR_MS),
  dismiss,
  clear,
  // The notice's action: its handler, then a silent dismissal.
  act(id: string): void {
    const n = notices.find((x) => x.id === id);
    if (!n?.action) return;
    n.action.onClick();
    dismiss(id, true);
  },
  list: (): readonly Notice[] => notices,
  subscribe(fn: (list: readonly Notice[]) => void): () => void {
    subscribers.add(fn);
    return () => subscribers.delete(fn);
  },
};

// For tests: a fresh page's service, without calling anyone's onClose.
export function resetToastsForTests(): void {
  for (const id of Array.from(timers.keys())) stopTimer(id);
  closeCallbacks.clear();
  counter = 0;
  publish([]);
}
