import { beforeEach, describe, expect, it } from "vitest";
import {
  catalogueLocale,
  catalogueText,
  languageLabel,
  languageNameInEnglish,
  LOCALE_STORAGE_KEY,
  resetCatalogueForTests,
  setCatalogueLocale,
  translate,
} from "./catalogue";
import { ENGLISH_NAMES, LOCALES, systemLanguage, textDirection } from "./locales";
import { messages } from "./messages";

beforeEach(() => {
  localStorage.clear();
  resetCatalogueForTests();
});

const params = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("message catalogue", () => {
  it("has every key in every locale, non-empty, with the same parameters as English", () => {
    const problems: string[] = [];
    for (const [key, texts] of Object.entries(messages)) {
      expect(Object.keys(texts).sort(), key).toEqual([...LOCALES].sort());
      for (const locale of LOCALES) {
        const text = texts[locale];
        if (!text.trim()) problems.push(`${key} ${locale}: empty`);
        if (params(text).join() !== params(texts["en-US"]).join()) problems.push(`${key} ${locale}: parameters differ`);
      }
    }
    expect(problems).toEqual([]);
  });

  it("holds the families: camelCase keys, the ui_ texts and a name for every interface language", () => {
    for (const key of Object.keys(messages)) expect(key).toMatch(/^(ui_)?[a-z][A-Za-z_]*$/);
    expect(Object.keys(messages).filter((k) => k.startsWith("ui_shell_"))).toHaveLength(19);
    expect(Object.keys(messages).filter((k) => /^language[a-z]+$/.test(k))).toHaveLength(100);
    for (const name of Object.values(ENGLISH_NAMES)) expect(messages).toHaveProperty(`language${name}`);
    expect(messages.language["ar-SA"]).toBe("اللغة");
    expect(messages.language["tr-TR"]).toBe("Dil");
  });

  it("fills parameters and looks up by text name; an unknown name shows itself", () => {
    expect(catalogueText("ui_paginationResult", { from: 1, to: 10, total: 42 })).toBe("1–10 of 42");
    expect(catalogueText("updateVersion", { version: "1.2.1" }, "tr-TR")).toBe("Sürüm 1.2.1");
    expect(translate("ui:loading")).toBe("Loading");
    expect(translate("ui:shell.toolbar")).toBe("Toolbar");
    expect(translate("missing.key")).toBe("missing.key");
    expect(translate("appTitle")).toBe("Nembrosa Daverizezi");
  });

  it.each([
    ["Haitian Creole (HT)", "Haitian Creole"],
    ["French", "French"],
    ["Klingon", "Klingon"],
  ])("labels %j as %j", (name, label) => {
    expect(languageLabel(name)).toBe(label);
  });

  it("resolves the locale from local storage (any case), else the page variable, else en-US", () => {
    expect(catalogueLocale()).toBe("en-US");
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("en-US");
    // Another window remembered a locale: it shows at the next drawing.
    localStorage.setItem(LOCALE_STORAGE_KEY, "FR-fr");
    expect(catalogueLocale()).toBe("fr-FR");
    expect(languageNameInEnglish()).toBe("French");
    setCatalogueLocale("ar-SA");
    localStorage.setItem(LOCALE_STORAGE_KEY, "nonsense");
    expect(catalogueLocale()).toBe("ar-SA");
    expect(translate("ui:shell.toolbar")).toBe("شريط الأدوات");
  });
});

describe("languages", () => {
  it.each([
    [["fr-CA", "en-US"], "fr-FR"],
    [["pt-BR"], "en-US"],
    [["TR-tr"], "tr-TR"],
    [["", "it"], "it-IT"],
    [["ar-EG"], "ar-SA"],
    [["en-GB", "es-ES"], "en-US"],
    [[], "en-US"],
  ])("system language of %j is %s", (preferred, locale) => {
    expect(systemLanguage(preferred)).toBe(locale);
  });

  it.each([
    ["ar-SA", "rtl"],
    ["he", "rtl"],
    ["fa-IR", "rtl"],
    ["tr-TR", "ltr"],
    ["en-US", "ltr"],
    ["not a locale!", "ltr"],
  ])("text direction of %s is %s", (locale, dir) => {
    expect(textDirection(locale)).toBe(dir);
  });

  it("only Arabic among the six is right to left", () => {
    expect(LOCALES.filter((l) => textDirection(l) === "rtl")).toEqual(["ar-SA"]);
  });
});
