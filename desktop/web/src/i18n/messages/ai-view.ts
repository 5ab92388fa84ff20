// The transcript view's AI: the summarize menu, its fine-tune dialog and the Summary tab.
import type { Texts } from "./types";

export const aiViewMessages = {
  aiViewSummarize: { "ar-SA": "تلخيص", "en-US": "Summarize", "es-ES": "Resumir", "fr-FR": "Résumer", "it-IT": "Riassumi", "tr-TR": "Özetle" },
  aiViewImproveSummary: { "ar-SA": "تحسين الملخص", "en-US": "Improve summary", "es-ES": "Mejorar el resumen", "fr-FR": "Améliorer le résumé", "it-IT": "Migliora il riepilogo", "tr-TR": "Özeti iyileştir" },
  aiViewTryAgain: { "ar-SA": "أعد المحاولة", "en-US": "Try again", "es-ES": "Intentar de nuevo", "fr-FR": "Réessayer", "it-IT": "Riprova", "tr-TR": "Yeniden dene" },
  aiViewSummarizing: { "ar-SA": "جارٍ التلخيص", "en-US": "Summarizing", "es-ES": "Resumiendo", "fr-FR": "Résumé en cours", "it-IT": "Riepilogo in corso", "tr-TR": "Özetleniyor" },
  aiViewFineTune: { "ar-SA": "ضبط الملخص…", "en-US": "Fine-tune summary…", "es-ES": "Ajustar el resumen…", "fr-FR": "Affiner le résumé…", "it-IT": "Perfeziona il riepilogo…", "tr-TR": "Özeti ince ayarla…" },
  aiViewSummaryFailed: { "ar-SA": "تعذّر إنشاء الملخص", "en-US": "Could not create summary", "es-ES": "No se pudo crear el resumen", "fr-FR": "Impossible de créer le résumé", "it-IT": "Impossibile creare il riepilogo", "tr-TR": "Özet oluşturulamadı" },
  aiViewPartOf: { "ar-SA": "الجزء {done} من {total}", "en-US": "Part {done} of {total}", "es-ES": "Parte {done} de {total}", "fr-FR": "Partie {done} sur {total}", "it-IT": "Parte {done} di {total}", "tr-TR": "Bölüm {done} / {total}" },
  aiViewAskAbout: { "ar-SA": "اسأل عن هذا النص", "en-US": "Ask about this transcript", "es-ES": "Pregunta sobre esta transcripción", "fr-FR": "Poser une question sur cette transcription", "it-IT": "Chiedi di questa trascrizione", "tr-TR": "Bu transkript hakkında sor" },
  aiViewAskPlaceholder: {
    "ar-SA": "ما الذي تقرر بشأن الميزانية؟",
    "en-US": "What was decided about the budget?",
    "es-ES": "¿Qué se decidió sobre el presupuesto?",
    "fr-FR": "Qu'a-t-on décidé pour le budget ?",
    "it-IT": "Cosa è stato deciso sul budget?",
    "tr-TR": "Bütçe hakkında ne karar verildi?",
  },
  aiViewAsk: { "ar-SA": "اسأل", "en-US": "Ask", "es-ES": "Preguntar", "fr-FR": "Demander", "it-IT": "Chiedi", "tr-TR": "Sor" },
  aiViewRemove: { "ar-SA": "إزالة", "en-US": "Remove", "es-ES": "Quitar", "fr-FR": "Supprimer", "it-IT": "Rimuovi", "tr-TR": "Kaldır" },
} satisfies Record<string, Texts>;
