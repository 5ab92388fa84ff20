// The main window's session: the queue, the intake of dropped and picked paths,
// the drag state, the idle panel and the start-up checks of the home.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { catalogueText } from "../i18n/catalogue";
import { AUDIO_EXTENSIONS, VIDEO_EXTENSIONS, mediaExtension } from "../media/extensions";
import { openMainViewModelPass, type SettingsAccess } from "../models/downloads";
import { currentWindow, dialog, hasPageApi, invoke } from "../shell";
import type { DragDropEvent } from "../shell/page-api";
import { useConfigBridge } from "../settings/provider";
import { useErrorModal } from "../views/error-modal";
import { useProgressNotice } from "../views/notices";
import { toast } from "../views/toast";
import type { IntakeItem } from "../queue/enqueue";
import { shellQueueServices } from "../queue/services";
import { useQueue } from "../queue/use-queue";
import type { JobSource } from "../export/names";
import { baseName } from "../shared/values";
import { useHomeRecording } from "../recording/home-recording";
import { useOptionalRecordingShortcut } from "../recording/shortcut";
import { useLinkIntake } from "../media-links/use-link-intake";
import { SessionContext, type HomePanel, type SessionMode, type SessionValue } from "./context";

// What the backend's search and the file dialog are given: audio first, then video.
export const MEDIA_PATTERNS: readonly string[] = [...AUDIO_EXTENSIONS, ...VIDEO_EXTENSIONS];

// Paths to queue items: media files as they are, anything else searched as a folder.
export async function intakeItems(
  paths: readonly string[],
  source: JobSource,
  settings: SettingsAccess,
  onCollecting: (collecting: boolean) => void = () => {},
): Promise<IntakeItem[]> {
  const items: IntakeItem[] = [];
  for (const path of paths) {
    if (mediaExtension(baseName(path)) !== undefined) {
      items.push({ name: baseName(path), path, source });
      continue;
    }
    const advanced = settings.get<{ includeSubFolders?: unknown } | null>("transcription.advancedOptions", null);
    onCollecting(true);
    try {
      const found = await invoke("glob_files", { folder: path, patterns: [...MEDIA_PATTERNS], recursive: advanced?.includeSubFolders === true });
      for (const p of found) items.push({ name: baseName(p), path: p, source });
    } catch (e) {
      console.error("failed to search the folder:", path, e);
      items.push({ name: baseName(path), path, source });
    } finally {
      onCollecting(false);
    }
  }
  return items;
}

// A launch from the session's autostart entry: the program and "--hidden", nothing else.
export function isHiddenStart(argv: readonly string[]): boolean {
  return argv.length === 2 && argv[1] === "--hidden";
}

// The checks of the first start of the home, in order: the crash notice, the
// models folder, and the window brought to the front.
export async function startUpChecks(settings: SettingsAccess): Promise<void> {
  try {
    if (await invoke("is_crashed_recently")) {
      await dialog.message(catalogueText("crashedRecently"), { kind: "warning" });
      await invoke("rename_crash_file");
    }
  } catch (e) {
    console.error("crash check failed:", e);
  }
  await openMainViewModelPass(settings);
  try {
    const argv = await invoke("get_argv").catch((e: unknown) => {
      console.error("failed to read the arguments:", e);
      return [] as string[];
    });
    if (isHiddenStart(argv)) return;
    const w = currentWindow();
    await w.show();
    await w.setFocus();
  } catch (e) {
    console.error("failed to show the window:", e);
  }
}

