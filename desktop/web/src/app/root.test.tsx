import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { catalogueLocale, LOCALE_STORAGE_KEY } from "../i18n/catalogue";
import { freshPage, bridgeFor, settle } from "../test/mock-window";
import { Root } from "./root";
import { installKeyRules, startInterface } from "./start";

afterEach(() => {
  cleanup();
  document.documentElement.className = "";
  document.documentElement.removeAttribute("dir");
});

async function mainWindow(store: Record<string, unknown>, legacy: Record<string, string> = {}) {
  const page = freshPage({ stores: { "app_config.json": store } });
  for (const [k, v] of Object.entries(legacy)) localStorage.setItem(k, v);
  const bridge = bridgeFor(page.api);
  await startInterface(bridge);
  await act(async () => {
    render(<Root view="main" bridge={bridge} />);
    await settle();
  });
  return { ...page, bridge };
}

async function chooseLanguage(name: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: /Language|Dil|اللغة|Idioma|Langue|Lingua/ }));
  });
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
    await settle();
  });
}

describe("start-up", () => {
  it("migrates before the first drawing, clears old shortcuts and follows the stored display language", async () => {
    const { backend } = await mainWindow({ "general.displayLanguage": "fr-FR" }, { prefs_theme: '"dark"' });
    expect(backend.callsOf("plugin:global-shortcut|unregister_all")).toHaveLength(1);
    expect(backend.storeContents()["general.theme"]).toBe("dark");
    expect(catalogueLocale()).toBe("fr-FR");
    expect(document.documentElement.lang).toBe("fr-FR");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    // The window frame is asked to follow; the program refuses it to every window.
    expect(backend.callsOf("plugin:window|set_theme").map((c) => c.args)).toEqual([{ value: "dark" }]);
    expect(screen.getByRole("navigation", { name: "Barre d'outils" })).toBeTruthy();
    expect(backend.storeContents()["general.firstRun"]).toBe(false);
    expect(backend.callsOf("set_meeting_detection_enabled").map((c) => c.args)).toEqual([{ enabled: false }]);
  });

  it("a window without store access starts on defaults and skips the migrations", async () => {
    const page = freshPage({ stores: { "app_config.json": { "general.theme": "dark" } } }, "dictation-indicator");
    localStorage.setItem("prefs_theme", '"light"');
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await startInterface(bridgeFor(page.api));
    expect(error).toHaveBeenCalledWith("failed to load the config store:", expect.anything());
    expect(localStorage.getItem("nembrosa:migration-version")).toBeNull();
    expect(page.backend.callsOf("plugin:global-shortcut|unregister_all")).toEqual([]);
  });

  it("swallows reload and developer keys and keeps the context menu only in text fields", () => {
    const off = installKeyRules(document);
    document.body.innerHTML = '<input id="i"><div id="d"></div><div id="e" contenteditable="true"><b id="b">x</b></div>';
    const press = (init: KeyboardEventInit) =>
      document.body.dispatchEvent(new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true }));
    const swallowed = [
      { key: "r", ctrlKey: true }, { key: "R", metaKey: true }, { key: "F5" }, { key: "F5", shiftKey: true },
      { key: "F12" }, { key: "I", ctrlKey: true, shiftKey: true }, { key: "c", metaKey: true, shiftKey: true },
      { key: "J", ctrlKey: true, shiftKey: true },
    ];
    for (const k of swallowed) expect(press(k), JSON.stringify(k)).toBe(false);
    for (const k of [{ key: "r" }, { key: "c", ctrlKey: true }, { key: "F4" }]) expect(press(k), JSON.stringify(k)).toBe(true);
    const menu = (id: string) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    expect([menu("i"), menu("d"), menu("b")]).toEqual([true, false, true]);
    off();
    document.body.innerHTML = "";
  });
});

describe("display language", () => {
  it("a stored invalid display language is replaced by en-US", async () => {
    const { backend } = await mainWindow({ "general.displayLanguage": "pt-BR" });
    expect(backend.storeContents()["general.displayLanguage"]).toBe("en-US");
    expect(document.documentElement.lang).toBe("en-US");
  });

  it.each([
    ["Türkçe", "tr", "ltr", "tr-TR"],
    ["العربية", "ar", "rtl", "ar-SA"],
  ])("choosing %s sets the transcription language %s and the direction %s", async (label, lang, dir, locale) => {
    const { backend } = await mainWindow({ "general.displayLanguage": "en-US", "transcription.modelOptions": { lang: "en", beam_size: 3 } });
    await chooseLanguage(label);
    const file = backend.storeContents();
    expect(file["general.displayLanguage"]).toBe(locale);
    expect(file["transcription.modelOptions"]).toEqual({ lang, beam_size: 3 });
    expect(file["transcript.textDirection"]).toBe(dir);
    expect([document.documentElement.lang, document.documentElement.dir, document.body.dir]).toEqual([locale, dir, dir]);
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe(locale);
  });

  it("an outside edit of the theme turns the window dark and back without a restart", async () => {
    const { backend } = await mainWindow({});
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    await act(async () => {
      backend.editFileOutside({ "general.theme": "dark" });
      await settle();
    });
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    await act(async () => {
      backend.editFileOutside({});
      await settle();
    });
    expect(document.documentElement.classList.contains("dark")).toBe(false);
  });
});
