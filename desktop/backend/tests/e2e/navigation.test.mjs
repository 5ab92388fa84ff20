// The navigation guard of the program's windows.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { appUnderTest, until } from "./harness.mjs";

const app = appUnderTest("navigation", { before, after });

const blockedLines = (what) =>
  app.h.logLines().filter((l) => l.fields?.message === `blocked navigation to ${what}` && l.level === "WARN");

function waitForBlocked(what) {
  return until(() => {
    const lines = blockedLines(what);
    return lines.length ? lines : null;
  }, `a WARN line for ${what}`);
}

describe("navigation guard", () => {
  test("the main window refuses other sites and keeps its page", async () => {
    const page = await app.s.url();
    assert.match(page, /^app:\/\/localhost\//);
    for (const [target, logged] of [
      ["https://example.com/login", "https://example.com"],
      ["https://localhost/index.html", "https://localhost"],
    ]) {
      await app.s.execute((url) => {
        window.__e2eMarker = "still here";
        location.href = url;
      }, target);
      const lines = await waitForBlocked(logged);
      assert.equal(lines[0].target, "nembrosa_daverizezi::setup");
      assert.equal(await app.s.url(), page);
      // The same document, not a reload of it.
      assert.equal(await app.s.execute(() => window.__e2eMarker), "still here");
    }
  });

  test("a blank frame loads, a srcdoc frame is refused", async () => {
    const r = await app.s.evaluate(async () => {
      const load = (attrs) =>
        new Promise((resolve) => {
          const f = document.createElement("iframe");
          Object.assign(f, attrs);
          f.onload = () => resolve(true);
          setTimeout(() => resolve(false), 2000);
          document.body.appendChild(f);
        });
      return { blank: await load({ src: "about:blank" }) };
    });
    assert.equal(r.blank, true);
    assert.deepEqual(blockedLines("about://"), []);
    await app.s.execute(() => {
      const f = document.createElement("iframe");
      f.srcdoc = "<p>inside</p>";
      document.body.appendChild(f);
    });
    await waitForBlocked("about://");
  });
});
