// Controls shared by the settings sections: action rows, switch rows, the number
// stepper and the shortcut recorder.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useMessages } from "../../i18n/use-messages";
import { Icon, type IconName } from "../../views/icons";

export function SettingsGroup({ title, description, children }: { title?: string; description?: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-1" aria-label={title}>
      {title ? <h3 className="text-sm font-semibold text-muted">{title}</h3> : null}
      {description ? <p className="text-sm text-muted">{description}</p> : null}
      <div className="flex flex-col divide-y divide-line rounded-lg ring-1 ring-line">{children}</div>
    </section>
  );
}

// A full-width row button. Most rows act on the mouse press (so a dialog that
// opens does not swallow the release); `onClickOnly` rows act on a click.
export function ActionRow({
  label,
  description,
  icon,
  destructive,
  disabled,
  onClickOnly,
  badge,
  onAction,
}: {
  label: string;
  description?: string | null;
  icon?: IconName;
  destructive?: boolean;
  disabled?: boolean;
  onClickOnly?: boolean;
  badge?: string | null;
  onAction: () => void;
}) {
  return (
    <button
      type="button"
      disabled={disabled}
      data-destructive={destructive ? "" : undefined}
      className={`flex w-full items-center justify-between gap-3 px-3 py-2 text-start hover:bg-hover disabled:opacity-50 ${destructive ? "text-red-600" : ""}`}
      onMouseDown={onClickOnly ? undefined : (e) => e.button === 0 && onAction()}
      onClick={onClickOnly ? onAction : (e) => e.detail === 0 && onAction()}
    >
      <span className="flex flex-col">
        <span className="flex items-center gap-2">
          {label}
          {badge ? <span className="rounded bg-accent/15 px-1.5 text-xs text-accent">{badge}</span> : null}
        </span>
        {description ? <span className="text-sm text-muted">{description}</span> : null}
      </span>
      {icon ? (
        // A page arrow points the reading way.
        <span className={icon === "chevron-right" ? "rtl:-scale-x-100" : undefined}>
          <Icon name={icon} size={18} />
        </span>
      ) : null}
    </button>
  );
}

export function SwitchRow({
  label,
  description,
  checked,
  disabled,
  onChange,
  children,
}: {
  label: ReactNode;
  description?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
  children?: ReactNode;
}) {
  const id = useId();
  return (
    <div className="flex flex-col px-3 py-2">
      <div className="flex items-start justify-between gap-3">
        <label htmlFor={id} className="flex flex-col">
          <span>{label}</span>
          {description ? <span className="text-sm text-muted">{description}</span> : null}
        </label>
        <input
          id={id}
          type="checkbox"
          role="switch"
          className="mt-1 size-4 accent-accent"
          checked={checked}
          disabled={disabled}
          onChange={(e) => onChange(e.target.checked)}
        />
      </div>
      {children}
    </div>
  );
}

export function FieldRow({ label, help, htmlFor, children }: { label: string; help?: ReactNode; htmlFor?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1 px-3 py-2">
      <label htmlFor={htmlFor}>{label}</label>
      {children}
      {help ? <span className="text-sm text-muted">{help}</span> : null}
    </div>
  );
}

function decimalsOf(step: number): number {
  const text = String(step);
  const dot = text.indexOf(".");
  return dot < 0 ? 0 : text.length - dot - 1;
}

// Clamped into [min, max] and rounded to the decimals of the step.
export function clampStep(value: number, min: number, max: number, step: number): number {
  // Scaled rounding: toFixed rounds 0.35 down, since its binary value is just under.
  const f = 10 ** decimalsOf(step);
  const rounded = Math.round(value * f) / f;
  return Math.min(max, Math.max(min, rounded));
}

export const HOLD_DELAY_MS = 400;
export const HOLD_REPEAT_MS = 60;

