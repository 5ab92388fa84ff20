// The recents sidebar: its list, rows, menu and the running jobs above it.
import type { Texts } from "./types";

const m = (ar: string, en: string, es: string, fr: string, it: string, tr: string): Texts => ({ "ar-SA": ar, "en-US": en, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr });

export const recentsMessages = {
  newTranscription: m("نسخ جديد", "New transcription", "Nueva transcripción", "Nouvelle transcription", "Nuova trascrizione", "Yeni transkripsiyon"),
  searchRecents: m("البحث في الأخيرة", "Search recents", "Buscar en recientes", "Rechercher dans les récents", "Cerca nei recenti", "Son kullanılanlarda ara"),
  inProgress: m("قيد التنفيذ", "In progress", "En curso", "En cours", "In corso", "Devam ediyor"),
  transcribing: m("جارٍ النسخ...", "Transcribing...", "Transcribiendo...", "Transcription...", "Trascrizione...", "Transkripsiyon yapılıyor..."),
  queued: m("في الانتظار", "Queued", "En cola", "En attente", "In coda", "Sırada"),
  error: m("خطأ", "Error", "Error", "Erreur", "Errore", "Hata"),
  cancel: m("إلغاء", "Cancel", "Cancelar", "Annuler", "Annulla", "İptal"),
  noRecentTranscripts: m("تظهر هنا النصوص التي تنشئها", "Transcripts you create appear here", "Las transcripciones que crees aparecerán aquí", "Les transcriptions que vous créez apparaissent ici", "Le trascrizioni che crei compaiono qui", "Oluşturduğunuz transkriptler burada görünür"),
  noMatches: m("لا توجد تطابقات", "No matches", "Sin coincidencias", "Aucune correspondance", "Nessuna corrispondenza", "Eşleşme yok"),
  resizeSidebar: m("تغيير حجم الشريط الجانبي", "Resize sidebar", "Cambiar el tamaño de la barra lateral", "Redimensionner la barre latérale", "Ridimensiona la barra laterale", "Kenar çubuğunu yeniden boyutlandır"),
  justNow: m("الآن", "just now", "ahora mismo", "à l'instant", "proprio ora", "az önce"),
  minutesAgo: m("منذ {minutes} د", "{minutes}m ago", "hace {minutes} min", "il y a {minutes} min", "{minutes} min fa", "{minutes} dk önce"),
  hoursAgo: m("منذ {hours} س", "{hours}h ago", "hace {hours} h", "il y a {hours} h", "{hours} h fa", "{hours} sa önce"),
  daysAgo: m("منذ {days} ي", "{days}d ago", "hace {days} d", "il y a {days} j", "{days} g fa", "{days} g önce"),
  reDaverizezi: m("إعادة النسخ", "Re-transcribe", "Volver a transcribir", "Retranscrire", "Trascrivi di nuovo", "Yeniden transkripte et"),
  recognizeSpeakers: m("التعرف على المتحدثين", "Recognize speakers", "Reconocer hablantes", "Reconnaître les locuteurs", "Riconosci i parlanti", "Konuşmacıları tanı"),
  selectModel: m("اختيار نموذج", "Select Model", "Seleccionar modelo", "Choisir un modèle", "Seleziona modello", "Model seç"),
  rename: m("إعادة التسمية", "Rename", "Cambiar nombre", "Renommer", "Rinomina", "Yeniden adlandır"),
  showInFolder: m("إظهار في المجلد", "Show in folder", "Mostrar en la carpeta", "Afficher dans le dossier", "Mostra nella cartella", "Klasörde göster"),
  delete: m("حذف", "Delete", "Eliminar", "Supprimer", "Elimina", "Sil"),
  deleteTranscript: m("حذف النص", "Delete transcript", "Eliminar transcripción", "Supprimer la transcription", "Elimina trascrizione", "Transkripti sil"),
  deleteTranscriptBody: m(
    "حذف «{name}»؟ ستُحذف النسخة ونسختها من الصوت.",
    "Delete “{name}”? The transcript and its copy of the audio will be removed.",
    "¿Eliminar «{name}»? Se eliminarán la transcripción y su copia del audio.",
    "Supprimer « {name} » ? La transcription et sa copie de l'audio seront supprimées.",
    "Eliminare «{name}»? La trascrizione e la sua copia dell'audio verranno rimosse.",
    "“{name}” silinsin mi? Transkript ve sesin kopyası kaldırılacak.",
  ),
  transcriptName: m("اسم النص", "Transcript name", "Nombre de la transcripción", "Nom de la transcription", "Nome della trascrizione", "Transkript adı"),
  transcriptActions: m("إجراءات النص", "Transcript actions", "Acciones de la transcripción", "Actions de la transcription", "Azioni della trascrizione", "Transkript işlemleri"),
} satisfies Record<string, Texts>;
