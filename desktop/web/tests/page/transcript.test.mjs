// The transcript pane in Debian's chromium, behind the release page policy: real
// layout for the list's virtualization, caret placement, gestures and mirroring.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { serveDist } from "./server.mjs";
import { artifacts, bundleScript, distDir, launchChromium, pageTestsDir } from "./support.mjs";

let server;
let browser;
let script;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  const css = readdirSync(path.join(distDir, "assets")).find((n) => /^main-.*\.css$/.test(n));
  assert.ok(css, "the built interface has no stylesheet");
  const fixture = `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>transcript</title>` +
    `<link rel="stylesheet" href="/assets/${css}"></head><body><div id="root"></div>` +
    `<script src="/transcript.js"></script></body></html>`;
  script = await bundleScript(path.join(pageTestsDir, "fixtures/transcript.tsx"), "nembrosaTranscript", {
    define: { "process.env.NODE_ENV": '"production"', __NEMBROSA_SUPPORT_EMAIL__: '"support@nembrosa.example"' },
    esbuild: { jsx: "automatic" },
  });
  server = await serveDist(distDir, { "/transcript.html": fixture });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function openPane(query) {
  const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  await page.route("**/transcript.js", (route) => route.fulfill({ contentType: "text/javascript", body: script }));
  await page.goto(`${server.url}/transcript.html?${query}`);
  await page.locator("[data-row]").first().waitFor();
  return { page, context, problems };
}

const playerTime = (page, seconds, playing = true) =>
  page.evaluate(([s, p]) => window.dispatchEvent(new CustomEvent("nembrosa:player-time", { detail: { seconds: s, playing: p } })), [seconds, playing]);

