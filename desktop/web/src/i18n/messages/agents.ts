// The agent skill rows of the Agents section and the reset.
import type { Texts } from "./types";

const m = (ar: string, en: string, es: string, fr: string, it: string, tr: string): Texts => ({ "ar-SA": ar, "en-US": en, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr });

export const agentMessages = {
  agentSkill: m("المهارة", "Skill", "Habilidad", "Compétence", "Competenza", "Beceri"),
  agentSkillInfo: m(
    "التعليمات نفسها كمهارة، جاهزة في كل جلسة.",
    "The same instructions as a skill, ready in every session.",
    "Las mismas instrucciones como habilidad, listas en cada sesión.",
    "Les mêmes instructions sous forme de compétence, prêtes à chaque session.",
    "Le stesse istruzioni come competenza, pronte in ogni sessione.",
    "Aynı talimatlar bir beceri olarak, her oturumda hazır.",
  ),
  installSkillClaude: m("تثبيت المهارة لـ Claude Code", "Install skill for Claude Code", "Instalar habilidad para Claude Code", "Installer la compétence pour Claude Code", "Installa competenza per Claude Code", "Claude Code için beceriyi yükle"),
  installSkillCodex: m("تثبيت المهارة لـ Codex", "Install skill for Codex", "Instalar habilidad para Codex", "Installer la compétence pour Codex", "Installa competenza per Codex", "Codex için beceriyi yükle"),
  copyAgentSkill: m("نسخ تعليمات مهارة الوكيل", "Copy Agent Skill instructions", "Copiar instrucciones de la habilidad", "Copier les instructions de la compétence", "Copia istruzioni della competenza", "Ajan becerisi talimatlarını kopyala"),
  agentSkillHint: m(
    "اسأل Codex أو Claude: «لخّص آخر اجتماع لي في Nembrosa Daverizezi.»",
    "Ask Codex or Claude: “Summarize my last Nembrosa Daverizezi meeting.”",
    "Pregunta a Codex o Claude: «Resume mi última reunión de Nembrosa Daverizezi».",
    "Demandez à Codex ou Claude : « Résume ma dernière réunion Nembrosa Daverizezi. »",
    "Chiedi a Codex o Claude: “Riassumi la mia ultima riunione di Nembrosa Daverizezi.”",
    "Codex'e veya Claude'a sorun: “Son Nembrosa Daverizezi toplantımı özetle.”",
  ),
  skillInstalledTo: m("ثُبّتت المهارة في {path}", "Skill installed to {path}", "Habilidad instalada en {path}", "Compétence installée dans {path}", "Competenza installata in {path}", "Beceri {path} konumuna yüklendi"),
  agentSkillCopied: m("نُسخت تعليمات مهارة الوكيل", "Agent skill instructions copied to clipboard", "Instrucciones copiadas al portapapeles", "Instructions copiées dans le presse-papiers", "Istruzioni copiate negli appunti", "Beceri talimatları panoya kopyalandı"),
  localApiUnreachable: m("تعذّر الوصول إلى الواجهة المحلية", "Could not reach the local API", "No se pudo contactar con la API local", "Impossible de joindre l'API locale", "Impossibile raggiungere l'API locale", "Yerel API'ye ulaşılamadı"),
  resetApp: m("إعادة تعيين Nembrosa Daverizezi", "Reset Nembrosa Daverizezi", "Restablecer Nembrosa Daverizezi", "Réinitialiser Nembrosa Daverizezi", "Reimposta Nembrosa Daverizezi", "Nembrosa Daverizezi'yi sıfırla"),
  resetAppInfo: m(
    "تُمسح الإعدادات ومفاتيح الذكاء الاصطناعي والهواتف المقترنة. تبقى النماذج المنزّلة والنصوص المحفوظة.",
    "Clears the settings, the AI keys and paired phones. Downloaded models and saved transcripts are kept.",
    "Borra los ajustes, las claves de IA y los teléfonos vinculados. Se conservan los modelos descargados y las transcripciones guardadas.",
    "Efface les réglages, les clés d'IA et les téléphones associés. Les modèles téléchargés et les transcriptions enregistrées sont conservés.",
    "Cancella impostazioni, chiavi IA e telefoni associati. I modelli scaricati e le trascrizioni salvate restano.",
    "Ayarları, yapay zekâ anahtarlarını ve eşleştirilmiş telefonları siler. İndirilen modeller ve kaydedilen dökümler kalır.",
  ),
  resetAppConfirm: m(
    "ستعود إعدادات التطبيق إلى حالتها الأولى. تبقى النماذج المنزّلة. هل تريد المتابعة؟",
    "App data will be cleared and the app starts as on its first run. Downloaded models are kept. Continue?",
    "Se borrarán los datos de la app y se iniciará como la primera vez. Los modelos descargados se conservan. ¿Continuar?",
    "Les données de l'app seront effacées et elle redémarrera comme au premier lancement. Les modèles téléchargés sont conservés. Continuer ?",
    "I dati dell'app verranno cancellati e ripartirà come al primo avvio. I modelli scaricati restano. Continuare?",
    "Uygulama verileri silinecek ve ilk çalıştırmadaki gibi başlayacak. İndirilen modeller kalır. Devam edilsin mi?",
  ),
} satisfies Record<string, Texts>;
