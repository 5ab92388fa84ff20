// The player bar in Debian's chromium: a long media path keeps its file name
// in view in every direction, the folder part losing its start.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { serveDist } from "./server.mjs";
import { artifacts, bundleMock, bundleScript, distDir, launchChromium, pageTestsDir } from "./support.mjs";

let server;
let browser;
let mockScript;
let playerScript;

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  const css = readdirSync(path.join(distDir, "assets")).find((n) => /^main-.*\.css$/.test(n));
  assert.ok(css, "the built interface has no stylesheet");
  const fixture = `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>player</title>` +
    `<link rel="stylesheet" href="/assets/${css}"></head><body></body></html>`;
  [mockScript, playerScript] = await Promise.all([
    bundleMock(),
    bundleScript(path.join(pageTestsDir, "fixtures/player.tsx"), "nembrosaPlayer", {
      define: { "process.env.NODE_ENV": '"production"' },
      esbuild: { jsx: "automatic" },
    }),
  ]);
  server = await serveDist(distDir, { "/player.html": fixture });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const NAME = "hearing-2026-11-04.wav";
const PATH = `/home/user/Recordings/Council of the harbour district/Public sessions/November/${NAME}`;

describe("player bar", () => {
  for (const locale of ["en-US", "ar-SA"]) {
    test(`a long media path shows the file name whole and loses the start of its folder, ${locale}`, async () => {
      const context = await browser.newContext({ locale, viewport: { width: 1000, height: 300 } });
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      await page.addInitScript({ content: mockScript });
      await page.route("**/player.js", (route) => route.fulfill({ contentType: "text/javascript", body: playerScript }));
      await page.goto(`${server.url}/player.html`);
      await page.addScriptTag({ url: "/player.js" });
      await page.evaluate(([n, p, l]) => window.nembrosaPlayer.mount(n, p, l), [NAME, PATH, locale]);
      const region = page.getByRole("region", { name: NAME });
      await region.waitFor();
      const button = region.getByRole("button", { name: PATH });
      await button.waitFor();

      // Where the first and the last characters of the path are drawn, against
      // the box that clips them.
      const seen = await button.evaluate((el, p) => {
        const texts = [];
        const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        while (walk.nextNode()) texts.push(walk.currentNode);
        const rectOf = (node, offset) => {
          const r = document.createRange();
          r.setStart(node, offset);
          r.setEnd(node, offset + 1);
          const b = r.getBoundingClientRect();
          return { left: b.left, right: b.right };
        };
        const clip = (node) => {
          let box = el.getBoundingClientRect();
          for (let at = node.parentElement; at && at !== el.parentElement; at = at.parentElement) {
            if (getComputedStyle(at).overflowX !== "visible") {
              const b = at.getBoundingClientRect();
              box = { left: Math.max(box.left, b.left), right: Math.min(box.right, b.right) };
            }
          }
          return { left: box.left, right: box.right };
        };
        const first = texts[0];
        const last = texts[texts.length - 1];
        const name = p.slice(p.lastIndexOf("/") + 1);
        const nameStart = last.data.length - name.length;
        return {
          text: texts.map((t) => t.data).join(""),
          firstChar: rectOf(first, 0),
          firstClip: clip(first),
          nameFirst: rectOf(last, nameStart),
          nameLast: rectOf(last, last.data.length - 1),
          nameClip: clip(last),
          ellipsis: texts.length > 1 && getComputedStyle(first.parentElement.parentElement).textOverflow,
        };
      }, PATH);
      assert.equal(seen.text, PATH);
      const inside = (c, clip) => c.left >= clip.left - 0.5 && c.right <= clip.right + 0.5;
      assert.ok(inside(seen.nameFirst, seen.nameClip) && inside(seen.nameLast, seen.nameClip), `the name is cut: ${JSON.stringify(seen)}`);
      assert.ok(!inside(seen.firstChar, seen.firstClip), `the path's start shows, so it was not long enough: ${JSON.stringify(seen)}`);
      assert.equal(seen.ellipsis, "ellipsis");
      await region.screenshot({ path: path.join(artifacts, `player-path-${locale}.png`) });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});
