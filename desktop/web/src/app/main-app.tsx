// The root view of the window "main": settings, the frame's effects, the error boundary
// and the main layout.
import { Component, useEffect, type ReactNode } from "react";
import { catalogueText } from "../i18n/catalogue";
import { currentWindow, hasPageApi, invoke } from "../shell";
import type { ConfigBridge } from "../settings/bridge";
import { SettingsProvider, useSettings } from "../settings/provider";
import { MainLayout } from "../views/main-layout";
import { applyDirection, applyTheme } from "./document";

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

export function MainApp({ bridge }: { bridge: ConfigBridge }) {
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
