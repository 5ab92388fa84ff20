// The recents sidebar of the built main page in Debian's chromium: its width and
// resizing, search, a long list kept to a window of rows, in English and Arabic.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { serveDist } from "./server.mjs";
import { artifacts, bundleMock, bundleScript, distDir, launchChromium, pageTestsDir } from "./support.mjs";

let server;
let browser;
let mockScript;
let filesScript;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  [server, mockScript, filesScript] = await Promise.all([
    serveDist(distDir),
    bundleMock(),
    bundleScript(path.join(pageTestsDir, "fixtures/recents-files.ts"), "nembrosaRecentsFiles"),
  ]);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const NAMES = ["Team call", "Lecture on tides", "Standup", "Interview with Ana", "Podcast 12", "Voice memo", "Budget review", "Thesis notes", "Radio show", "Dentist reminder"];
const AGES = [0, 5, 3 * 60, 2 * 24 * 60, 3 * 24 * 60, 5 * 24 * 60, 20 * 24 * 60, 40 * 24 * 60, 400 * 24 * 60, 500 * 24 * 60];

async function mainWindow({ locale = "en-US", names = NAMES, ages = AGES, storage = {} } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1024, height: 640 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  const options = { stores: { "app_config.json": { "general.displayLanguage": locale } } };
  await page.addInitScript({ content: `window.__NEMBROSA_MOCK_OPTIONS__ = ${JSON.stringify(options)};` });
  await page.addInitScript({ content: mockScript });
  await page.addInitScript({ content: `window.__NEMBROSA_PROJECTS__ = ${JSON.stringify({ names, agesMinutes: ages })};` });
  await page.addInitScript({ content: filesScript });
  await page.addInitScript({ content: `for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v);` });
  await page.goto(`${server.url}/`);
  return { page, context, problems };
}

const LOCALES = [
  { locale: "en-US", recents: "Recents", search: "Search recents", fresh: "just now", hours: "3h ago", resize: "Resize sidebar" },
  { locale: "ar-SA", recents: "الأخيرة", search: "البحث في الأخيرة", fresh: "الآن", hours: "منذ 3 س", resize: "تغيير حجم الشريط الجانبي" },
];

describe("recents sidebar", () => {
  for (const l of LOCALES) {
    test(`lists the projects at the start edge with their ages, ${l.locale}`, async () => {
      const { page, context, problems } = await mainWindow({ locale: l.locale });
      const aside = page.getByRole("complementary", { name: l.recents });
      await aside.getByRole("listitem").first().waitFor();
      const box = await aside.boundingBox();
      assert.equal(box.width, 256);
      // Right to left, the sidebar sits on the right.
      assert.equal(box.x === 0, l.locale === "en-US", `sidebar at x=${box.x}`);
      assert.equal(await aside.getByRole("searchbox", { name: l.search }).count(), 1);
      const first = await aside.getByRole("listitem").first().textContent();
      assert.ok(first.startsWith("Team call") && first.includes(l.fresh), first);
      assert.ok((await aside.getByRole("listitem").nth(2).textContent()).includes(l.hours));
      await page.screenshot({ path: path.join(artifacts, `recents-sidebar-${l.locale}.png`) });
      await aside.getByRole("listitem").first().hover();
      await aside.getByRole("listitem").first().getByRole("button").nth(1).click();
      await aside.getByRole("menu").waitFor();
      await page.screenshot({ path: path.join(artifacts, `recents-menu-${l.locale}.png`) });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test("a stored width of 500 shows 380; dragging resizes, stores, and at the far left collapses", async () => {
    const { page, context, problems } = await mainWindow({ storage: { nembrosa_sidebar_width: "500" } });
    const aside = page.getByRole("complementary", { name: "Recents" });
    await aside.getByRole("listitem").first().waitFor();
    assert.equal((await aside.boundingBox()).width, 380);
    const sep = await page.getByRole("separator", { name: "Resize sidebar" }).boundingBox();
    const y = sep.y + sep.height / 2;
    // Pressed on the sidebar's very edge, so the width follows the pointer's x.
    await page.mouse.move(380, y);
    await page.mouse.down();
    await page.mouse.move(300, y, { steps: 4 });
    assert.equal((await aside.boundingBox()).width, 300);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).cursor), "col-resize");
    await page.mouse.up();
    assert.equal(await page.evaluate(() => localStorage.getItem("nembrosa_sidebar_width")), String((await aside.boundingBox()).width));
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).cursor), "auto");

    const again = await page.getByRole("separator", { name: "Resize sidebar" }).boundingBox();
    await page.mouse.move(again.x + again.width / 2, y);
    await page.mouse.down();
    await page.mouse.move(30, y, { steps: 6 });
    await page.mouse.up();
    await aside.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => localStorage.getItem("nembrosa_sidebar_collapsed")), "collapsed");
    // Nothing of the sidebar is left: the top bar starts at the window's edge.
    assert.equal((await page.getByRole("navigation", { name: "Toolbar" }).boundingBox()).x, 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("right to left, the drag mirrors: leftwards widens, the far right collapses", async () => {
    const { page, context, problems } = await mainWindow({ locale: "ar-SA" });
    const aside = page.getByRole("complementary", { name: "الأخيرة" });
    await aside.getByRole("listitem").first().waitFor();
    assert.equal((await aside.boundingBox()).x, 1024 - 256);
    const y = 300;
    await page.mouse.move(1024 - 256, y);
    await page.mouse.down();
    await page.mouse.move(1024 - 330, y, { steps: 4 });
    assert.equal((await aside.boundingBox()).width, 330);
    await page.mouse.up();
    assert.equal(await page.evaluate(() => localStorage.getItem("nembrosa_sidebar_width")), "330");
    await page.mouse.move(1024 - 330, y);
    await page.mouse.down();
    await page.mouse.move(1000, y, { steps: 6 });
    await page.mouse.up();
    await aside.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("the menu of the list's last row opens upwards, inside the list", async () => {
    const { page, context, problems } = await mainWindow();
    const list = page.getByTestId("recents-list");
    await list.getByRole("listitem").first().waitFor();
    await list.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    const last = list.getByRole("listitem").filter({ hasText: "Dentist reminder" });
    await last.hover();
    await last.getByRole("button", { name: "Transcript actions" }).click();
    const menu = await last.getByRole("menu").boundingBox();
    const box = await list.boundingBox();
    assert.ok(menu.y >= box.y && menu.y + menu.height <= box.y + box.height, `menu ${JSON.stringify(menu)} outside the list ${JSON.stringify(box)}`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a long list renders a bounded window of rows and scrolls to its end", async () => {
    const names = Array.from({ length: 5000 }, (_, i) => `Meeting ${String(i).padStart(4, "0")}`);
    const { page, context, problems } = await mainWindow({ names, ages: names.map((_, i) => i) });
    const aside = page.getByRole("complementary", { name: "Recents" });
    await aside.getByRole("listitem").first().waitFor();
    const rendered = await aside.getByRole("listitem").count();
    assert.ok(rendered > 5 && rendered < 40, `${rendered} rows rendered`);
    await page.getByTestId("recents-list").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await aside.getByRole("listitem").filter({ hasText: "Meeting 4999" }).waitFor();
    assert.ok((await aside.getByRole("listitem").count()) < 40);
    // Search narrows the same list.
    await aside.getByRole("searchbox", { name: "Search recents" }).fill("meeting 012");
    await page.waitForFunction(() => document.querySelectorAll("[role=listitem]").length === 10);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
