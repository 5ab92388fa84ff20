// How long ago a project was made, in the row under its name.
import { catalogueText } from "../i18n/catalogue";
import type { Locale } from "../i18n/locales";

export function relativeTime(date: Date, now: Date = new Date(), locale?: Locale): string {
  const time = date.getTime();
  if (time === 0 || Number.isNaN(time)) return "";
  const minutes = Math.floor((now.getTime() - time) / 60_000);
  if (minutes < 1) return catalogueText("justNow", undefined, locale);
  if (minutes < 60) return catalogueText("minutesAgo", { minutes }, locale);
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return catalogueText("hoursAgo", { hours }, locale);
  const days = Math.floor(hours / 24);
  if (days < 7) return catalogueText("daysAgo", { days }, locale);
  const options: Intl.DateTimeFormatOptions = { month: "short", day: "numeric" };
  if (date.getFullYear() !== now.getFullYear()) options.year = "numeric";
  // The web view's own locale, not the catalogue's.
  return date.toLocaleDateString(undefined, options);
}
