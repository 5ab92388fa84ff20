// Texts of the media player bar under the session screen.
import type { Texts } from "./types";

export const playerMessages = {
  playerFindHere: { "ar-SA": "اعرضه هنا", "en-US": "Find Here", "es-ES": "Buscar aquí", "fr-FR": "Trouver ici", "it-IT": "Trova qui", "tr-TR": "Burada bul" },
  playerOpenFolderFailed: { "ar-SA": "تعذّر فتح المجلد الحاوي", "en-US": "Could not open the containing folder", "es-ES": "No se pudo abrir la carpeta contenedora", "fr-FR": "Impossible d'ouvrir le dossier parent", "it-IT": "Impossibile aprire la cartella che lo contiene", "tr-TR": "İçeren klasör açılamadı" },
  playerPause: { "ar-SA": "إيقاف مؤقت", "en-US": "Pause", "es-ES": "Pausa", "fr-FR": "Pause", "it-IT": "Pausa", "tr-TR": "Duraklat" },
  playerPlay: { "ar-SA": "تشغيل", "en-US": "Play", "es-ES": "Reproducir", "fr-FR": "Lire", "it-IT": "Riproduci", "tr-TR": "Oynat" },
  playerSave: { "ar-SA": "حفظ", "en-US": "Save", "es-ES": "Guardar", "fr-FR": "Enregistrer", "it-IT": "Salva", "tr-TR": "Kaydet" },
  playerSaveFailed: { "ar-SA": "حفظ نسخة من الصوت غير متاح هنا", "en-US": "Saving a copy of the audio is not available here", "es-ES": "Guardar una copia del audio no está disponible aquí", "fr-FR": "L'enregistrement d'une copie de l'audio n'est pas disponible ici", "it-IT": "Salvare una copia dell'audio non è disponibile qui", "tr-TR": "Sesin bir kopyasını kaydetmek burada kullanılamıyor" },
  playerSaved: { "ar-SA": "تم الحفظ بنجاح!", "en-US": "Saved Successfully!", "es-ES": "¡Guardado correctamente!", "fr-FR": "Enregistré avec succès !", "it-IT": "Salvato con successo!", "tr-TR": "Başarıyla kaydedildi!" },
  playerSeek: { "ar-SA": "انتقال", "en-US": "Seek", "es-ES": "Buscar posición", "fr-FR": "Position", "it-IT": "Posizione", "tr-TR": "Konuma git" },
  playerShowInFolder: { "ar-SA": "إظهار في المجلد", "en-US": "Show in folder", "es-ES": "Mostrar en la carpeta", "fr-FR": "Afficher dans le dossier", "it-IT": "Mostra nella cartella", "tr-TR": "Klasörde göster" },
  playerSpeedTooltip: { "ar-SA": "سرعة التشغيل {rate}. انقر للتغيير.", "en-US": "Playback speed {rate}. Click to change.", "es-ES": "Velocidad de reproducción {rate}. Haz clic para cambiarla.", "fr-FR": "Vitesse de lecture {rate}. Cliquez pour changer.", "it-IT": "Velocità di riproduzione {rate}. Fai clic per cambiarla.", "tr-TR": "Oynatma hızı {rate}. Değiştirmek için tıklayın." },
} satisfies Record<string, Texts>;
