import { BASE_LOCALE, canonicalLocale, baseLanguage, type Locale } from "./locales";
import { messages, type MessageKey } from "./messages";

// Shared by all three windows, since they load the same origin.
export const LOCALE_STORAGE_KEY = "nembrosa:locale";

export type Params = Record<string, string | number>;

let pageLocale: Locale | undefined;
let resolvedOnce = false;
const localeListeners = new Set<() => void>();

function readRemembered(): string | null {
  try {
    return localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

function remember(locale: Locale): void {
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // Storage refused (private mode, quota): the page variable still holds it.
  }
}

// Resolved on every use, so a change another window remembered shows at the next drawing.
export function catalogueLocale(): Locale {
  const locale = canonicalLocale(readRemembered()) ?? pageLocale ?? BASE_LOCALE;
  if (!resolvedOnce) {
    resolvedOnce = true;
    pageLocale = locale;
    remember(locale);
  }
  return locale;
}

export function setCatalogueLocale(locale: Locale): void {
  pageLocale = locale;
  resolvedOnce = true;
  remember(locale);
  for (const fn of Array.from(localeListeners)) fn();
}

export function onCatalogueLocaleChange(fn: () => void): () => void {
  localeListeners.add(fn);
  return () => localeListeners.delete(fn);
}

export function isMessageKey(key: string): key is MessageKey {
  return Object.prototype.hasOwnProperty.call(messages, key);
}

function fill(text: string, params: Params | undefined): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

export function catalogueText(key: MessageKey, params?: Params, locale?: Locale): string {
  return fill(messages[key][locale ?? catalogueLocale()], params);
}

// The views' lookup by text name: "ui:shell.toolbar" is the key "ui_shell_toolbar".
// An unknown name shows itself, which is how a missing text is noticed.
export function translate(name: string, params?: Params): string {
  const key = name.replace(/^ui:/, "ui_").replace(/\./g, "_");
  return isMessageKey(key) ? catalogueText(key, params) : name;
}

export function languageLabel(englishName: string): string {
  const key = "language" + englishName.replace(/\s*\([^)]*\)\s*$/, "").toLowerCase().replace(/[^a-z]/g, "");
  return isMessageKey(key) ? catalogueText(key) : englishName;
}

export function languageNameInEnglish(): string {
  try {
    return new Intl.DisplayNames(["en"], { type: "language", fallback: "none" }).of(baseLanguage(catalogueLocale())) ?? "English";
  } catch {
    return "English";
  }
}

// For tests: forget the page variable, as a fresh page would.
export function resetCatalogueForTests(): void {
  pageLocale = undefined;
  resolvedOnce = false;
}
