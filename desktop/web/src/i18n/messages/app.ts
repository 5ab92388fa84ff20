// Texts of the window frame's own views: the top bar, its dialogs and the home.
import type { Texts } from "./types";

export const appMessages = {
  appTitle: { "ar-SA": "Nembrosa Daverizezi", "en-US": "Nembrosa Daverizezi", "es-ES": "Nembrosa Daverizezi", "fr-FR": "Nembrosa Daverizezi", "it-IT": "Nembrosa Daverizezi", "tr-TR": "Nembrosa Daverizezi" },
  phone: { "ar-SA": "الهاتف", "en-US": "Phone", "es-ES": "Teléfono", "fr-FR": "Téléphone", "it-IT": "Telefono", "tr-TR": "Telefon" },
  recents: { "ar-SA": "الأخيرة", "en-US": "Recents", "es-ES": "Recientes", "fr-FR": "Récents", "it-IT": "Recenti", "tr-TR": "Son kullanılanlar" },
  settings: { "ar-SA": "الإعدادات", "en-US": "Settings", "es-ES": "Ajustes", "fr-FR": "Paramètres", "it-IT": "Impostazioni", "tr-TR": "Ayarlar" },
  toggleRecents: { "ar-SA": "إظهار الأخيرة أو إخفاؤها", "en-US": "Toggle recents", "es-ES": "Mostrar u ocultar recientes", "fr-FR": "Afficher ou masquer les récents", "it-IT": "Mostra o nascondi recenti", "tr-TR": "Son kullanılanları aç/kapat" },
  updateVersion: { "ar-SA": "الإصدار {version}", "en-US": "Version {version}", "es-ES": "Versión {version}", "fr-FR": "Version {version}", "it-IT": "Versione {version}", "tr-TR": "Sürüm {version}" },
} satisfies Record<string, Texts>;