export function NumberStepper({
  id,
  value,
  min,
  max,
  step = 1,
  unit,
  format,
  label,
  onChange,
}: {
  id?: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  unit?: string;
  format?: (v: number) => string | null;
  label: string;
  onChange: (v: number) => void;
}) {
  const t = useMessages();
  const [draft, setDraft] = useState<string | null>(null);
  const current = useRef(value);
  current.current = value;
  const timers = useRef<{ delay?: ReturnType<typeof setTimeout>; repeat?: ReturnType<typeof setInterval> }>({});

  const stepBy = (dir: 1 | -1) => {
    const next = clampStep(current.current + dir * step, min, max, step);
    if (next !== current.current) {
      current.current = next;
      onChange(next);
    }
  };
  const stop = () => {
    clearTimeout(timers.current.delay);
    clearInterval(timers.current.repeat);
    timers.current = {};
  };
  const start = (dir: 1 | -1) => {
    stop();
    stepBy(dir);
    timers.current.delay = setTimeout(() => {
      timers.current.repeat = setInterval(() => stepBy(dir), HOLD_REPEAT_MS);
    }, HOLD_DELAY_MS);
  };
  useEffect(() => stop, []);

  const commit = () => {
    if (draft === null) return;
    const text = draft.trim().replace(",", ".");
    setDraft(null);
    if (!text) return;
    const n = Number(text);
    if (!Number.isFinite(n)) return;
    const next = clampStep(n, min, max, step);
    if (next !== value) onChange(next);
  };

  const shown = format?.(value) ?? String(value);
  const button = (dir: 1 | -1, name: string, icon: IconName) => (
    <button
      type="button"
      aria-label={name}
      className="rounded-lg p-1.5 ring-1 ring-line hover:bg-hover disabled:opacity-40"
      disabled={dir < 0 ? value <= min : value >= max}
      onPointerDown={(e) => {
        if (e.button === 0) start(dir);
      }}
      onPointerUp={stop}
      onPointerLeave={stop}
      onPointerCancel={stop}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          stepBy(dir);
        }
      }}
    >
      <Icon name={icon} size={16} />
    </button>
  );

  return (
    <div dir="ltr" className="flex items-center gap-2">
      {button(-1, t("ui_decrease"), "minus-sm")}
      <input
        id={id}
        aria-label={label}
        inputMode="decimal"
        className="w-24 rounded-lg border border-line bg-surface px-2 py-1 text-center"
        value={draft ?? shown}
        onFocus={(e) => {
          setDraft(String(value));
          const el = e.currentTarget;
          queueMicrotask(() => el.select());
        }}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit();
          else if (e.key === "Escape") {
            // Taken here so the surrounding dialog stays open.
            e.preventDefault();
            e.stopPropagation();
            setDraft(null);
            e.currentTarget.blur();
          } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
            e.preventDefault();
            stepBy(e.key === "ArrowUp" ? 1 : -1);
            setDraft(null);
          }
        }}
      />
      {button(1, t("ui_increase"), "plus")}
      {unit ? <span className="text-sm text-muted">{unit}</span> : null}
    </div>
  );
}

// Shortcut texts. Stored as "CmdOrCtrl+Shift+R"; shown as key caps for the platform.
export const PRESET_SHORTCUTS = ["CmdOrCtrl+Shift+Space", "Alt+Space", "CmdOrCtrl+Shift+D", "CmdOrCtrl+Shift+V"] as const;

export function keyCap(part: string, mac: boolean): string {
  switch (part) {
    case "CmdOrCtrl":
    case "CommandOrControl":
      return mac ? "⌘" : "Ctrl";
    case "Cmd":
    case "Command":
      return "⌘";
    case "Super":
      return mac ? "⌘" : "Win";
    case "Control":
    case "Ctrl":
      return mac ? "⌃" : "Ctrl";
    case "Alt":
      return mac ? "⌥" : "Alt";
    case "Option":
      return "⌥";
    case "Shift":
      return mac ? "⇧" : "Shift";
    case "Space":
      return mac ? "␣" : "Space";
    case "Enter":
      return mac ? "⏎" : "Enter";
    case "Backspace":
      return mac ? "⌫" : "Backspace";
    case "Tab":
      return mac ? "⇥" : "Tab";
    case "Up":
      return "↑";
    case "Down":
      return "↓";
    case "Left":
      return "←";
    case "Right":
      return "→";
    default:
      return part;
  }
}

export function keyCaps(shortcut: string, mac: boolean): string[] {
  return shortcut ? shortcut.split("+").filter(Boolean).map((p) => keyCap(p, mac)) : [];
}

const NAMED_CODES: Record<string, string> = {
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Space: "Space",
  Enter: "Enter",
  Tab: "Tab",
  Backspace: "Backspace",
  Delete: "Delete",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  Insert: "Insert",
  Minus: "Minus",
  Equal: "Equal",
  BracketLeft: "BracketLeft",
  BracketRight: "BracketRight",
  Backslash: "Backslash",
  Semicolon: "Semicolon",
  Quote: "Quote",
  Comma: "Comma",
  Period: "Period",
  Slash: "Slash",
  Backquote: "Backquote",
};

// The main key from the physical key code, or null for keys that cannot be one.
export function mainKeyOf(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1]!;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1]!;
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `Num${m[1]}`;
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  return NAMED_CODES[code] ?? null;
}

