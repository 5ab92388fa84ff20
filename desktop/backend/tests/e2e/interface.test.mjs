// The embedded interface in the real program: it renders in WebKitGTK, and a setting
// chosen in the main window reaches the meeting-prompt window through the store.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { appUnderTest } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";

const app = appUnderTest("interface", { before, after });
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

async function byXPath(xpath) {
  const value = await app.s.cmd("POST", "/element", { using: "xpath", value: xpath });
  return value[ELEMENT_KEY];
}

const settled = () => app.s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function chooseInDialog(opener, choice) {
  await app.s.click(await app.s.find(`nav button[aria-label="${opener}"]`));
  await app.s.click(await byXPath(`//*[@role="dialog"]//button[normalize-space()="${choice}"]`));
}

const documentState = () =>
  app.s.execute(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    dark: document.documentElement.classList.contains("dark"),
    classes: document.documentElement.className,
    violations: window.__cspViolations ?? null,
  }));

describe("interface in the program", () => {
  before(() => app.s.inWindow("main"));

  test("the main window draws the interface with nothing refused by the page policy", async () => {
    await app.s.waitFor(() => document.querySelector('nav[aria-label="Toolbar"]') !== null, { what: "the toolbar" });
    await app.s.waitFor(() => document.getElementById("drop-zone") !== null, { what: "the home view" });
    const state = await documentState();
    assert.deepEqual([state.lang, state.dir, state.dark, state.violations], ["en-US", "ltr", false, []]);
    await settled();
    const stats = imageStats(decodePng(await app.s.screenshot("interface-main.png")));
    assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot: ${JSON.stringify(stats)}`);
    assert.deepEqual(stats.dominant, [0xf4, 0xf1, 0xea]);
  });

  test("a theme chosen in main is read back in meeting-prompt through the store", async () => {
    await app.s.inWindow("meeting-prompt");
    await app.s.evaluate(async () => {
      window.__e2eNotices = [];
      const store = await window.__NEMBROSA__.store.load("app_config.json");
      await store.onChange((key, value) => window.__e2eNotices.push({ key, value: value ?? null }));
    });
    await app.s.inWindow("main");
    await chooseInDialog("Appearance", "Dark");
    await app.s.waitFor(() => document.documentElement.classList.contains("dark"), { what: "the dark class in main" });
    await settled();
    await app.s.screenshot("interface-main-dark.png");

    await app.s.inWindow("meeting-prompt");
    await app.s.waitFor(() => window.__e2eNotices.some((n) => n.key === "general.theme" && n.value === "dark"), {
      what: "the change notice in meeting-prompt",
    });
    const stored = await app.s.evaluate(async () => {
      const store = await window.__NEMBROSA__.store.load("app_config.json");
      return (await store.get("general.theme")) ?? "<absent>";
    });
    assert.equal(stored, "dark");
  });

  // The prompt page reads the theme through its own settings bridge when it opens.
  test("the prompt page opens in the theme chosen in main", async () => {
    await app.s.inWindow("meeting-prompt");
    await app.s.execute(() => location.reload());
    await app.s.waitForPage();
    await app.s.waitFor(() => document.documentElement.classList.contains("meeting-prompt-window"), {
      what: "the meeting prompt page",
    });
    const state = await documentState();
    assert.equal(state.dark, true, state.classes);
    assert.deepEqual(state.violations, []);
  });

  test("switching to Arabic mirrors the main window", async () => {
    await app.s.inWindow("main");
    await chooseInDialog("Language", "العربية");
    await app.s.waitFor(() => document.documentElement.dir === "rtl", { what: "right to left" });
    const state = await documentState();
    assert.deepEqual([state.lang, state.dir], ["ar-SA", "rtl"]);
    await app.s.evaluate(() => document.fonts.ready);
    await settled();
    await app.s.screenshot("interface-main-ar.png");
  });
});
