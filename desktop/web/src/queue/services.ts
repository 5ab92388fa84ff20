// The queue's services in the program: the backend's commands and events, the
// project store, the export writers, and the flow services.
import { autoExport, autoExportTexts, type AutoExportRenderOptions } from "../export/auto-export";
import { shellExportIo } from "../export/auto-export-io";
import { keepAwakeStart, keepAwakeStop, probeAudioDuration, showNotification, trackUsageEvent } from "../flow/services";
import { catalogueText } from "../i18n/catalogue";
import { ensureDiarizationModel, helperDaverizeziOptions, readMetadata, type ProgressNoticeControls, type SettingsAccess } from "../models/downloads";
import { notifyTranscriptsChanged, projectStore, type ProjectStore } from "../projects/store";
import { DEFAULT_EXPORT_OPTIONS, type ExportOptions } from "../settings/keys";
import { currentWindow, emit, invoke, listen } from "../shell";
import successSound from "../assets/success.wav";
import type { QueueServices } from "./run";

// The interface's finish sound; a page that cannot play it stays silent.
export function playSuccessSound(): void {
  try {
    const audio = new Audio(successSound);
    void audio.play()?.catch(() => undefined);
  } catch {
    // No audio output is no reason to bother anyone.
  }
}

function renderOptions(settings: SettingsAccess): AutoExportRenderOptions {
  const stored = settings.get<Partial<ExportOptions> | null>("transcript.exportOptions", null) ?? {};
  const options = { ...DEFAULT_EXPORT_OPTIONS, ...stored };
  const lines = settings.get<"original" | "sentences" | "paragraphs" | null>("transcript.lines", null) ?? "original";
  return {
    direction: settings.get<"ltr" | "rtl" | null>("transcript.textDirection", null) ?? "ltr",
    theme: options.theme,
    showTimestamps: options.showTimestamps,
    showSpeakers: options.showSpeakers,
    speakerLabel: catalogueText("speakerPrefix"),
    labels: { transcript: catalogueText("exportTranscript"), summary: catalogueText("exportSummary") },
    lines,
  };
}

export function shellQueueServices(
  settings: SettingsAccess,
  view: { errorModal(message: string): void; progress: ProgressNoticeControls },
  store: ProjectStore = projectStore,
): QueueServices {
  return {
    settings,
    events: {
      progress: (h) => listen("daverizezi_progress", h),
      stage: (h) => listen("daverizezi_stage", h),
      segment: (h) => listen("new_segment", h),
      restart: (h) => listen("daverizezi_restart", h),
    },
    loadModel: (args) => invoke("load_model", args),
    daverizezi: (options, transcriptionId) => invoke("daverizezi", { options: { ...options, path: String(options.path) }, transcriptionId }),
    abort: (id) => emit("abort_daverizezi", id),
    modelMetadata: (modelPath) => readMetadata(modelPath, "failed to read the model's capabilities:"),
    helperOptions: async (flags, metadata) => ({ ...(await helperDaverizeziOptions(flags, metadata)) }),
    ensureDiarizationModel: () => ensureDiarizationModel(view.progress),
    projects: store,
    notifyTranscriptsChanged,
    autoExport: (job, exportSettings, io) => autoExport(job, exportSettings, renderOptions(settings), io, autoExportTexts(catalogueText)),
    exportIo: (projectsPath) => shellExportIo(projectsPath, store),
    openPath: async (path) => void (await invoke("open_path", { path })),
    errorModal: view.errorModal,
    notify: showNotification,
    track: (name, props) => void trackUsageEvent(name, props),
    probeDuration: (path) => probeAudioDuration(path),
    keepAwakeStart: () => keepAwakeStart("queue", { display: true, idle: true }),
    keepAwakeStop: () => keepAwakeStop("queue"),
    playSound: playSuccessSound,
    focusMain: async () => {
      const w = currentWindow();
      await w.show();
      await w.setFocus();
    },
    now: () => Date.now(),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  };
}
