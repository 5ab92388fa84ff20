// The main window: what it loads, what the page API looks like, what it shows.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { appUnderTest, until } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";

const app = appUnderTest("page", { before, after });

describe("main window", () => {
  // The interface draws its home once its settings are open.
  before(async () => {
    await app.s.waitFor(() => document.getElementById("drop-zone") !== null, { what: "the home view" });
  });

  test("loads the embedded page from the app scheme", async () => {
    assert.equal(await app.s.url(), "app://localhost/index.html");
    const page = await app.s.execute(() => ({
      title: document.title,
      scripts: Array.from(document.scripts, (s) => s.src),
      styles: Array.from(document.styleSheets, (s) => s.href),
    }));
    assert.equal(page.title, "Nembrosa Daverizezi");
    // The script and stylesheet come from the same scheme, so the page really ran from memory.
    assert.ok(page.scripts.length >= 1, "no script element");
    for (const src of page.scripts) assert.ok(src.startsWith("app://localhost/assets/"), src);
    assert.ok(page.styles.some((href) => href?.startsWith("app://localhost/assets/")), page.styles);
  });

  test("page API carries the window label and file addresses", async () => {
    const api = await app.s.execute(() => {
      const n = window.__NEMBROSA__;
      return {
        label: n.window?.label,
        metaLabel: n.metadata?.currentWindow?.label,
        kinds: [typeof n.invoke, typeof n.event?.listen, typeof n.event?.emit, typeof n.event?.emitTo],
        files: ["/tmp/a b/ü#1?.wav", "/home/user/Music/song.mp3"].map((p) => n.convertFileSrc(p)),
      };
    });
    assert.equal(api.label, "main");
    assert.equal(api.metaLabel, "main");
    assert.deepEqual(api.kinds, ["function", "function", "function", "function"]);
    assert.deepEqual(api.files, [
      "asset://localhost/%2Ftmp%2Fa%20b%2F%C3%BC%231%3F.wav",
      "asset://localhost/%2Fhome%2Fuser%2FMusic%2Fsong.mp3",
    ]);
  });

  test("shows the idle home, and the page's commands reach the program", async () => {
    assert.match(await app.s.text(await app.s.find("#drop-zone")), /^Drop audio, video or a folder here/);
    assert.equal(await app.s.evaluate(() => window.__NEMBROSA__.invoke("plugin:app|version")), "1.2.1");
  });

  test("takes real input events", async () => {
    await app.s.execute(() => {
      window.__e2eClicks = 0;
      // Caught before the page's own handler, which would open the file picker.
      const count = (e) => {
        window.__e2eClicks++;
        e.stopPropagation();
      };
      window.addEventListener("click", count, { capture: true, once: true });
    });
    await app.s.click(await app.s.find("#drop-zone"));
    assert.equal(await app.s.execute(() => window.__e2eClicks), 1);
  });

  test("screenshot shows the painted page", async () => {
    // Two frames after the last change, so the shot is of what the user sees.
    await app.s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const stats = imageStats(decodePng(await app.s.screenshot("main-window.png")));
    assert.ok(stats.width >= 200 && stats.height >= 150, `tiny screenshot ${stats.width}x${stats.height}`);
    assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot: ${JSON.stringify(stats)}`);
    // Mostly the page's own background (#f4f1ea), not an error page or a white view.
    assert.deepEqual(stats.dominant, [0xf4, 0xf1, 0xea]);
    assert.ok(stats.dominantShare > 0.5, `background covers only ${stats.dominantShare}`);
  });

  // Last: it ends the program.
  test("deleting the session closes the program", async () => {
    await app.s.delete();
    await until(() => app.h.programProcesses().length === 0, "the program to exit").catch(() => {});
    assert.deepEqual(app.h.programProcesses(), [], "the program is still running after its session was deleted");
  });
});
