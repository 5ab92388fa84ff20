import { languageLabel } from "../i18n/catalogue";
import { baseLanguage, ENGLISH_NAMES, LOCALES, type Locale } from "../i18n/locales";

function autonym(locale: Locale): string {
  const base = baseLanguage(locale);
  try {
    const name = new Intl.DisplayNames([base], { type: "language", fallback: "none" }).of(base);
    return name ? name.charAt(0).toLocaleUpperCase(base) + name.slice(1) : base;
  } catch {
    return base;
  }
}

// The current language by its translated name, every other by its own name for
// itself, sorted by label in the current collation.
export function languageChoices(current: Locale): { value: Locale; label: string; lang: string }[] {
  const choices = LOCALES.map((l) => ({
    value: l,
    label: l === current ? languageLabel(ENGLISH_NAMES[l]) : autonym(l),
    lang: l === current ? current : baseLanguage(l),
  }));
  const collator = new Intl.Collator(current);
  return choices.sort((a, b) => collator.compare(a.label, b.label));
}