export function SessionProvider({ children }: { children: ReactNode }) {
  const bridge = useConfigBridge();
  const errorModal = useErrorModal();
  const progress = useProgressNotice();
  // The error modal and the progress notice change identity with their state; the queue reads the latest.
  const viewRef = useRef({ errorModal, progress });
  viewRef.current = { errorModal, progress };
  const { queue, engine } = useQueue(() =>
    shellQueueServices(bridge, {
      errorModal: (message) => viewRef.current.errorModal.setState({ open: true, log: message }),
      progress: {
        setOpen: (open) => viewRef.current.progress.setOpen(open),
        setMessage: (message) => viewRef.current.progress.setMessage(message),
        setProgress: (value) => viewRef.current.progress.setProgress(value),
      },
    }),
  );
  const [dragging, setDragging] = useState(false);
  const [panel, setPanel] = useState<HomePanel>("none");
  const [collectingFolder, setCollectingFolder] = useState(false);
  const { recording, recordElapsed } = useHomeRecording({
    bridge,
    panel,
    setPanel,
    engine,
    openErrorModal: (message) => viewRef.current.errorModal.setState({ open: true, log: message }),
    shortcut: useOptionalRecordingShortcut(),
  });

  const intake = useCallback(
    async (paths: readonly string[], source: JobSource) => {
      const items = await intakeItems(paths, source, bridge, setCollectingFolder);
      if (items.length > 0) engine.enqueue(items);
    },
    [bridge, engine],
  );

  const link = useLinkIntake({
    settings: bridge,
    progress: viewRef.current.progress,
    openErrorModal: (message) => viewRef.current.errorModal.setState({ open: true, log: message }),
    setPanel,
    intake,
  });

  const browse = useCallback(async () => {
    let paths: string[] | null = null;
    try {
      paths = await invoke("pick_media_paths", { extensions: [...MEDIA_PATTERNS] });
    } catch (e) {
      console.error("native picker unavailable:", e);
    }
    if (!paths) {
      const picked = await dialog.openFiles({ name: catalogueText("audioOrVideoFiles"), extensions: MEDIA_PATTERNS }, catalogueText("chooseMediaFiles"));
      paths = picked === null ? null : typeof picked === "string" ? [picked] : picked;
    }
    if (!paths || paths.length === 0) return;
    setPanel("none");
    await intake(paths, "file");
  }, [intake]);

  const startNew = useCallback(() => {
    engine.reset();
    setPanel("none");
  }, [engine]);

  // The shell's drag events: it turns a drop from the desktop into paths.
  useEffect(() => {
    if (!hasPageApi()) return;
    let live = true;
    let stop: (() => void) | null = null;
    const onEvent = (event: DragDropEvent) => {
      if (event.type === "enter") setDragging(true);
      else if (event.type === "leave") setDragging(false);
      else {
        setDragging(false);
        if (event.paths.length > 0) {
          setPanel("none");
          void intake(event.paths, "file");
        }
      }
    };
    let listening: Promise<() => void>;
    try {
      listening = currentWindow().onDragDropEvent(onEvent);
    } catch (e) {
      // A shell without window drag events leaves the page's own ones.
      console.error("failed to listen for dropped files:", e);
      return;
    }
    listening.then(
      (off) => (live ? (stop = off) : off()),
      (e: unknown) => console.error("failed to listen for dropped files:", e),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [intake]);

  // The page's own drag events: the highlight, and a hint when a drop reaches
  // the page as files (a browser without the shell cannot read them).
  useEffect(() => {
    let depth = 0;
    const enter = () => {
      depth += 1;
      setDragging(true);
    };
    const leave = () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const over = (e: DragEvent) => e.preventDefault();
    const drop = (e: DragEvent) => {
      e.preventDefault();
      depth = 0;
      setDragging(false);
      const first = e.dataTransfer?.files?.[0];
      if (first) toast.info(catalogueText("browserPreviewCannotRead", { name: first.name }));
    };
    window.addEventListener("dragenter", enter);
    window.addEventListener("dragleave", leave);
    window.addEventListener("dragover", over);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", enter);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("dragover", over);
      window.removeEventListener("drop", drop);
    };
  }, []);

  // Once per page, however often the provider mounts.
  useEffect(() => {
    if (!hasPageApi() || startUpChecksRan) return;
    startUpChecksRan = true;
    void startUpChecks(bridge);
  }, [bridge]);

  const mode: SessionMode =
    queue.jobs.length === 0 ? "idle" : queue.running || queue.jobs.some((j) => j.status === "queued") ? "working" : "done";
  const value = useMemo<SessionValue>(
    () => ({ mode, queue, dragging, panel, setPanel, recording, recordElapsed, link, collectingFolder, browse, startNew }),
    [mode, queue, dragging, panel, recording, recordElapsed, link, collectingFolder, browse, startNew],
  );
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

let startUpChecksRan = false;

// For tests: a fresh page runs the start-up checks again.
export function resetStartUpChecksForTests(): void {
  startUpChecksRan = false;
}
