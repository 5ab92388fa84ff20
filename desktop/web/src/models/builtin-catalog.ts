// The catalog carried inside the interface. A test build may replace it with a
// generated one (see the `NEMBROSA_TEST_MODEL_CATALOG` build option), whose
// sources are loopback servers.
declare const __NEMBROSA_TEST_MODEL_CATALOG__: unknown;
declare const __NEMBROSA_MODELS_RELEASE__: string;

const HUB = "https://huggingface.co";
const WHISPER_CPP = `${HUB}/ggerganov/whisper.cpp/resolve/main`;
// The maker's downloads repository, release "models" (a build setting).
const RELEASE = typeof __NEMBROSA_MODELS_RELEASE__ === "string" ? __NEMBROSA_MODELS_RELEASE__ : "https://github.com/nembrosa/downloads/releases/download/models";

const EUROPEAN_25 = ["en", "es", "fr", "de", "bg", "hr", "cs", "da", "nl", "et", "fi", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "sv", "ru", "uk"];
const NEMOTRON_35 = ["en", "es", "de", "fr", "it", "ar", "ja", "ko", "pt", "ru", "hi", "zh", "vi", "he", "nl", "cs", "da", "pl", "no", "sv", "th", "tr", "bg", "el", "et", "fi", "hr", "hu", "lt", "lv", "ro", "sk", "uk", "mt", "sl"];

type Desc = [en: string, es: string, fr: string, it: string, tr: string, ar: string];
const d = ([en, es, fr, it, tr, ar]: Desc) => ({ "en-US": en, "es-ES": es, "fr-FR": fr, "it-IT": it, "tr-TR": tr, "ar-SA": ar });

