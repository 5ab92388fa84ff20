// Texts of download links opened from outside: the blocked-link message and the two questions.
import type { Texts } from "./types";

export const deepLinkMessages = {
  deepLinkTitle: { "ar-SA": "تنزيل النموذج", "en-US": "Download model", "es-ES": "Descargar modelo", "fr-FR": "Télécharger le modèle", "it-IT": "Scarica modello", "tr-TR": "Modeli indir" },
  deepLinkHostsOr: { "ar-SA": "{first} أو {second}", "en-US": "{first} or {second}", "es-ES": "{first} o {second}", "fr-FR": "{first} ou {second}", "it-IT": "{first} o {second}", "tr-TR": "{first} veya {second}" },
  deepLinkBlocked: {
    "ar-SA": "تم حظر الرابط. لا يقوم Nembrosa Daverizezi بتنزيل النماذج إلا عبر HTTPS من كتالوج النماذج الخاص به، {hosts}:\n\n{target}",
    "en-US": "Link blocked. Nembrosa Daverizezi downloads models only over HTTPS from its model catalog, {hosts}:\n\n{target}",
    "es-ES": "Enlace bloqueado. Nembrosa Daverizezi solo descarga modelos por HTTPS desde su catálogo de modelos, {hosts}:\n\n{target}",
    "fr-FR": "Lien bloqué. Nembrosa Daverizezi ne télécharge des modèles qu’en HTTPS depuis son catalogue de modèles, {hosts} :\n\n{target}",
    "it-IT": "Link bloccato. Nembrosa Daverizezi scarica modelli solo tramite HTTPS dal suo catalogo di modelli, {hosts}:\n\n{target}",
    "tr-TR": "Bağlantı engellendi. Nembrosa Daverizezi modelleri yalnızca HTTPS üzerinden model kataloğundan, {hosts} indirir:\n\n{target}",
  },
  deepLinkCatalogQuestion: {
    "ar-SA": "هل تريد تنزيل النموذج من الموقع {host}؟\n\n{name}",
    "en-US": "Would you like to download the model from the website {host}?\n\n{name}",
    "es-ES": "¿Quieres descargar el modelo del sitio web {host}?\n\n{name}",
    "fr-FR": "Voulez-vous télécharger le modèle depuis le site {host} ?\n\n{name}",
    "it-IT": "Vuoi scaricare il modello dal sito {host}?\n\n{name}",
    "tr-TR": "Modeli {host} web sitesinden indirmek ister misiniz?\n\n{name}",
  },
  deepLinkUnverifiedQuestion: {
    "ar-SA": "نموذج غير موثّق. إنه غير موجود في كتالوج نماذج Nembrosa Daverizezi، لذا لا يستطيع التطبيق التحقق منه. نزّله فقط إذا كنت تثق بالمصدر:\n\n{url}",
    "en-US": "Unverified model. It is not in the Nembrosa Daverizezi model catalog, so the app cannot check it. Download it only if you trust the source:\n\n{url}",
    "es-ES": "Modelo no verificado. No está en el catálogo de modelos de Nembrosa Daverizezi, así que la aplicación no puede comprobarlo. Descárgalo solo si confías en el origen:\n\n{url}",
    "fr-FR": "Modèle non vérifié. Il ne figure pas dans le catalogue de modèles de Nembrosa Daverizezi, l’application ne peut donc pas le vérifier. Ne le téléchargez que si vous faites confiance à la source :\n\n{url}",
    "it-IT": "Modello non verificato. Non è nel catalogo di modelli di Nembrosa Daverizezi, quindi l’app non può controllarlo. Scaricalo solo se ti fidi della fonte:\n\n{url}",
    "tr-TR": "Doğrulanmamış model. Nembrosa Daverizezi model kataloğunda yok, bu yüzden uygulama onu denetleyemez. Yalnızca kaynağa güveniyorsanız indirin:\n\n{url}",
  },
} satisfies Record<string, Texts>;
