// What every window does when the page starts, before anything is drawn.
import arabicFontUrl from "@fontsource-variable/noto-kufi-arabic/files/noto-kufi-arabic-arabic-wght-normal.woff2?url";
import { catalogueLocale, setCatalogueLocale } from "../i18n/catalogue";
import { isLocale } from "../i18n/locales";
import { globalShortcut, windowLabel } from "../shell";
import { configBridge, type ConfigBridge } from "../settings/bridge";
import { settingDefault } from "../settings/keys";
import { settingsMigrations } from "../settings/migrations";
import { loadTestCatalog } from "../models/test-catalog";
import { loadTestAiEndpoints } from "../ai/test-endpoints";

function inEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, [contenteditable="true"]') !== null;
}

// Reload and developer-tool keys would lose the page's state; only text fields keep
// their context menu.
export function installKeyRules(doc: Document = document): () => void {
  const onContextMenu = (e: Event) => {
    if (!inEditable(e.target)) e.preventDefault();
  };
  const onKey = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.length === 1 ? e.key.toUpperCase() : e.key;
    const reload = (mod && key === "R") || key === "F5";
    const devtools = key === "F12" || (mod && e.shiftKey && (key === "I" || key === "C" || key === "J"));
    if (reload || devtools) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  doc.addEventListener("contextmenu", onContextMenu, true);
  doc.addEventListener("keydown", onKey, true);
  return () => {
    doc.removeEventListener("contextmenu", onContextMenu, true);
    doc.removeEventListener("keydown", onKey, true);
  };
}

function preloadArabicFont(doc: Document): void {
  const link = doc.createElement("link");
  link.rel = "preload";
  link.as = "font";
  link.type = "font/woff2";
  link.crossOrigin = "anonymous";
  link.href = arabicFontUrl;
  doc.head.appendChild(link);
}

// Steps 1 to 6 of a page's start; the caller renders the root view afterwards.
export async function startInterface(bridge: ConfigBridge = configBridge, doc: Document = document): Promise<void> {
  installKeyRules(doc);
  preloadArabicFont(doc);
  const opened = await bridge.open();
  if (opened) settingsMigrations(bridge);
  const label = windowLabel();
  if (label !== "main") return;
  await loadTestCatalog();
  await loadTestAiEndpoints();
  try {
    await globalShortcut.unregisterAll();
  } catch (e) {
    console.error("Failed to clear shortcuts from the previous webview:", e);
  }
  const language = bridge.get("general.displayLanguage", settingDefault("general.displayLanguage"));
  if (isLocale(language) && language !== catalogueLocale()) setCatalogueLocale(language);
}
