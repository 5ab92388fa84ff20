import { Component, useEffect, type ReactNode } from "react";
import { catalogueLocale, catalogueText, setCatalogueLocale } from "../i18n/catalogue";
import { isLocale, textDirection } from "../i18n/locales";
import { useMessages } from "../i18n/use-messages";
import { currentWindow, hasPageApi, invoke } from "../shell";
import { configBridge, type ConfigBridge } from "../settings/bridge";
import { SettingsProvider, useSettings } from "../settings/provider";
import { MainLayout } from "../views/main-layout";
import type { RootView } from "./start";

function applyDirection(locale: string): void {
  const dir = textDirection(locale);
  document.documentElement.dir = dir;
  document.body.dir = dir;
  document.documentElement.lang = locale;
}

function applyTheme(dark: boolean): void {
  document.documentElement.classList.toggle("dark", dark);
  if (hasPageApi()) currentWindow().setTheme(dark ? "dark" : "light").catch(() => {});
}

function prefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

// The frame's effects: direction and language, theme, and the meeting detector.
function AppFrame({ children }: { children: ReactNode }) {
  const s = useSettings();
  useEffect(() => applyDirection(s.displayLanguage), [s.displayLanguage]);
  useEffect(() => applyTheme(s.effectiveTheme === "dark"), [s.effectiveTheme]);
  useEffect(() => {
    invoke("set_meeting_detection_enabled", { enabled: s.meetingDetectionEnabled }).catch((e: unknown) =>
      console.error("Failed to sync meeting detection:", e),
    );
  }, [s.meetingDetectionEnabled]);
  return <>{children}</>;
}

interface BoundaryState {
  error: Error | null;
}

// The error modal takes this over later; until then the fallback says what broke.
class RenderErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  override state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: unknown): void {
    console.error("Boundary error:\n" + String(error instanceof Error ? error.message : error));
    if (hasPageApi()) {
      const w = currentWindow();
      w.show().then(() => w.setFocus()).catch((e: unknown) => console.error("failed to show the window:", e));
    }
  }

  override render(): ReactNode {
    if (!this.state.error) return this.props.children;
    return (
      <div role="alert" className="flex h-screen flex-col items-center justify-center gap-2 bg-page p-8 text-ink">
        <h1 className="text-xl font-semibold">{catalogueText("ui_shell_somethingWentWrong")}</h1>
        <pre className="max-w-full overflow-auto text-sm text-muted">{this.state.error.message}</pre>
      </div>
    );
  }
}

function MainApp({ bridge }: { bridge: ConfigBridge }) {
  return (
    <SettingsProvider bridge={bridge}>
      <AppFrame>
        <RenderErrorBoundary>
          <MainLayout />
        </RenderErrorBoundary>
      </AppFrame>
    </SettingsProvider>
  );
}

// Placeholder until the meeting prompt arrives: it already follows the stored
// language and theme, as the prompt will.
function MeetingPromptPage({ bridge }: { bridge: ConfigBridge }) {
  const t = useMessages();
  useEffect(() => {
    const stored = bridge.get("general.displayLanguage", "en-US");
    const language = isLocale(stored) ? stored : "en-US";
    if (language !== catalogueLocale()) setCatalogueLocale(language);
    document.title = catalogueText("appTitle");
    applyDirection(language);
    const theme = bridge.get<string>("general.theme", "auto");
    applyTheme(theme === "dark" || (theme !== "light" && prefersDark()));
    document.documentElement.classList.add("meeting-prompt-window");
  }, [bridge]);
  return <div className="h-screen" aria-label={t("appTitle")} />;
}

// Placeholder until the dictation indicator arrives; this window has no store access.
function DictationIndicatorPage() {
  const t = useMessages();
  useEffect(() => {
    document.title = catalogueText("appTitle");
    document.documentElement.classList.add("dictation-indicator-window");
    document.documentElement.classList.toggle("dark", prefersDark());
  }, []);
  return <div className="h-screen" aria-label={t("appTitle")} />;
}

export function Root({ view, bridge = configBridge }: { view: RootView; bridge?: ConfigBridge }) {
  if (view === "meeting-prompt") return <MeetingPromptPage bridge={bridge} />;
  if (view === "dictation-indicator") return <DictationIndicatorPage />;
  return <MainApp bridge={bridge} />;
}
