// The link tab: installing and updating yt-dlp, and the home's link panel.
import type { Texts } from "./types";

const m = (ar: string, en: string, es: string, fr: string, it: string, tr: string): Texts => ({ "ar-SA": ar, "en-US": en, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr });

export const linkMessages = {
  askForInstallYtdlpTitle: m("تثبيت yt-dlp", "Install yt-dlp", "Instalar yt-dlp", "Installer yt-dlp", "Installa yt-dlp", "yt-dlp'yi yükle"),
  askForInstallYtdlpMessage: m(
    "هل تريد تثبيت yt-dlp الذي يُستخدم لتنزيل الصوت من المواقع الشائعة؟",
    "Do you want to install yt-dlp which is used for downloading audio from popular websites?",
    "¿Quieres instalar yt-dlp, que se usa para descargar audio de sitios web populares?",
    "Voulez-vous installer yt-dlp, qui sert à télécharger l'audio des sites web populaires ?",
    "Vuoi installare yt-dlp, che serve a scaricare l'audio dai siti web più diffusi?",
    "Popüler web sitelerinden ses indirmek için kullanılan yt-dlp'yi yüklemek istiyor musunuz?",
  ),
  installNow: m("ثبّت الآن", "Install Now", "Instalar ahora", "Installer maintenant", "Installa ora", "Şimdi yükle"),
  downloadingYtdlp: m("جارٍ تنزيل yt-dlp", "Downloading yt-dlp", "Descargando yt-dlp", "Téléchargement de yt-dlp", "Download di yt-dlp", "yt-dlp indiriliyor"),
  ytdlpUpdateAvailable: m(
    "يتوفر إصدار جديد من yt-dlp",
    "A new yt-dlp version is available",
    "Hay una nueva versión de yt-dlp",
    "Une nouvelle version de yt-dlp est disponible",
    "È disponibile una nuova versione di yt-dlp",
    "Yeni bir yt-dlp sürümü var",
  ),
  ytdlpUpdateAfterFailure: m(
    "فشل التنزيل. تحديث yt-dlp إلى {version} يصلح عادةً الروابط التي توقفت عن العمل.",
    "The download failed. Updating yt-dlp to {version} usually fixes links that stopped working.",
    "La descarga falló. Actualizar yt-dlp a {version} suele arreglar los enlaces que dejaron de funcionar.",
    "Le téléchargement a échoué. Mettre yt-dlp à jour vers {version} répare généralement les liens qui ne fonctionnent plus.",
    "Il download non è riuscito. Aggiornare yt-dlp alla {version} di solito ripara i link che hanno smesso di funzionare.",
    "İndirme başarısız oldu. yt-dlp'yi {version} sürümüne güncellemek genellikle çalışmayı bırakan bağlantıları düzeltir.",
  ),
  ytdlpUpdateAvailableInfo: m(
    "صدر الإصدار {version}. التحديث يصلح عادةً الروابط التي توقفت عن العمل.",
    "Version {version} is out. Updating usually fixes links that stopped working.",
    "Ya está disponible la versión {version}. Actualizar suele arreglar los enlaces que dejaron de funcionar.",
    "La version {version} est sortie. La mise à jour répare généralement les liens qui ne fonctionnent plus.",
    "È uscita la versione {version}. L'aggiornamento di solito ripara i link che hanno smesso di funzionare.",
    "{version} sürümü çıktı. Güncellemek genellikle çalışmayı bırakan bağlantıları düzeltir.",
  ),
  updateYtdlpNow: m("حدّث الآن", "Update now", "Actualizar ahora", "Mettre à jour maintenant", "Aggiorna ora", "Şimdi güncelle"),
  linksSkipped: m(
    "تعذّر تنزيل {count} من {total} روابط",
    "{count} of {total} links could not be downloaded",
    "No se pudieron descargar {count} de {total} enlaces",
    "{count} lien(s) sur {total} n'ont pas pu être téléchargés",
    "Non è stato possibile scaricare {count} link su {total}",
    "{total} bağlantıdan {count} tanesi indirilemedi",
  ),
  downloading: m("جارٍ التنزيل... {progress}%", "Downloading... {progress}%", "Descargando... {progress}%", "Téléchargement... {progress} %", "Download in corso... {progress}%", "İndiriliyor... %{progress}"),
  linkOfTotal: m("{current} من {total}", "{current} of {total}", "{current} de {total}", "{current} sur {total}", "{current} di {total}", "{current} / {total}"),
  pasteAnotherLink: m("الصق رابطًا آخر", "Paste another link", "Pega otro enlace", "Collez un autre lien", "Incolla un altro link", "Başka bir bağlantı yapıştırın"),
  pasteMediaLink: m("الصق رابط فيديو أو صوت", "Paste a video or audio link", "Pega un enlace de vídeo o audio", "Collez un lien vidéo ou audio", "Incolla un link video o audio", "Bir video ya da ses bağlantısı yapıştırın"),
  addLink: m("أضف إلى القائمة", "Add to the list", "Añadir a la lista", "Ajouter à la liste", "Aggiungi all'elenco", "Listeye ekle"),
  removeLink: m("إزالة", "Remove", "Quitar", "Retirer", "Rimuovi", "Kaldır"),
  worksWith: m("يعمل مع", "Works with", "Funciona con", "Fonctionne avec", "Funziona con", "Şunlarla çalışır"),
  moreSources: m("+1000 غيرها", "+1000 more", "+1000 más", "+1000 autres", "+1000 altri", "+1000 daha"),
};