export function heldModifiers(e: { metaKey: boolean; ctrlKey: boolean; altKey: boolean; shiftKey: boolean }, mac: boolean): string[] {
  const mods: string[] = [];
  if (mac ? e.metaKey : e.ctrlKey) mods.push("CmdOrCtrl");
  if (mac && e.ctrlKey) mods.push("Control");
  if (!mac && e.metaKey) mods.push("Super");
  if (e.altKey) mods.push("Alt");
  if (e.shiftKey) mods.push("Shift");
  return mods;
}

export function isMacPlatform(): boolean {
  return typeof navigator !== "undefined" && /Mac/i.test(navigator.platform || navigator.userAgent);
}

function Caps({ parts }: { parts: string[] }) {
  return (
    <span dir="ltr" className="flex items-center gap-1">
      {parts.map((p, i) => (
        <kbd key={i} className="rounded bg-hover px-1.5 py-0.5 text-xs ring-1 ring-line">
          {p}
        </kbd>
      ))}
    </span>
  );
}

export function ShortcutRecorder({
  value,
  defaultValue,
  onChange,
  onCapturingChange,
  mac = isMacPlatform(),
}: {
  value: string;
  defaultValue: string;
  onChange: (shortcut: string) => void;
  onCapturingChange?: (capturing: boolean) => void;
  mac?: boolean;
}) {
  const t = useMessages();
  const [capturing, setCapturing] = useState(false);
  const [shown, setShown] = useState<string[]>([]);
  const root = useRef<HTMLDivElement>(null);
  const changeRef = useRef({ onChange, onCapturingChange });
  changeRef.current = { onChange, onCapturingChange };

  const setCapture = (on: boolean) => {
    setCapturing(on);
    setShown([]);
    changeRef.current.onCapturingChange?.(on);
  };

  useEffect(() => {
    if (!capturing) return;
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === "Escape" && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) {
        setCapture(false);
        return;
      }
      const mods = heldModifiers(e, mac);
      const main = mainKeyOf(e.code);
      if (!main) return setShown(mods);
      if (mods.length === 0) return setShown([main]);
      changeRef.current.onChange([...mods, main].join("+"));
      setCapture(false);
    };
    const onKeyUp = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      setShown(heldModifiers(e, mac));
    };
    const onPress = (e: MouseEvent) => {
      if (root.current && e.target instanceof Node && !root.current.contains(e.target)) setCapture(false);
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    document.addEventListener("mousedown", onPress);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      document.removeEventListener("mousedown", onPress);
    };
    // setCapture only touches state and the ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [capturing, mac]);

  const caps = keyCaps(value, mac);
  return (
    <div ref={root} className="relative flex items-center gap-2">
      <button
        type="button"
        aria-label={t("settingsChangeShortcut")}
        aria-pressed={capturing}
        className="flex min-w-32 items-center justify-center rounded-lg px-2 py-1 ring-1 ring-line hover:bg-hover"
        onClick={() => setCapture(!capturing)}
      >
        {capturing ? (
          shown.length ? <Caps parts={shown.map((p) => keyCap(p, mac))} /> : <span className="text-sm text-muted">{t("settingsPressKeys")}</span>
        ) : caps.length ? (
          <Caps parts={caps} />
        ) : (
          <span className="text-sm text-muted">{t("settingsShortcut")}</span>
        )}
      </button>
      {!capturing && value !== defaultValue ? (
        <button type="button" className="flex items-center gap-1 rounded px-2 py-1 text-sm hover:bg-hover" onClick={() => onChange(defaultValue)}>
          <Icon name="refresh" size={14} />
          {t("ui_reset")}
        </button>
      ) : null}
      {capturing ? (
        <div role="dialog" aria-label={t("settingsPressKeys")} className="absolute end-0 top-full z-50 mt-1 flex w-72 flex-col gap-2 rounded-lg bg-surface p-3 shadow-lg ring-1 ring-line">
          <p>{t("settingsPressKeys")}</p>
          <p className="text-sm text-muted">{t("settingsShortcutHint")}</p>
          <p className="text-xs uppercase text-muted">{t("settingsPopular")}</p>
          <div className="flex flex-wrap gap-1">
            {PRESET_SHORTCUTS.map((p) => (
              <button
                key={p}
                type="button"
                aria-pressed={p === value}
                className="rounded px-1 py-0.5 ring-1 ring-line hover:bg-hover aria-pressed:ring-accent"
                onClick={() => {
                  onChange(p);
                  setCapture(false);
                }}
              >
                <Caps parts={keyCaps(p, mac)} />
              </button>
            ))}
          </div>
          {value !== defaultValue ? (
            <button
              type="button"
              className="self-start rounded px-2 py-1 text-sm hover:bg-hover"
              onClick={() => {
                onChange(defaultValue);
                setCapture(false);
              }}
            >
              {t("ui_reset")}
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
