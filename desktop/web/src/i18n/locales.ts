// The six interface languages, in table order, with the English name that is the
// suffix of each language's name key in the catalogue.
export const LOCALES = ["ar-SA", "en-US", "es-ES", "fr-FR", "it-IT", "tr-TR"] as const;
export type Locale = (typeof LOCALES)[number];
export const BASE_LOCALE: Locale = "en-US";

export const ENGLISH_NAMES: Record<Locale, string> = {
  "ar-SA": "arabic",
  "en-US": "english",
  "es-ES": "spanish",
  "fr-FR": "french",
  "it-IT": "italian",
  "tr-TR": "turkish",
};

export function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && (LOCALES as readonly string[]).includes(value);
}

// Matches ignoring case and returns the canonical spelling.
export function canonicalLocale(value: unknown): Locale | undefined {
  if (typeof value !== "string") return undefined;
  const lower = value.toLowerCase();
  return LOCALES.find((l) => l.toLowerCase() === lower);
}

export function baseLanguage(locale: string): string {
  return (locale.split("-")[0] ?? "").toLowerCase();
}

// The display language to use when none is stored: an exact match first, then the
// first interface language with the same base language, per preferred language.
export function systemLanguage(preferred: readonly string[]): Locale {
  for (const raw of preferred) {
    if (!raw) continue;
    const exact = canonicalLocale(raw);
    if (exact) return exact;
    const base = baseLanguage(raw);
    const sameBase = LOCALES.find((l) => baseLanguage(l) === base);
    if (sameBase) return sameBase;
  }
  return BASE_LOCALE;
}

// The platform's preferred languages, else its single language.
export function platformLanguages(): string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages && navigator.languages.length) return [...navigator.languages];
  return navigator.language ? [navigator.language] : [];
}

const RTL_BASES = new Set(["ar", "dv", "fa", "he", "ks", "ku", "ps", "sd", "ug", "ur", "yi"]);

interface TextInfo {
  direction?: string;
}
type LocaleWithTextInfo = Intl.Locale & { getTextInfo?: () => TextInfo; textInfo?: TextInfo };

export function textDirection(locale: string): "ltr" | "rtl" {
  try {
    const l = new Intl.Locale(locale) as LocaleWithTextInfo;
    const info = typeof l.getTextInfo === "function" ? l.getTextInfo() : l.textInfo;
    if (info?.direction === "ltr" || info?.direction === "rtl") return info.direction;
  } catch {
    // An invalid tag or no locale information: fall back to the table below.
  }
  return RTL_BASES.has(baseLanguage(locale)) ? "rtl" : "ltr";
}
