// The dialog's sections and pages by id, drawn by settings-dialog.tsx; a new section
// or page is a file in this folder and a row here. A row without a view is an empty entry.
import type { ReactNode } from "react";
import type { MessageKey } from "../../../i18n/messages";
import type { IconName } from "../../../views/icons";
import { AutoExportPage } from "../../auto-export-page";
import type { PageId, SectionId } from "../logic";
import { AdvancedSection } from "./advanced";
import { AgentsSection } from "./agents";
import { AiSection } from "./ai";
import { AiDictationPage, AiSummaryPage } from "./ai-prompt";
import { AudioProcessingPage } from "./audio-processing";
import { DictationSection } from "./dictation";
import type { PageProps, SectionProps } from "./common";
import { GeneralSection } from "./general";
import { ModelCatalogPage } from "./model-catalog";
import { ModelsSection } from "./models";
import { PhoneSection } from "./phone";
import { PrivacySection } from "./privacy";
import { RecordingSection } from "./recording";
import { TranscriptionSection } from "./transcription";
import { TuningSection } from "./tuning";
import { WhisperOptionsPage } from "./whisper-options";

export const SECTIONS: Record<SectionId, { label: MessageKey; icon: IconName; View?: (p: SectionProps) => ReactNode; drawsPages?: boolean }> = {
  general: { label: "settingsGeneral", icon: "globe-alt", View: GeneralSection },
  privacy: { label: "settingsPrivacy", icon: "shield-check", View: PrivacySection },
  transcription: { label: "settingsTranscription", icon: "adjustments", View: TranscriptionSection },
  models: { label: "settingsModels", icon: "cube", View: ModelsSection },
  tuning: { label: "settingsTuning", icon: "chip", View: TuningSection },
  recording: { label: "settingsRecording", icon: "microphone", View: RecordingSection },
  dictation: { label: "settingsDictation", icon: "annotation", View: DictationSection },
  ai: { label: "settingsAi", icon: "sparkles", View: AiSection },
  phone: { label: "settingsPhone", icon: "device-mobile", View: PhoneSection, drawsPages: true },
  api: { label: "settingsApi", icon: "terminal", View: AgentsSection },
  advanced: { label: "settingsAdvanced", icon: "cog", View: AdvancedSection },
};

export const PAGES: Record<PageId, { title: MessageKey; View?: (p: PageProps) => ReactNode }> = {
  "whisper-options": { title: "settingsWhisperOptions", View: WhisperOptionsPage },
  "audio-processing": { title: "settingsAudioProcessing", View: AudioProcessingPage },
  "model-catalog": { title: "settingsModelCatalog", View: ModelCatalogPage },
  "auto-export": { title: "autoExportTitle", View: AutoExportPage },
  "phone-pairing": { title: "settingsPhonePairing" },
  "ai-summary": { title: "settingsAiSummary", View: AiSummaryPage },
  "ai-dictation": { title: "settingsAiDictation", View: AiDictationPage },
};
