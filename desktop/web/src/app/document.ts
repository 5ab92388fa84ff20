// Document-wide effects every window applies: text direction, language and theme.
import { textDirection } from "../i18n/locales";
import { currentWindow, hasPageApi } from "../shell";

export function applyDirection(locale: string): void {
  const dir = textDirection(locale);
  document.documentElement.dir = dir;
  document.body.dir = dir;
  document.documentElement.lang = locale;
}

export function applyTheme(dark: boolean): void {
  document.documentElement.classList.toggle("dark", dark);
  if (hasPageApi()) currentWindow().setTheme(dark ? "dark" : "light").catch(() => {});
}

export function prefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}
