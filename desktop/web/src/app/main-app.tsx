// The root view of the window "main": settings, the frame's effects, the error
// boundary, the frame's services and the always-present elements around the layout.
import { Component, useEffect, useRef, type ComponentType, type ReactNode } from "react";
import { catalogueText } from "../i18n/catalogue";
import { currentWindow, dialog, hasPageApi, invoke, processPlugin } from "../shell";
import type { ConfigBridge } from "../settings/bridge";
import { SettingsProvider, useSettings } from "../settings/provider";
import { ErrorModal, ErrorModalProvider, ErrorModalView } from "../views/error-modal";
import { MainLayout } from "../views/main-layout";
import { ModelNotices } from "../views/model-notices";
import { NoticeStack, ProgressNoticeProvider } from "../views/notices";
import { keepAwakeStart, keepAwakeStop } from "../flow/services";
import { useSetting } from "../settings/use-setting";
import { applyDirection, applyTheme } from "./document";
import { SessionProvider } from "../session/provider";
import { TranscriptAiProvider } from "../ai/provider";
import { useSession } from "../session/context";
import { workWouldBeLost } from "../queue/use-queue";
import { syncTray } from "./tray";
import { UpdateDialog, UpdaterProvider } from "./updater";
import { RecordingShortcutProvider } from "../recording/shortcut";
import { DeepLinkIntake } from "../models/deep-link-intake";
import { DictationProvider } from "../dictation/provider";
import { PhoneTranscripts } from "../phone/transcripts";

// The frame's effects: tray, direction and language, theme, and the meeting detector.
function AppFrame({ children }: { children: ReactNode }) {
  const s = useSettings();
  useEffect(() => void syncTray(s.closeToTray), [s.closeToTray, s.displayLanguage, s.catalogueLocale]);
  useEffect(() => applyDirection(s.displayLanguage), [s.displayLanguage]);
  useEffect(() => applyTheme(s.effectiveTheme === "dark"), [s.effectiveTheme]);
  useEffect(() => {
    invoke("set_meeting_detection_enabled", { enabled: s.meetingDetectionEnabled }).catch((e: unknown) =>
      console.error("Failed to sync meeting detection:", e),
    );
  }, [s.meetingDetectionEnabled]);
  const [preventSleep] = useSetting("general.preventSleep");
  useEffect(() => {
    if (!preventSleep || !hasPageApi()) return;
    void keepAwakeStart("background", { display: false, idle: true });
    return () => void keepAwakeStop("background");
  }, [preventSleep]);
  return <>{children}</>;
}

interface BoundaryState {
  error: Error | null;
}

// A render error anywhere below replaces the tree with the error modal, which stays open.
class RenderErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  override state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(): void {
    console.error(this.log());
    if (hasPageApi()) {
      const w = currentWindow();
      w.show().then(() => w.setFocus()).catch((e: unknown) => console.error("failed to show the window:", e));
    }
  }

  private log(): string {
    return "Boundary error:\n" + (this.state.error?.message ?? "");
  }

  override render(): ReactNode {
    if (!this.state.error) return this.props.children;
    return <ErrorModalView open log={this.log()} onDismiss={() => {}} closeable={false} />;
  }
}

// The frame's services, outermost first; later features slot in here (global
// dictation and the recording shortcut come after the progress notice).
export const FRAME_PROVIDERS: readonly ComponentType<{ children: ReactNode }>[] = [ErrorModalProvider, UpdaterProvider, ProgressNoticeProvider, DictationProvider, RecordingShortcutProvider];

function FrameProviders({ children }: { children: ReactNode }) {
  return FRAME_PROVIDERS.reduceRight<ReactNode>((inner, Provider) => <Provider>{inner}</Provider>, children);
}

// Whether closing now would lose work (a running job, an unsaved result); the
// queue answers this once it exists.
export const closeGuard = { workWouldBeLost: (): boolean => false };

// Hands the session's answer to the close handler, read when the close comes.
function CloseGuardFeed() {
  const { queue } = useSession();
  const latest = useRef(queue);
  latest.current = queue;
  useEffect(() => {
    closeGuard.workWouldBeLost = () => workWouldBeLost(latest.current);
    return () => {
      closeGuard.workWouldBeLost = () => false;
    };
  }, []);
  return null;
}

// The window manager's close: to the tray, after a question when work would be
// lost, or straight out.
function CloseBehaviour() {
  const { closeToTray } = useSettings();
  const toTray = useRef(closeToTray);
  toTray.current = closeToTray;
  useEffect(() => {
    if (!hasPageApi()) return;
    let stop: (() => void) | null = null;
    let live = true;
    const w = currentWindow();
    w.onCloseRequested(async (event) => {
      event.preventDefault();
      if (toTray.current) {
        await w.hide().catch((e: unknown) => console.error("failed to hide the window:", e));
        return;
      }
      if (closeGuard.workWouldBeLost()) {
        const yes = await dialog.ask(catalogueText("confirmExit"), { kind: "warning" });
        if (!yes) return;
      }
      await processPlugin.exit(0);
    }).then(
      (off) => (live ? (stop = off) : off()),
      (e: unknown) => console.error("failed to listen for the window's close:", e),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return null;
}

export function MainApp({ bridge }: { bridge: ConfigBridge }) {
  return (
    <SettingsProvider bridge={bridge}>
      <AppFrame>
        <RenderErrorBoundary>
          <FrameProviders>
            <ErrorModal />
            <UpdateDialog />
            <CloseBehaviour />
            <DeepLinkIntake />
            <PhoneTranscripts />
            <SessionProvider>
              <TranscriptAiProvider>
                <CloseGuardFeed />
                <MainLayout />
              </TranscriptAiProvider>
            </SessionProvider>
            <ModelNotices />
            <NoticeStack />
          </FrameProviders>
        </RenderErrorBoundary>
      </AppFrame>
    </SettingsProvider>
  );
}
