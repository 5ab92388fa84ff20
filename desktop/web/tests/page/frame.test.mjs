// The frame's notices, error modal and update dialog in Debian's chromium, in
// English and in Arabic (mirrored), behind the release page policy.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { serveDist } from "./server.mjs";
import { artifacts, bundleMock, bundleScript, distDir, launchChromium, pageTestsDir } from "./support.mjs";

let server;
let browser;
let mockScript;
let noticesScript;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  const css = readdirSync(path.join(distDir, "assets")).find((n) => /^main-.*\.css$/.test(n));
  assert.ok(css, "the built interface has no stylesheet");
  const fixture = `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>notices</title>` +
    `<link rel="stylesheet" href="/assets/${css}"></head><body><div id="root"></div></body></html>`;
  [server, mockScript, noticesScript] = await Promise.all([
    serveDist(distDir, { "/notices.html": fixture }),
    bundleMock(),
    bundleScript(path.join(pageTestsDir, "fixtures/notices.tsx"), "nembrosaNotices", {
      define: { "process.env.NODE_ENV": '"production"', __NEMBROSA_SUPPORT_EMAIL__: '"support@nembrosa.example"' },
      esbuild: { jsx: "automatic" },
    }),
  ]);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage({ url, init, locale = "en-US", width = 1024 }) {
  const context = await browser.newContext({ locale, viewport: { width, height: 640 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  for (const script of init) await page.addInitScript(script);
  await page.goto(`${server.url}${url}`);
  return { page, context, problems };
}

function mainWindow(options) {
  return openPage({
    url: "/",
    init: [{ content: `window.__NEMBROSA_MOCK_OPTIONS__ = ${JSON.stringify(options)};` }, { content: mockScript }],
  });
}

const UPDATE = { version: "1.3.0", date: "2026-12-01", body: "Faster", contentLength: 400, chunks: [100, 100] };
const LOCALES = [
  { locale: "en-US", dir: "ltr", update: "Update Nembrosa Daverizezi", restart: "Restart to update", error: "Error",
    updating: "Updating...", body: "Updating Nembrosa Daverizezi to version 1.3.0", close: "Close", report: "Report Issue" },
  { locale: "ar-SA", dir: "rtl", update: "تحديث Nembrosa Daverizezi", restart: "أعد التشغيل للتحديث", error: "خطأ",
    updating: "جارٍ التحديث...", body: "جارٍ تحديث Nembrosa Daverizezi إلى الإصدار 1.3.0", close: "إغلاق", report: "الإبلاغ عن مشكلة" },
];

describe("frame pages", () => {
  for (const l of LOCALES) {
    test(`the error modal after a failed update, ${l.locale}`, async () => {
      const { page, context, problems } = await mainWindow({
        stores: { "app_config.json": { "general.displayLanguage": l.locale } },
        update: { ...UPDATE, downloadError: "the update carries no signature; it is not installed" },
        dialogAnswers: [true],
      });
      await page.getByRole("button", { name: l.update }).click();
      const modal = page.getByRole("dialog", { name: l.error });
      await modal.waitFor();
      assert.equal(await page.getByTestId("error-log").textContent(), "the update carries no signature; it is not installed");
      assert.equal(await page.evaluate(() => document.documentElement.dir), l.dir);
      // The log stays left to right; the header mirrors: its close button sits at the end side.
      assert.equal(await page.getByTestId("error-log").getAttribute("dir"), "ltr");
      const title = await modal.getByRole("heading", { name: l.error }).boundingBox();
      const close = await modal.getByRole("button", { name: l.close }).first().boundingBox();
      assert.equal(close.x > title.x, l.dir === "ltr", "the close button is at the end side");
      assert.equal(await modal.getByRole("button", { name: l.report }).count(), 1);
      assert.equal(await page.evaluate(() => document.body.classList.contains("modal-open")), true);
      await page.screenshot({ path: path.join(artifacts, `frame-error-modal-${l.locale}.png`) });
      assert.deepEqual(problems, []);
      await context.close();
    });

    test(`the update dialog while installing, ${l.locale}`, async () => {
      const { page, context, problems } = await mainWindow({
        stores: { "app_config.json": { "general.displayLanguage": l.locale } },
        update: { ...UPDATE, installHangs: true },
        dialogAnswers: [true],
      });
      await page.getByRole("button", { name: l.restart }).click();
      const dialog = page.getByRole("dialog", { name: l.updating });
      await dialog.waitFor();
      assert.match(await dialog.textContent(), new RegExp(l.body.replace(/\./g, "\\.")));
      assert.equal(await dialog.getByRole("button").count(), 0, "nothing closes it");
      await page.keyboard.press("Escape");
      await page.mouse.click(5, 5);
      assert.equal(await dialog.isVisible(), true);
      await page.screenshot({ path: path.join(artifacts, `frame-update-dialog-${l.locale}.png`) });
      assert.deepEqual(problems, []);
      await context.close();
    });

    test(`notices of every kind at the bottom end corner, above the player bar, ${l.locale}`, async () => {
      const { page, context, problems } = await openPage({ url: `/notices.html?locale=${l.locale}`, init: [{ content: noticesScript }] });
      const list = page.locator("ol li");
      await list.nth(3).waitFor();
      assert.equal(await page.getByRole("alert").count(), 1);
      assert.equal(await page.getByRole("status").count(), 3);
      const box = await list.first().boundingBox();
      const width = page.viewportSize().width;
      if (l.dir === "ltr") assert.ok(box.x + box.width > width - 40, `not at the right: ${JSON.stringify(box)}`);
      else assert.ok(box.x < 40, `not at the left: ${JSON.stringify(box)}`);
      const bottom = await list.last().boundingBox();
      const height = page.viewportSize().height;
      assert.ok(bottom.y + bottom.height <= height - 64 && bottom.y + bottom.height > height - 120, `not just above the player bar: ${JSON.stringify(bottom)}`);
      await page.screenshot({ path: path.join(artifacts, `frame-notices-${l.locale}.png`) });
      // A narrow window has them at the bottom centre.
      await page.setViewportSize({ width: 480, height: 640 });
      const narrow = await list.last().boundingBox();
      assert.ok(Math.abs(narrow.x + narrow.width / 2 - 240) < 4 && narrow.y + narrow.height > 560, JSON.stringify(narrow));
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});