describe("transcript pane", () => {
  for (const l of [
    { locale: "en-US", dir: "ltr", speaker: "Maya", search: "review", play: "Play from here" },
    { locale: "ar-SA", dir: "rtl", speaker: "سلمى", search: "التوثيق", play: "التشغيل من هنا" },
  ]) {
    test(`a transcript with speakers, searched and played along, ${l.locale}`, async () => {
      const { page, context, problems } = await openPane(`locale=${l.locale}`);
      assert.equal(await page.locator("[data-row]").count(), 5);
      assert.equal(await page.locator("[data-transcript-scroller]").getAttribute("dir"), l.dir);
      // The row mirrors: its play button is at the start side of its text.
      const row = page.locator("[data-row]").first();
      const button = await row.getByRole("button", { name: l.play }).boundingBox();
      const text = await row.locator("[data-sentence]").boundingBox();
      assert.equal(button.x < text.x, l.dir === "ltr", "the play button is at the start side");
      assert.equal(await row.locator("[data-speaker-chip]").textContent(), l.speaker);
      await playerTime(page, 5);
      assert.equal(await page.locator("[data-row][data-active]").getAttribute("data-row"), "1");
      await page.screenshot({ path: path.join(artifacts, `transcript-${l.locale}.png`) });

      await row.locator("[data-speaker-chip]").click();
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      assert.equal(await dialog.getByRole("radio").count(), 3);
      await page.screenshot({ path: path.join(artifacts, `transcript-speaker-${l.locale}.png`) });
      await page.keyboard.press("Escape");
      await page.locator("[data-transcript-toolbar] button").last().click();
      await dialog.waitFor();
      await page.screenshot({ path: path.join(artifacts, `transcript-options-${l.locale}.png`) });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      await page.locator("[data-transcript-toolbar] button").nth(1).click();
      await page.getByRole("searchbox").fill(l.search);
      assert.equal(await page.locator("[data-row]").count(), 1);
      assert.equal(await page.locator("mark").count(), 1);
      await page.screenshot({ path: path.join(artifacts, `transcript-search-${l.locale}.png`) });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  test("a click puts the caret at the clicked character; Enter moves on and the edit reaches the queue", async () => {
    const { page, context, problems } = await openPane("locale=en-US");
    const first = page.locator('[data-sentence="0"]');
    const box = await first.boundingBox();
    // "Welcome back": a click on the left half of the "b" lands before it, at offset 8.
    const width = await first.evaluate((el) => {
      const r = document.createRange();
      r.setStart(el.firstChild, 8);
      r.setEnd(el.firstChild, 9);
      const b = r.getBoundingClientRect();
      return { x: b.x, w: b.width };
    });
    await page.mouse.click(width.x + width.w * 0.25, box.y + box.height / 2);
    const editor = page.getByRole("textbox", { name: "Edit line" });
    await editor.waitFor();
    assert.deepEqual(await editor.evaluate((el) => [el.selectionStart, el.selectionEnd]), [8, 8]);
    await page.keyboard.type("and welcome ");
    await page.keyboard.press("Enter");
    assert.equal(await editor.inputValue(), "Let's start with the release schedule for next month.");
    assert.deepEqual(await editor.evaluate((el) => [el.selectionStart, el.selectionEnd]), [0, 0]);
    await page.keyboard.press("Escape");
    assert.equal(await editor.count(), 0);
    const calls = await page.evaluate(() => window.__transcript.control.calls.map((c) => [c[0], c[2]?.[0]?.text]));
    assert.deepEqual(calls, [["setSegments", "Welcome and welcome back to the weekly planning meeting."]]);

    // The title too: "Plan|ning meeting".
    const title = page.getByTitle("Transcript name");
    const at = await title.evaluate((el) => {
      const r = document.createRange();
      r.setStart(el.firstChild, 4);
      r.setEnd(el.firstChild, 5);
      const b = r.getBoundingClientRect();
      return { x: b.x + b.width * 0.25, y: b.y + b.height / 2 };
    });
    await page.mouse.click(at.x, at.y);
    const name = page.getByRole("textbox", { name: "Transcript name" });
    assert.deepEqual(await name.evaluate((el) => [el.selectionStart, el.selectionEnd]), [4, 4]);
    await page.keyboard.type("X");
    await page.keyboard.press("Enter");
    assert.equal(await title.textContent(), "PlanXning meeting");
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("10,000 segments keep a bounded number of rows rendered, scroll to the end, and a wheel offers Jump to playing for 3 s", async () => {
    const { page, context, problems } = await openPane("locale=en-US&count=10000");
    const rendered = () => page.locator("[data-row]").count();
    const atStart = await rendered();
    assert.ok(atStart > 5 && atStart < 40, `rows rendered at the start: ${atStart}`);
    const scroller = page.locator("[data-transcript-scroller]");
    // Measured rows change the total height; scroll until the end stays the end.
    for (let i = 0; i < 20; i++) {
      const done = await scroller.evaluate((el) => {
        el.scrollTop = el.scrollHeight;
        return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(el.scrollTop + el.clientHeight >= el.scrollHeight - 1))));
      });
      if (done && (await page.locator('[data-row="9999"]').count()) === 1) break;
    }
    await page.locator('[data-row="9999"]').waitFor();
    const last = await page.locator('[data-row="9999"]').boundingBox();
    const view = await scroller.boundingBox();
    assert.ok(last.y + last.height <= view.y + view.height + 1 && last.y >= view.y, "the last row is in view");
    const atEnd = await rendered();
    assert.ok(atEnd < 40, `rows rendered at the end: ${atEnd}`);

    // Following the player brings the playing row back to the centre.
    await playerTime(page, 100);
    const active = page.locator('[data-row="25"][data-active]');
    await active.waitFor();
    const centre = await active.boundingBox();
    assert.ok(Math.abs(centre.y + centre.height / 2 - (view.y + view.height / 2)) < 40, JSON.stringify(centre));

    await page.mouse.move(view.x + view.width / 2, view.y + view.height / 2);
    await page.mouse.wheel(0, 400);
    const jump = page.getByRole("button", { name: "Jump to playing" });
    await jump.waitFor();
    await playerTime(page, 200);
    const stillThere = await page.locator('[data-row="50"][data-active]').boundingBox();
    assert.ok(stillThere === null || stillThere.y < view.y || stillThere.y > view.y + view.height / 2 + 40, "a wheel gesture stops following");
    const shownAt = Date.now();
    await jump.waitFor({ state: "detached", timeout: 5000 });
    const shownFor = Date.now() - shownAt;
    assert.ok(shownFor > 2000 && shownFor < 4000, `shown for ${shownFor} ms`);

    await page.mouse.wheel(0, 400);
    await jump.click();
    const back = await page.locator('[data-row="50"][data-active]').boundingBox();
    assert.ok(Math.abs(back.y + back.height / 2 - (view.y + view.height / 2)) < 40, JSON.stringify(back));
    assert.deepEqual(problems, []);
    await context.close();
  });
});
