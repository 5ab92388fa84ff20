// Texts the export writers receive from their callers: speaker labels and headings.
import type { Texts } from "./types";

export const exportMessages = {
  exportSummary: { "ar-SA": "الملخص", "en-US": "Summary", "es-ES": "Resumen", "fr-FR": "Résumé", "it-IT": "Riepilogo", "tr-TR": "Özet" },
  exportTranscript: { "ar-SA": "النص المفرغ", "en-US": "Transcript", "es-ES": "Transcripción", "fr-FR": "Transcription", "it-IT": "Trascrizione", "tr-TR": "Transkript" },
  speakerPrefix: { "ar-SA": "المتحدث", "en-US": "Speaker", "es-ES": "Hablante", "fr-FR": "Intervenant", "it-IT": "Parlante", "tr-TR": "Konuşmacı" },
} satisfies Record<string, Texts>;
