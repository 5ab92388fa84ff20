// The idle home, a running batch and the drop overlay in Debian's chromium, in
// English and in Arabic (mirrored), over a scripted session.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { serveDist } from "./server.mjs";
import { artifacts, bundleMock, bundleScript, distDir, launchChromium, pageTestsDir } from "./support.mjs";

let server;
let browser;
let mockScript;
let sessionScript;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  const css = readdirSync(path.join(distDir, "assets")).find((n) => /^main-.*\.css$/.test(n));
  assert.ok(css, "the built interface has no stylesheet");
  const fixture = `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>session</title>` +
    `<link rel="stylesheet" href="/assets/${css}"></head><body><div id="root"></div>` +
    `<script src="/session.js"></script></body></html>`;
  [mockScript, sessionScript] = await Promise.all([
    bundleMock(),
    bundleScript(path.join(pageTestsDir, "fixtures/session.tsx"), "nembrosaSession", {
      define: { "process.env.NODE_ENV": '"production"', __NEMBROSA_SUPPORT_EMAIL__: '"support@nembrosa.example"' },
      esbuild: { jsx: "automatic" },
    }),
  ]);
  server = await serveDist(distDir, { "/session.html": fixture });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openScene(locale, { width = 1100 } = {}) {
  const context = await browser.newContext({ locale, viewport: { width, height: 700 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    // The browser has no asset scheme: the player's media cannot load here.
    const media = m.location().url.startsWith("asset:");
    if (m.type() === "error" && !media) problems.push(`console: ${m.text()} (${m.location().url})`);
  });
  await page.addInitScript((options) => {
    window.__NEMBROSA_MOCK_OPTIONS__ = options;
  }, { stores: { "app_config.json": { "general.displayLanguage": locale } } });
  await page.addInitScript({ content: mockScript });
  await page.route("**/session.js", (route) => route.fulfill({ contentType: "text/javascript", body: sessionScript }));
  await page.goto(`${server.url}/session.html?locale=${locale}`);
  return { page, context, problems };
}

async function tooltipInside(page, width) {
  const tip = await page.getByRole("tooltip").boundingBox();
  assert.ok(tip.x >= 0 && tip.x + tip.width <= width, `the tooltip leaves the window: ${JSON.stringify(tip)}`);
}

const show = (page, name) => page.evaluate((n) => window.nembrosaScene.show(n), name);

const LOCALES = [
  { locale: "en-US", rtl: false, exportLabel: "Export", close: "Close", toggle: "Toggle recents", more: "More Options", settings: "Open settings", drop: "Drop audio, video or a folder here", overlay: "Drop to add to the queue",
    files: "Files · 1 of 4", counter: "1 of 4 · about 5 min left", cancelFile: "Cancel this file", finished: "Batch finished · 3 files in 4 min" },
  { locale: "ar-SA", rtl: true, exportLabel: "تصدير", close: "إغلاق", toggle: "إظهار الأخيرة أو إخفاؤها", more: "خيارات إضافية", settings: "فتح الإعدادات", drop: "أفلت ملف صوت أو فيديو أو مجلدًا هنا", overlay: "أفلت للإضافة إلى قائمة الانتظار",
    files: "الملفات · 1 من 4", counter: "1 من 4 · نحو 5 دقيقة متبقية", cancelFile: "إلغاء هذا الملف", finished: "اكتملت الدفعة · 3 ملفات في 4 دقيقة" },
];

describe("session views", () => {
  for (const l of LOCALES) {
    test(`the idle home, a running batch and the drop overlay, ${l.locale}`, async () => {
      const { page, context, problems } = await openScene(l.locale);
      const width = page.viewportSize().width;
      await page.getByRole("button", { name: l.drop }).waitFor();
      const aside = page.locator("aside");
      const open = await aside.boundingBox();
      assert.equal(Math.round(open.width), 256);
      assert.equal(open.x > width / 2, l.rtl, "the sidebar sits at the start side");
      await page.screenshot({ path: path.join(artifacts, `session-idle-${l.locale}.png`) });
      await page.getByRole("button", { name: l.more }).click();
      const menu = await page.getByRole("group", { name: l.more }).boundingBox();
      assert.ok(menu.x >= 0 && menu.x + menu.width <= width, `the menu leaves the window: ${JSON.stringify(menu)}`);
      await page.screenshot({ path: path.join(artifacts, `session-idle-options-${l.locale}.png`) });
      await page.keyboard.press("Escape");
      assert.equal(await page.getByRole("group", { name: l.more }).count(), 0);

      // Collapsed by hand: no strip left, the content takes the whole width, no tooltip stays.
      const toggle = page.getByRole("button", { name: l.toggle });
      await toggle.hover();
      // The top bar's tooltips stay inside the window, the end button's too.
      await page.getByRole("button", { name: l.settings }).hover();
      await tooltipInside(page, width);
      await toggle.hover();
      await tooltipInside(page, width);
      await toggle.click();
      assert.equal(await aside.count(), 0);
      const main = await page.locator("#content").boundingBox();
      assert.deepEqual([Math.round(main.x), Math.round(main.width)], [0, width]);
      assert.equal(await page.getByRole("tooltip").count(), 0);
      await toggle.click();
      assert.equal(Math.round((await aside.boundingBox()).width), 256);

      // Four jobs: the sidebar makes room for the file list.
      await show(page, "batch");
      const files = page.getByRole("region", { name: l.files });
      await files.waitFor();
      assert.equal(await aside.count(), 0);
      assert.equal(await toggle.getAttribute("aria-pressed"), "false");
      assert.equal(await page.getByTestId("batch-counter").textContent(), l.counter);
      const bar = await page.getByTestId("batch-banner").getByRole("progressbar").locator("div").boundingBox();
      const track = await page.getByTestId("batch-banner").getByRole("progressbar").boundingBox();
      assert.ok(Math.abs(bar.width / track.width - 0.25) < 0.01, `bar at ${bar.width / track.width}`);
      assert.equal(bar.x > track.x + track.width / 2, l.rtl, "the bar grows from the start side");
      const list = await files.boundingBox();
      assert.equal(list.x > width / 2, l.rtl, "the file list sits at the start side");
      await page.screenshot({ path: path.join(artifacts, `session-batch-${l.locale}.png`) });

      // Enter on the running file's cross cancels it without selecting its row.
      await page.getByRole("button", { name: l.cancelFile }).focus();
      await page.keyboard.press("Enter");
      assert.deepEqual(await page.evaluate(() => window.nembrosaScene.calls.map((c) => c.name)), ["cancelCurrent"]);

      await show(page, "drop");
      const overlay = page.getByTestId("drop-overlay");
      await overlay.waitFor();
      assert.equal(await overlay.textContent(), l.overlay);
      const over = await overlay.boundingBox();
      const content = await page.locator("#content").boundingBox();
      assert.ok(over.width > content.width - 40 && over.height > content.height - 40, "the overlay covers the content area");
      await page.screenshot({ path: path.join(artifacts, `session-drop-${l.locale}.png`) });

      await show(page, "finished");
      await page.getByText(l.finished).waitFor();
      await page.getByTestId("batch-finished").getByRole("button").first().waitFor();
      await page.screenshot({ path: path.join(artifacts, `session-finished-${l.locale}.png`) });

      // A narrow window leaves the file list out.
      await page.setViewportSize({ width: 640, height: 700 });
      assert.equal(await page.locator("#file-list-heading").isVisible(), false);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});

describe("notices over the session screen", () => {
  for (const l of LOCALES) {
    test(`notices keep clear of the transcript toolbar and a closed one takes no click, ${l.locale}`, async () => {
      const { page, context, problems } = await openScene(l.locale);
      await show(page, "batch");
      const toolbar = page.locator("[data-transcript-toolbar]");
      await toolbar.waitFor();
      await page.evaluate(() => {
        const { toast } = window.nembrosaScene;
        for (const title of ["Transcript saved", "Copied to the clipboard", "Disk space is low"]) toast.info(title, { duration: Infinity });
      });
      const notices = page.locator("ol li");
      await notices.nth(2).waitFor();
      const bar = await toolbar.boundingBox();
      for (let i = 0; i < 3; i += 1) {
        const box = await notices.nth(i).boundingBox();
        const clear = box.y >= bar.y + bar.height || box.y + box.height <= bar.y;
        assert.ok(clear, `notice ${i} over the toolbar: ${JSON.stringify({ box, bar })}`);
      }
      await page.screenshot({ path: path.join(artifacts, `session-notices-${l.locale}.png`) });

      // Closing a notice, then at once a click where Export is: the menu opens.
      const exportButton = toolbar.getByRole("button", { name: l.exportLabel });
      const target = await exportButton.boundingBox();
      await notices.first().getByRole("button", { name: l.close }).click();
      await page.mouse.click(target.x + target.width / 2, target.y + target.height / 2);
      await page.getByRole("menu").waitFor({ timeout: 5000 });
      assert.equal(await notices.count(), 2);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});
