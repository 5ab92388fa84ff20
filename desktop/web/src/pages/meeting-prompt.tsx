// The meeting prompt window: a call was detected; record it (the main window
// starts the recording) or not now.
import { useCallback, useEffect, useRef, useState } from "react";
import { applyDirection, applyTheme, prefersDark } from "../app/document";
import { catalogueLocale, catalogueText, setCatalogueLocale } from "../i18n/catalogue";
import { isLocale } from "../i18n/locales";
import { useMessages } from "../i18n/use-messages";
import type { ConfigBridge } from "../settings/bridge";
import { emit, hasPageApi, invoke, listen, type MeetingPromptPayload } from "../shell";
import { AppLogo } from "../views/app-logo";
import { Icon } from "../views/icons";

// A prompt nobody answers goes away by itself and counts as dismissed.
export const PROMPT_DISMISS_MS = 10_000;

const SERVICES = {
  meet: { name: "Google Meet", colour: "#00897b", mark: "M" },
  zoom: { name: "Zoom", colour: "#2d8cff", mark: "Z" },
  teams: { name: "Microsoft Teams", colour: "#5b5fc7", mark: "T" },
} as const;

function service(source: string) {
  return source === "meet" ? SERVICES.meet : source === "zoom" ? SERVICES.zoom : SERVICES.teams;
}

function ServiceLogo({ source }: { source: string }) {
  const s = service(source);
  return (
    <span className="relative inline-flex size-11 shrink-0">
      <svg viewBox="0 0 44 44" width={44} height={44} aria-hidden="true">
        <rect width="44" height="44" rx="10" fill={s.colour} />
        <text x="22" y="29" textAnchor="middle" fontSize="20" fontWeight="700" fill="#fff" fontFamily="sans-serif">
          {s.mark}
        </text>
      </svg>
      <span className="absolute -bottom-1 -end-1 rounded-full bg-surface p-0.5 ring-1 ring-line">
        <AppLogo size={16} />
      </span>
    </span>
  );
}

type Inputs = { microphone: boolean; systemAudio: boolean };

function Chip({ label, checked, disabled, onToggle }: { label: string; checked: boolean; disabled: boolean; onToggle(): void }) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      disabled={disabled}
      onClick={onToggle}
      className="flex items-center gap-1 rounded-full px-2 py-0.5 text-xs ring-1 ring-line aria-checked:bg-accent/10 aria-checked:text-accent aria-checked:ring-accent disabled:opacity-50"
    >
      {checked ? <Icon name="check" size={12} /> : null}
      {label}
    </button>
  );
}

export function MeetingPromptPage({ bridge }: { bridge: ConfigBridge }) {
  const t = useMessages();
  const [prompt, setPrompt] = useState<MeetingPromptPayload | null>(null);
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const setBusy = (b: boolean) => {
    busyRef.current = b;
    setBusyState(b);
  };
  const [inputs, setInputs] = useState<Inputs>({ microphone: true, systemAudio: true });
  const inputsRef = useRef(inputs);
  inputsRef.current = inputs;

  useEffect(() => {
    const stored = bridge.get("general.displayLanguage", "en-US");
    const language = isLocale(stored) ? stored : "en-US";
    if (language !== catalogueLocale()) setCatalogueLocale(language);
    document.title = catalogueText("appTitle");
    applyDirection(language);
    const theme = bridge.get<string>("general.theme", "auto");
    applyTheme(theme === "dark" || (theme !== "light" && prefersDark()));
    document.documentElement.classList.add("meeting-prompt-window");
    for (const el of [document.documentElement, document.body, document.getElementById("root")]) if (el) el.style.background = "transparent";
  }, [bridge]);

  useEffect(() => {
    if (!hasPageApi()) return;
    let live = true;
    const stops: (() => void)[] = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => (live ? stops.push(off) : off()),
        (e: unknown) => console.error("failed to listen in the meeting prompt:", e),
      );
    void (async () => {
      await keep(listen("meeting-prompt-state", (p) => live && setPrompt(p ?? null)));
      await keep(
        listen("meeting-prompt-recording-result", (p) => {
          if (!live) return;
          setBusy(false);
          if (p?.started === true) setPrompt(null);
        }),
      );
      try {
        const current = await invoke("get_meeting_prompt_state");
        if (live) setPrompt(current ?? null);
      } catch (e) {
        console.error("Failed to initialize meeting prompt:", e);
      }
      try {
        await invoke("meeting_prompt_ready");
      } catch (e) {
        console.error("Failed to mark meeting prompt ready:", e);
      }
    })();
    return () => {
      live = false;
      stops.forEach((off) => off());
    };
  }, []);

  // Restarts with every new prompt.
  useEffect(() => {
    if (!prompt) return;
    const timer = setTimeout(() => {
      invoke("dismiss_meeting_prompt").catch((e: unknown) => console.error("Failed to auto-dismiss meeting prompt:", e));
      setPrompt(null);
    }, PROMPT_DISMISS_MS);
    return () => clearTimeout(timer);
  }, [prompt]);

  const notNow = useCallback(async () => {
    if (busyRef.current) return;
    setBusy(true);
    try {
      await invoke("dismiss_meeting_prompt");
      setPrompt(null);
    } catch (e) {
      console.error("Failed to dismiss meeting prompt:", e);
    } finally {
      setBusy(false);
    }
  }, []);

  const record = useCallback(async () => {
    if (busyRef.current) return;
    setBusy(true);
    try {
      await emit("meeting-prompt-start-recording", { ...inputsRef.current });
    } catch (e) {
      console.error("Failed to start recording from meeting prompt:", e);
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") void notNow();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [notNow]);

  // The last input still on stays on.
  const toggle = (key: keyof Inputs) =>
    setInputs((cur) => {
      const next = { ...cur, [key]: !cur[key] };
      return next.microphone || next.systemAudio ? next : cur;
    });

  if (!prompt) return null;
  return (
    <div className="flex h-screen items-stretch p-2">
      <div className="flex w-full flex-col gap-2 rounded-2xl bg-surface p-3 text-ink shadow-lg ring-1 ring-line">
        <div className="flex items-start gap-3">
          <ServiceLogo source={prompt.source} />
          <div className="min-w-0">
            <h1 className="truncate text-sm font-semibold">{t("meetingPromptTitle", { source: service(prompt.source).name })}</h1>
            <p className="text-xs text-muted">{t("meetingPromptDescription")}</p>
          </div>
        </div>
        <div role="group" aria-label={t("recordingControls")} className="flex gap-1.5">
          <Chip label={t("microphone")} checked={inputs.microphone} disabled={busy} onToggle={() => toggle("microphone")} />
          <Chip label={t("systemAudioPermission")} checked={inputs.systemAudio} disabled={busy} onToggle={() => toggle("systemAudio")} />
        </div>
        <div className="mt-auto flex justify-end gap-2">
          <button type="button" disabled={busy} onClick={() => void notNow()} className="rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover disabled:opacity-50">
            {t("meetingPromptDismiss")}
          </button>
          <button type="button" disabled={busy} onClick={() => void record()} className="rounded-lg bg-danger px-3 py-1 text-sm font-semibold text-white disabled:opacity-50">
            {t("meetingPromptStart")}
          </button>
        </div>
      </div>
    </div>
  );
}
