// Files dragged from the desktop onto the program's windows: the shell turns
// the drag into its window's page events, and the web view itself never takes
// the drop (no navigation, no DOM drop).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { artifactsDir, missingTools, startHarness, until } from "./harness.mjs";
import { dragFiles, startDragSource } from "./drag.mjs";

let h;
let s;
let mainHandle;
let promptHandle;
let files;

// Long enough for a late or doubled event to have arrived.
const QUIET_MS = 500;

const x11 = (tool, args) => h.x11(tool, args);

async function geometry(label) {
  const r = await s.invoke("test_window_geometry", { label });
  assert.equal(r.ok, true, JSON.stringify(r.error));
  return r.value;
}

// In the current page: the window's drag events and the DOM's own drag events.
async function record() {
  await s.evaluate(async () => {
    window.__drag = [];
    window.__dom = [];
    window.__samePage = true;
    await window.__NEMBROSA__.window.getCurrent().onDragDropEvent((e) => window.__drag.push(e));
    for (const type of ["dragenter", "dragover", "drop"]) {
      document.addEventListener(type, (e) => window.__dom.push({ type, files: e.dataTransfer?.files?.length ?? 0 }), true);
    }
  });
}

async function seen(handle) {
  await s.cmd("POST", "/window", { handle });
  return s.execute(() => ({
    drag: window.__drag ?? null,
    dom: window.__dom ?? null,
    samePage: window.__samePage === true,
    url: location.href,
  }));
}

async function clear(handle) {
  await s.cmd("POST", "/window", { handle });
  await s.execute(() => {
    window.__drag.length = 0;
    window.__dom.length = 0;
  });
}

// Waits for `count` drag events on the page behind `handle`, then a quiet spell.
async function settled(handle, count) {
  await until(async () => (await seen(handle)).drag.length >= count, `${count} drag events`, { timeoutMs: 10_000 });
  await sleep(QUIET_MS);
  return seen(handle);
}

const centreOf = (g) => ({ x: g.x + Math.floor(g.width / 2), y: g.y + Math.floor(g.height / 2) });

describe("files dragged onto a window", () => {
  before(async () => {
    const missing = missingTools().concat(["xdotool", "import"].filter((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0));
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("drop", { screen: "1920x1080" });
    const dir = path.join(h.root, "media");
    const folder = path.join(dir, "Interviews");
    fs.mkdirSync(folder, { recursive: true });
    files = [folder, path.join(dir, "Café Ünter talk.mp3"), path.join(dir, "b.wav")];
    for (const f of files.slice(1)) fs.writeFileSync(f, "not audio");
    s = await h.newSession();
    await s.waitForPage();
    mainHandle = await s.cmd("GET", "/window");
    for (const handle of await s.windowHandles()) {
      await s.cmd("POST", "/window", { handle });
      if ((await s.execute(() => window.__NEMBROSA__?.window.label)) === "meeting-prompt") promptHandle = handle;
    }
    assert.ok(promptHandle, "the meeting prompt's page");
    await s.cmd("POST", "/window", { handle: promptHandle });
    await record();
    await s.cmd("POST", "/window", { handle: mainHandle });
    await record();
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("a folder and two files dropped: enter once, then the drop with the absolute paths in order", async () => {
    const source = await startDragSource(h, files);
    const main = await geometry("main");
    const at = centreOf(main);
    assert.ok(at.x > source.centre.x + 300, "the source sits beside the main window");
    await s.waitFor(() => document.body.innerText.trim().length > 0, { what: "the interface drawn" });
    // The first frame takes a moment with software rendering.
    await sleep(1500);
    x11("import", ["-window", "root", path.join(artifactsDir(), "drop.source-beside-main.png")]);
    assert.equal(await dragFiles(h, source, at), "end dropped");
    const r = await settled(mainHandle, 2);
    assert.deepEqual(r.drag, [
      { type: "enter", paths: files },
      { type: "drop", paths: files },
    ]);
    assert.deepEqual(r.dom.filter((e) => e.type === "drop"), [], "the page got no DOM drop");
    assert.equal(r.samePage, true, "the page did not navigate");
    assert.equal(r.url, "app://localhost/index.html");
    const prompt = await seen(promptHandle);
    assert.deepEqual(prompt.drag, [], "the other window heard nothing");
    source.stop();
  });

  test("a drag that goes back out: enter, then leave", async () => {
    await clear(mainHandle);
    const source = await startDragSource(h, files.slice(1));
    assert.equal(await dragFiles(h, source, centreOf(await geometry("main")), { drop: false }), "end failed");
    const r = await settled(mainHandle, 2);
    assert.deepEqual(r.drag, [{ type: "enter", paths: files.slice(1) }, { type: "leave" }]);
    assert.deepEqual(r.dom, []);
    assert.equal(r.samePage, true);
    source.stop();
  });

  test("nothing but remote items: refused, and the page hears nothing", async () => {
    await clear(mainHandle);
    const source = await startDragSource(h, ["https://example.test/a.mp3", "file://elsewhere.test/b.mp3"]);
    assert.equal(await dragFiles(h, source, centreOf(await geometry("main"))), "end failed");
    await sleep(QUIET_MS);
    const r = await seen(mainHandle);
    assert.deepEqual(r.drag, []);
    assert.deepEqual(r.dom.filter((e) => e.type === "drop"), []);
    assert.equal(r.samePage, true);
    source.stop();
  });

  test("a drop on another window goes to that window's page only", async () => {
    await clear(mainHandle);
    await clear(promptHandle);
    await s.evaluate(() => window.__NEMBROSA__.window.getCurrent().show());
    await until(async () => (await geometry("meeting-prompt"))?.visible, "the prompt window shown");
    const id = await until(() => {
      const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Nembrosa Daverizezi$"], { env: h.env(), encoding: "utf8" });
      return r.stdout.trim().split("\n").filter(Boolean).find((w) => {
        const g = x11("xdotool", ["getwindowgeometry", w]);
        return /Geometry: 304x152/.test(g);
      });
    }, "the prompt's X window");
    // Off the main window, which spans the middle of the screen.
    x11("xdotool", ["windowmove", "--sync", id, "1600", "60"]);
    const prompt = await until(async () => {
      const g = await geometry("meeting-prompt");
      return g.x === 1600 && g.y === 60 && g;
    }, "the prompt window moved");
    const source = await startDragSource(h, [files[2]]);
    assert.equal(await dragFiles(h, source, centreOf(prompt)), "end dropped");
    const r = await settled(promptHandle, 2);
    assert.deepEqual(r.drag, [{ type: "enter", paths: [files[2]] }, { type: "drop", paths: [files[2]] }]);
    assert.equal(r.samePage, true);
    const main = await seen(mainHandle);
    assert.deepEqual(main.drag, [], "main heard nothing of it");
    assert.deepEqual(main.dom, []);
    await s.cmd("POST", "/window", { handle: mainHandle });
    source.stop();
  });
});