const BUILTIN = {
  models: [
    {
      id: "whisper-large-v3-turbo",
      name: "Whisper Large v3 Turbo",
      languages: ["*"],
      tags: ["recommended", "accurate"],
      publisher: { name: "OpenAI", url: `${HUB}/openai/whisper-large-v3-turbo` },
      license: "MIT",
      url: `${WHISPER_CPP}/ggml-large-v3-turbo.bin`,
      mirrors: [`${RELEASE}/ggml-large-v3-turbo.bin`],
      size: 1624555275,
      sha256: "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
      description: d([
        "The all-rounder: accurate in about 100 languages.",
        "El todoterreno: preciso en unos 100 idiomas.",
        "Le polyvalent : précis dans une centaine de langues.",
        "Il tuttofare: preciso in circa 100 lingue.",
        "Her işe yarar: yaklaşık 100 dilde doğru sonuç verir.",
        "متعدد الاستخدامات: دقيق في نحو 100 لغة.",
      ]),
    },
    {
      id: "whisper-tiny",
      name: "Whisper Tiny",
      languages: ["*"],
      tags: ["small", "fast"],
      publisher: { name: "OpenAI", url: `${HUB}/openai/whisper-tiny` },
      license: "MIT",
      url: `${WHISPER_CPP}/ggml-tiny.bin`,
      size: 77691713,
      sha256: "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
      description: d([
        "Tiny and quick to download, but less accurate.",
        "Diminuto y rápido de descargar, pero menos preciso.",
        "Minuscule et rapide à télécharger, mais moins précis.",
        "Minuscolo e veloce da scaricare, ma meno preciso.",
        "Küçük ve hızlı iner, ancak daha az doğrudur.",
        "صغير وسريع التنزيل، لكنه أقل دقة.",
      ]),
    },
    {
      id: "whisper-large-v3-turbo-he",
      name: "Whisper Large v3 Turbo Hebrew",
      languages: ["he"],
      tags: ["recommended", "accurate"],
      publisher: { name: "ivrit.ai", url: `${HUB}/ivrit-ai/whisper-large-v3-turbo-ggml` },
      license: "Apache-2.0",
      url: `${HUB}/ivrit-ai/whisper-large-v3-turbo-ggml/resolve/main/ggml-model.bin`,
      size: 1624555275,
      sha256: "c8090411113357097bfafc2b8e228ec1639fa7f5fe4ecb5d054ac0ccef8641b1",
      description: d([
        "The most accurate choice for Hebrew.",
        "La opción más precisa para el hebreo.",
        "Le choix le plus précis pour l'hébreu.",
        "La scelta più precisa per l'ebraico.",
        "İbranice için en doğru seçim.",
        "الخيار الأدق للعبرية.",
      ]),
    },
    {
      id: "nb-whisper-large",
      name: "NB-Whisper Large",
      languages: ["no"],
      tags: ["recommended", "accurate"],
      publisher: { name: "National Library of Norway", url: `${HUB}/NbAiLab/nb-whisper-large` },
      license: "Apache-2.0",
      url: `${HUB}/NbAiLab/nb-whisper-large/resolve/main/ggml-model.bin`,
      size: 3095033483,
      sha256: "0f2f66f22e11a7c7da3c582d8e5c89cb2c0011753ba9c7c9731e320a4ba33e76",
      description: d([
        "Trained on Norwegian speech; the most accurate for Norwegian.",
        "Entrenado con habla noruega; el más preciso para el noruego.",
        "Entraîné sur la parole norvégienne ; le plus précis pour le norvégien.",
        "Addestrato sul parlato norvegese; il più preciso per il norvegese.",
        "Norveççe konuşmayla eğitildi; Norveççe için en doğrusu.",
        "مدرَّب على الكلام النرويجي؛ الأدق للنرويجية.",
      ]),
    },
    {
      id: "nb-whisper-medium",
      name: "NB-Whisper Medium",
      languages: ["no"],
      tags: [],
      publisher: { name: "National Library of Norway", url: `${HUB}/NbAiLab/nb-whisper-medium` },
      license: "Apache-2.0",
      url: `${HUB}/NbAiLab/nb-whisper-medium/resolve/main/ggml-model.bin`,
      size: 1533763076,
      sha256: "f73141401d203ee77fc7ddf7bf97926a8a85fe85faa6066a6920e4815f48a73d",
      description: d([
        "A smaller Norwegian model: faster, slightly less accurate.",
        "Un modelo noruego más pequeño: más rápido, algo menos preciso.",
        "Un modèle norvégien plus petit : plus rapide, un peu moins précis.",
        "Un modello norvegese più piccolo: più veloce, un po' meno preciso.",
        "Daha küçük bir Norveççe model: daha hızlı, biraz daha az doğru.",
        "نموذج نرويجي أصغر: أسرع وأقل دقة بقليل.",
      ]),
    },
    {
      id: "kb-whisper-large",
      name: "KB-Whisper Large",
      languages: ["sv"],
      tags: ["recommended", "accurate"],
      publisher: { name: "National Library of Sweden", url: `${HUB}/KBLab/kb-whisper-large` },
      license: "Apache-2.0",
      url: `${HUB}/KBLab/kb-whisper-large/resolve/main/ggml-model.bin`,
      size: 3095033483,
      sha256: "b66f2dda369a88f6c03fe37326d7cc37aa216f6f34e6fc1be686e497ba9c2f39",
      description: d([
        "Trained on Swedish speech; the most accurate for Swedish.",
        "Entrenado con habla sueca; el más preciso para el sueco.",
        "Entraîné sur la parole suédoise ; le plus précis pour le suédois.",
        "Addestrato sul parlato svedese; il più preciso per lo svedese.",
        "İsveççe konuşmayla eğitildi; İsveççe için en doğrusu.",
        "مدرَّب على الكلام السويدي؛ الأدق للسويدية.",
      ]),
    },
    {
      id: "kb-whisper-medium",
      name: "KB-Whisper Medium",
      languages: ["sv"],
      tags: [],
      publisher: { name: "National Library of Sweden", url: `${HUB}/KBLab/kb-whisper-medium` },
      license: "Apache-2.0",
      url: `${HUB}/KBLab/kb-whisper-medium/resolve/main/ggml-model.bin`,
      size: 1533763076,
      sha256: "1b7842bc1c3f79fb3bf043a0a3590961d625a49ef3ccbdceb00e738c5dd8b015",
      description: d([
        "A smaller Swedish model: faster, slightly less accurate.",
        "Un modelo sueco más pequeño: más rápido, algo menos preciso.",
        "Un modèle suédois plus petit : plus rapide, un peu moins précis.",
        "Un modello svedese più piccolo: più veloce, un po' meno preciso.",
        "Daha küçük bir İsveççe model: daha hızlı, biraz daha az doğru.",
        "نموذج سويدي أصغر: أسرع وأقل دقة بقليل.",
      ]),
    },
    {
      id: "zipformer2-66m-streaming-sk",
      name: "Zipformer2 66M Slovak",
      languages: ["sk"],
      tags: ["fast", "small"],
      publisher: { name: "Slovak Speech Lab", url: `${HUB}/slovak-speech-lab` },
      license: "CC-BY-4.0",
      url: `${RELEASE}/zipformer2-66m-streaming-sk-q8_0.gguf`,
      size: 75348032,
      sha256: "bebae65aabf5544a8f4b503e9b014b75a52c0b8d301078d8173bed442c104113",
      description: d([
        "Small and very fast; best for Slovak-only audio.",
        "Pequeño y muy rápido; ideal para audio solo en eslovaco.",
        "Petit et très rapide ; idéal pour l'audio uniquement en slovaque.",
        "Piccolo e molto veloce; ideale per audio solo in slovacco.",
        "Küçük ve çok hızlı; yalnızca Slovakça ses için en iyisi.",
        "صغير وسريع جدًا؛ الأفضل للصوت السلوفاكي فقط.",
      ]),
    },
    {
      id: "parakeet-tdt-0.6b-v3",
      name: "Parakeet TDT 0.6B v3",
      languages: EUROPEAN_25,
      tags: ["fast", "dictation"],
      publisher: { name: "NVIDIA", url: `${HUB}/nvidia/parakeet-tdt-0.6b-v3` },
      license: "CC-BY-4.0",
      url: `${RELEASE}/parakeet-tdt-0.6b-v3-Q4_K_M.gguf`,
      size: 485425536,
      sha256: "5c61c041314d87ef1ffc278f5fb1a8ea25cceb8ce6053f8b516bab7ba16d7508",
      description: d([
        "Very fast, for 25 European languages.",
        "Muy rápido, para 25 idiomas europeos.",
        "Très rapide, pour 25 langues européennes.",
        "Molto veloce, per 25 lingue europee.",
        "Çok hızlı, 25 Avrupa dili için.",
        "سريع جدًا، لـ 25 لغة أوروبية.",
      ]),
    },
    {
      id: "mkrausz-parakeet-tdt-0.6b-v3",
      name: "mkrausz Parakeet TDT 0.6B v3",
      languages: EUROPEAN_25,
      tags: ["fast", "dictation"],
      publisher: { name: "mkrausz", url: `${HUB}/mkrausz` },
      license: "CC-BY-SA-4.0",
      url: `${HUB}/mkrausz/parakeet-tdt-0.6b-v3-gguf/resolve/3c1f0e8a9b7d45e2a6c4f1d8b2e07a93c5d6e4f1/parakeet-tdt-0.6b-v3-Q8_0.gguf`,
      size: 739508608,
      sha256: "cad2f52ac91cad829279422301989687c2cf02e19157352ed25ea501b90dbb7e",
      minAppVersion: "1.2.1",
      description: d([
        "A Parakeet v3 fine-tune for 25 European languages.",
        "Un ajuste fino de Parakeet v3 para 25 idiomas europeos.",
        "Un affinage de Parakeet v3 pour 25 langues européennes.",
        "Un fine-tune di Parakeet v3 per 25 lingue europee.",
        "25 Avrupa dili için ince ayarlı bir Parakeet v3.",
        "نسخة مضبوطة من Parakeet v3 لـ 25 لغة أوروبية.",
      ]),
    },
    {
      id: "nemotron-3.5-asr-streaming-0.6b",
      name: "Nemotron 3.5 ASR Streaming 0.6B",
      languages: NEMOTRON_35,
      tags: ["fast", "dictation"],
      publisher: { name: "NVIDIA", url: `${HUB}/nvidia/nemotron-3.5-asr-streaming-0.6b` },
      license: "OpenMDW-1.1",
      url: `${RELEASE}/nemotron-3.5-asr-streaming-0.6b-Q4_K_M.gguf`,
      size: 495831520,
      sha256: "41c99fa5fb6f3d35f68e79adc3e755eca2232a8d921178bd647b71194792b8fd",
      description: d([
        "Streaming model for 35 languages; good for dictation.",
        "Modelo de streaming para 35 idiomas; bueno para dictar.",
        "Modèle en continu pour 35 langues ; adapté à la dictée.",
        "Modello in streaming per 35 lingue; adatto alla dettatura.",
        "35 dil için akış modeli; dikte için iyi.",
        "نموذج بث لـ 35 لغة؛ مناسب للإملاء.",
      ]),
    },
  ],
  helperModels: [
    {
      id: "vad",
      filename: "ggml-silero-v6.2.0.bin",
      url: `${HUB}/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin`,
      size: 885098,
      sha256: "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987",
    },
    {
      id: "diarize",
      filename: "nemotron-3-diarization-Q8_0.gguf",
      url: `${RELEASE}/nemotron-3-diarization-Q8_0.gguf`,
      size: 108541632,
      sha256: "a25f026847d765c8661fd5095c73a0e5f20d310dcb8249c654e3828592a2fc73",
    },
  ],
  defaults: { he: "whisper-large-v3-turbo-he", IL: "whisper-large-v3-turbo-he", "*": "whisper-large-v3-turbo" },
};

export const BUILTIN_CATALOG_DATA: unknown =
  typeof __NEMBROSA_TEST_MODEL_CATALOG__ !== "undefined" && __NEMBROSA_TEST_MODEL_CATALOG__ !== null ? __NEMBROSA_TEST_MODEL_CATALOG__ : BUILTIN;

// The catalog as it ships, whatever a test build put in its place.
export const SHIPPED_CATALOG_DATA: unknown = BUILTIN;
