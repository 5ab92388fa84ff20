// The built interface in Debian's chromium, served with the release page policy and
// played against the mock page API.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { artifacts, builtInterface } from "./support.mjs";

const built = builtInterface({ before, after });

// A page of one window with the store holding `store`; reports what went wrong in it.
async function openWindow({ store = {}, query = "", locale = "en-US", colorScheme = "light" } = {}) {
  const context = await built.browser.newContext({ locale, colorScheme, viewport: { width: 1024, height: 640 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript((options) => {
    window.__NEMBROSA_MOCK_OPTIONS__ = options;
  }, { stores: { "app_config.json": store } });
  await page.addInitScript({ content: built.mockScript });
  await page.goto(`${built.server.url}/${query}`);
  return { page, context, problems };
}

async function documentState(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    bodyDir: document.body.dir,
    dark: document.documentElement.classList.contains("dark"),
    font: getComputedStyle(document.body).fontFamily,
    violations: window.__cspViolations,
  }));
}

describe("main window page", () => {
  test("renders in English, left to right, with nothing refused by the page policy", async () => {
    const { page, context, problems } = await openWindow();
    const toolbar = page.getByRole("navigation", { name: "Toolbar" });
    await toolbar.waitFor();
    assert.equal(await page.title(), "Nembrosa Daverizezi");
    // The idle home: nothing queued yet.
    assert.match(await page.locator("#drop-zone").textContent(), /^Drop audio, video or a folder here/);
    for (const name of ["Toggle recents", "Phone", "Appearance", "Language", "Open settings"])
      assert.equal(await toolbar.getByRole("button", { name }).count(), 1, name);
    const state = await documentState(page);
    assert.deepEqual([state.lang, state.dir, state.bodyDir, state.dark], ["en-US", "ltr", "ltr", false]);
    assert.deepEqual(state.violations, []);
    assert.ok(await page.locator('link[rel=preload][as=font][type="font/woff2"]').count(), "no font preload");
    // The first button sits at the start side, the others at the end side.
    const toggle = await toolbar.getByRole("button", { name: "Toggle recents" }).boundingBox();
    const cog = await toolbar.getByRole("button", { name: "Open settings" }).boundingBox();
    assert.ok(toggle.x < cog.x, "toggle should be left of the settings button");
    await page.screenshot({ path: path.join(artifacts, "main-en.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("renders in Arabic, right to left, in the Arabic font", async () => {
    const { page, context, problems } = await openWindow({ store: { "general.displayLanguage": "ar-SA" } });
    const toolbar = page.getByRole("navigation", { name: "شريط الأدوات" });
    await toolbar.waitFor();
    await page.evaluate(() => document.fonts.ready);
    const state = await documentState(page);
    assert.deepEqual([state.lang, state.dir, state.bodyDir], ["ar-SA", "rtl", "rtl"]);
    assert.match(state.font, /^"?Noto Kufi Arabic"?,/);
    assert.ok(await page.evaluate(() => document.fonts.check('16px "Noto Kufi Arabic"', "اللغة")), "Arabic font not loaded");
    const toggle = await toolbar.getByRole("button", { name: "إظهار الأخيرة أو إخفاؤها" }).boundingBox();
    const cog = await toolbar.getByRole("button", { name: "فتح الإعدادات" }).boundingBox();
    assert.ok(toggle.x > cog.x, "the layout should mirror: toggle on the right");
    assert.deepEqual(state.violations, []);
    await page.screenshot({ path: path.join(artifacts, "main-ar.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a first start with fr-CA preferred shows French and marks Français in the language dialog", async () => {
    const { page, context } = await openWindow({ locale: "fr-CA" });
    await page.getByRole("navigation", { name: "Barre d'outils" }).waitFor();
    await page.getByRole("button", { name: "Langue" }).click();
    const dialog = page.getByRole("dialog", { name: "Langue" });
    const labels = await dialog.getByRole("listitem").allTextContents();
    assert.deepEqual(labels, ["English", "Español", "Français", "Italiano", "Türkçe", "العربية"]);
    assert.equal(await dialog.getByRole("button", { name: "Français" }).getAttribute("aria-pressed"), "true");
    await page.screenshot({ path: path.join(artifacts, "main-fr-language-dialog.png") });
    // Choosing Turkish switches the texts at once, without a reload.
    await dialog.getByRole("button", { name: "Türkçe" }).click();
    await page.getByRole("navigation", { name: "Araç çubuğu" }).waitFor();
    const stored = await page.evaluate(() => window.__nembrosaMock.storeContents()["general.displayLanguage"]);
    assert.equal(stored, "tr-TR");
    await context.close();
  });

  test("follows the platform turning dark while the theme is auto", async () => {
    const { page, context } = await openWindow();
    await page.getByRole("navigation", { name: "Toolbar" }).waitFor();
    assert.equal((await documentState(page)).dark, false);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    await page.screenshot({ path: path.join(artifacts, "main-en-dark.png") });
    await context.close();
  });

  test("?window=meeting-prompt renders only the prompt page, in the stored language", async () => {
    const { page, context, problems } = await openWindow({
      query: "?window=meeting-prompt",
      store: { "general.displayLanguage": "ar-SA", "general.theme": "dark" },
    });
    await page.waitForFunction(() => document.documentElement.classList.contains("meeting-prompt-window"));
    const state = await documentState(page);
    assert.deepEqual([state.dir, state.dark], ["rtl", true]);
    assert.equal(await page.getByRole("navigation").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
