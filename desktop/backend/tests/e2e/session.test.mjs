// The session screen in the real program with the real server and a generated
// model: files dropped from a drag source are transcribed one after the other,
// the sidebar's "In progress" and the file list follow the queue, the finished
// projects are listed in the recents, survive a restart, reopen, are renamed
// and deleted from there; the player bar plays the job's media through the
// asset address and a row's "Play from here" seeks it. English and Arabic drawn.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import { appPath, artifactsDir, builtPrograms, missingTools, serverStandIn, skipUnlessBuilt, startHarness, until } from "./harness.mjs";
import { dragFiles, startDragSource } from "./drag.mjs";
import { decodePng, imageStats } from "./png.mjs";

const EXPORT_AR = "تصدير";
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

const { buildRoot, realServer, modelGen } = builtPrograms();
const skip = skipUnlessBuilt([realServer, modelGen]);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-session-"));
if (!skip) process.env.PATH = `${serverStandIn(work, { real: realServer, fake: realServer }).binDir}:${process.env.PATH}`;
after(() => fs.rmSync(work, { recursive: true, force: true }));

let h;
let s;
let projects;
const media = path.join(work, "media");
const weekly = path.join(media, "Weekly call.wav");
const budget = path.join(media, "Budget.wav");

function run(tool, args) {
  const r = spawnSync(tool, args, { env: h ? h.env() : process.env, encoding: "utf8", timeout: 60_000 });
  if (r.status !== 0) throw new Error(`${tool} ${args.join(" ")}: ${r.status} ${r.stderr}`);
  return r.stdout;
}
const visibleWindows = (name) =>
  spawnSync("xdotool", ["search", "--onlyvisible", "--name", name], { env: h.env(), encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);

async function startSession() {
  s = await h.newSession();
  await s.waitForPage();
}

// What the sidebar and the session's file list show at one moment.
const snapshot = () =>
  s.execute(() => {
    const progress = document.querySelector("aside section");
    return {
      progress: progress ? [...progress.querySelectorAll("button")].map((b) => b.firstChild.textContent) : [],
      files: [...document.querySelectorAll('section[aria-labelledby="file-list-heading"] li')].map((li) => [
        li.querySelector("span.truncate").textContent,
        li.dataset.status,
      ]),
      lines: [...document.querySelectorAll('section[aria-labelledby="file-list-heading"] li [data-testid="status-line"]')].map((l) => l.textContent),
      recents: [...document.querySelectorAll('aside [role="listitem"] [data-path]')].map((r) => r.querySelector("button span").textContent),
    };
  });

// Waits for the recents to list `names` (in any order); the last list seen on failure.
async function listed(names) {
  let last = null;
  await until(async () => {
    last = (await snapshot()).recents;
    return JSON.stringify([...last].sort()) === JSON.stringify(names);
  }, `${names.join(", ")} in the recents`, { timeoutMs: 15_000 }).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(last)}`));
}

const recentPath = (name) =>
  s.execute((n) => [...document.querySelectorAll("aside [data-path]")].find((r) => r.querySelector("button span").textContent === n)?.dataset.path ?? null, name);

async function menuItem(name, item) {
  const p = await recentPath(name);
  assert.ok(p, `${name} in the recents`);
  await s.execute((x) => document.querySelector(`[data-path="${CSS.escape(x)}"] button[aria-haspopup="menu"]`).click(), p);
  const value = await s.cmd("POST", "/element", { using: "xpath", value: `//*[@role="menu"]//button[normalize-space()="${item}"]` });
  await s.click(value[ELEMENT_KEY]);
  return p;
}

const rowTexts = () => s.execute(() => [...document.querySelectorAll("[data-row]")].map((r) => r.querySelector(".min-w-0")?.textContent ?? ""));

const player = () =>
  s.execute(() => {
    const el = document.querySelector("audio");
    return el && { src: el.currentSrc, paused: el.paused, time: el.currentTime, duration: el.duration, error: el.error?.message ?? el.error?.code ?? null };
  });
// The bar's length, known before its element reads the file.
const shownLength = () => s.execute(() => document.querySelector('div[role="region"] [data-clock=duration]')?.textContent ?? null);

async function drawn(file) {
  await s.evaluate(() => document.fonts.ready);
  await s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await sleep(300);
  const stats = imageStats(decodePng(await s.screenshot(file)));
  assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot: ${JSON.stringify(stats)}`);
  // The whole screen too, for the windows the page cannot see.
  run("import", ["-window", "root", path.join(artifactsDir(), file.replace(/\.png$/, ".screen.png"))]);
}

// Opens the export dialog from the toolbar: its button, or the entry of its menu
// when the session holds more than one file.
async function openExport(button, entry) {
  const menu = await s.execute((b) => {
    const el = [...document.querySelectorAll("button")].find((x) => x.getAttribute("role") !== "menuitem" && x.textContent.trim() === b);
    el.click();
    return el.getAttribute("aria-haspopup") === "menu";
  }, button);
  if (menu) await s.execute((e) => [...document.querySelectorAll('[role="menuitem"]')].find((x) => x.textContent === e).click(), entry);
  await s.waitFor(() => document.querySelector("[data-export-preview]") !== null, { what: "the export dialog" });
}

describe("the session screen in the program", { skip }, () => {
  before(async () => {
    const tools = missingTools().concat(missingTools(["espeak-ng", "ffmpeg", "openbox", "xdotool", "import"]));
    if (tools.length) throw new Error(`missing tools: ${tools.join(", ")} (run scripts/setup.sh)`);
    fs.mkdirSync(media, { recursive: true });
    const model = path.join(work, "model.bin");
    run(modelGen, ["whisper", model, "--seed", "1"]);
    const said = path.join(work, "said.wav");
    run("espeak-ng", ["-w", said, "Hello world. This is a short test of the transcription."]);
    // Long enough that the second file is still waiting while the first runs.
    run("ffmpeg", ["-loglevel", "error", "-y", "-stream_loop", "5", "-i", said, "-c", "copy", weekly]);
    fs.copyFileSync(said, budget);

    h = await startHarness("session", { screen: "1920x1080" });
    await startSession();
    // The main view picks the only model of the models folder at its start.
    const folder = await s.invoke("get_models_folder");
    assert.equal(folder.ok, true, JSON.stringify(folder.error));
    fs.mkdirSync(folder.value, { recursive: true });
    const chosen = path.join(folder.value, "ggml-test.bin");
    fs.copyFileSync(model, chosen);
    await s.delete();
    await startSession();
    await until(
      async () => (await s.evaluate(async () => (await window.__NEMBROSA__.store.load("app_config.json")).get("model.path"))) === chosen,
      "the model chosen",
    );
    // Greedy decoding keeps the random-weight model's jobs short.
    await s.evaluate(async () => {
      const config = await window.__NEMBROSA__.store.load("app_config.json");
      await config.set("transcription.modelOptions", { sampling_strategy: "greedy" });
      await config.save();
    });
    projects = path.join(h.dirs.home, "Documents", "Nembrosa Daverizezi");
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("two dropped files are transcribed in turn; In progress and the file list follow the queue", async () => {
    const source = await startDragSource(h, [weekly, budget]);
    const main = await s.invoke("test_window_geometry", { label: "main" });
    assert.equal(main.ok, true, JSON.stringify(main.error));
    const g = main.value;
    await s.waitFor(() => document.getElementById("drop-zone") !== null, { what: "the idle home" });
    await sleep(1000);
    assert.equal(await dragFiles(h, source, { x: g.x + Math.floor(g.width / 2), y: g.y + Math.floor(g.height / 2) }), "end dropped");
    source.stop();

    // A batch folds the sidebar away to make room; the user opens it again.
    await s.waitFor(() => document.querySelectorAll('section[aria-labelledby="file-list-heading"] li').length === 2, { what: "the two files listed" });
    await s.waitFor(() => document.querySelector("aside") === null, { what: "the sidebar folded for the batch" });
    await s.click(await s.find('nav button[aria-label="Toggle recents"]'));
    await s.waitFor(() => document.querySelector("aside") !== null, { what: "the sidebar back" });

    const seen = [];
    await until(
      async () => {
        const now = await snapshot();
        if (JSON.stringify(seen.at(-1)) !== JSON.stringify(now)) seen.push(now);
        if (now.files.length === 2 && now.files.every(([, status]) => status === "error")) return true;
        return now.recents.length === 2 && now.files.every(([, status]) => status === "done");
      },
      "both files transcribed and listed",
      { timeoutMs: 120_000, intervalMs: 100 },
    ).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(seen.slice(-4))}`));

    assert.ok(!seen.at(-1).files.every(([, status]) => status === "error"), `both failed: ${JSON.stringify(seen.at(-1))}`);
    // Every moment: what waits or runs is in both lists, nothing finished is "In progress".
    for (const now of seen) {
      const open = now.files.filter(([, status]) => status === "queued" || status === "running").map(([n]) => n);
      for (const name of open) assert.ok(now.progress.includes(name), `${name} missing from In progress: ${JSON.stringify(now)}`);
      for (const name of now.progress) assert.ok(now.files.some(([n]) => n === name), `${name} not in the file list: ${JSON.stringify(now)}`);
    }
    assert.ok(
      seen.some((n) => JSON.stringify(n.files) === JSON.stringify([["File-Weekly call", "running"], ["File-Budget", "queued"]]) && n.progress.join() === "File-Weekly call,File-Budget"),
      `never saw the first running and the second waiting: ${JSON.stringify(seen)}`,
    );
    const last = seen.at(-1);
    assert.deepEqual(last.progress, []);
    assert.deepEqual(last.files, [["File-Weekly call", "done"], ["File-Budget", "done"]]);
    assert.deepEqual([...last.recents].sort(), ["File-Budget", "File-Weekly call"]);

    const folders = fs.readdirSync(projects).sort();
    assert.equal(folders.length, 2, folders.join());
    for (const [folder, name] of [[folders[0], "File-Budget"], [folders[1], "File-Weekly call"]]) {
      assert.match(folder, new RegExp(`^${name}-\\d{8}-\\d{6}$`));
      const record = JSON.parse(fs.readFileSync(path.join(projects, folder, "transcript.json"), "utf8"));
      assert.equal(record.name, name);
      assert.ok(record.segments.length > 0, folder);
    }
  });

  test("the player bar plays the job's media through the asset address; Play from here seeks it", async () => {
    await s.execute(() =>
      [...document.querySelectorAll('section[aria-labelledby="file-list-heading"] li button')].find((b) => b.textContent.startsWith("File-Weekly call")).click(),
    );
    await until(async () => /^\d+:\d\d$/.test((await shownLength()) ?? ""), "the media's length", { timeoutMs: 15_000 }).catch(async (e) =>
      assert.fail(`${e.message}: ${await shownLength()} ${JSON.stringify(await player())}`),
    );
    assert.equal((await player()).src, "", "nothing read before it is played");

    await s.click(await s.find('div[role="region"][aria-label="File-Weekly call"] button[aria-label="Play"]'));
    await until(async () => Number.isFinite((await player())?.duration), "the media's metadata", { timeoutMs: 15_000 }).catch(async (e) =>
      assert.fail(`${e.message}: ${JSON.stringify(await player())}`),
    );
    const loaded = await player();
    // The project keeps its own copy of the media, and plays that.
    const played = decodeURIComponent(loaded.src.replace(/^asset:\/\/localhost\//, ""));
    assert.match(loaded.src, /^asset:\/\/localhost\//);
    assert.equal(path.dirname(path.dirname(played)), projects);
    assert.match(path.basename(path.dirname(played)), /^File-Weekly call-\d{8}-\d{6}$/);
    assert.equal(path.basename(played), "audio.wav");
    await until(async () => {
      const m = await player();
      return !m.paused && m.time > 0.5;
    }, "playback to advance", { timeoutMs: 10_000 }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await player())}`));

    // The last row starts well past where playback is now.
    const rows = await s.execute(() => [...document.querySelectorAll("[data-row]")].length);
    assert.ok(rows > 1, `rows: ${rows}`);
    const before = (await player()).time;
    const target = await s.execute(() => {
      const buttons = [...document.querySelectorAll('[data-row] button[aria-label="Play from here"]')];
      const b = buttons.at(-1);
      b.scrollIntoView();
      const [m, sec] = b.textContent.split(":").map(Number);
      b.click();
      return m * 60 + sec;
    });
    assert.ok(target > before + 2, `target ${target}, playing at ${before}`);
    await until(async () => {
      const m = await player();
      return !m.paused && m.time >= target - 0.5 && m.time < target + 3;
    }, `the seek to ${target} s`, { timeoutMs: 10_000 }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await player())}`));
    await drawn("session-player.png");
  });

  test("the export dialog opens over the session with the transcript's preview", async () => {
    await openExport("Export", "Export this transcript…");
    await drawn("session-export.png");
    await s.execute(() => document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await s.waitFor(() => document.querySelector("[data-export-preview]") === null, { what: "the export dialog to close" });
  });

  test("after a restart the projects are listed, reopen, are renamed and deleted from the sidebar", async () => {
    const rowsBefore = await rowTexts();
    await s.delete();
    await startSession();
    await listed(["File-Budget", "File-Weekly call"]);
    // No queue after the restart: the idle home, until a recent is opened.
    assert.equal(await s.execute(() => document.getElementById("drop-zone") !== null), true);
    const weeklyRecord = await recentPath("File-Weekly call");
    await s.execute((p) => document.querySelector(`[data-path="${CSS.escape(p)}"] button`).click(), weeklyRecord);
    await until(async () => (await rowTexts()).length === rowsBefore.length && (await rowTexts()).length > 0 ? true : null, "the reopened transcript");
    assert.deepEqual(await rowTexts(), rowsBefore);
    await until(async () => /^\d+:\d\d$/.test((await shownLength()) ?? ""), "the reopened media's length", { timeoutMs: 15_000 });

    // The shell's question and typed keys need a window manager.
    h.children.push(spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" }));
    await sleep(500);
    await menuItem("File-Budget", "Rename");
    await s.waitFor(() => document.activeElement?.getAttribute("aria-label") === "Transcript name", { what: "the name field's focus" });
    const win = await until(() => visibleWindows("Nembrosa Daverizezi")[0], "the main window");
    run("xdotool", ["windowactivate", "--sync", win]);
    run("xdotool", ["key", "ctrl+a"]);
    run("xdotool", ["type", "--delay", "20", "Budget 2027"]);
    run("xdotool", ["key", "Return"]);
    await until(() => fs.readdirSync(projects).some((f) => f.startsWith("Budget 2027-")), "the renamed folder");
    await listed(["Budget 2027", "File-Weekly call"]);
    const renamed = fs.readdirSync(projects).find((f) => f.startsWith("Budget 2027-"));
    assert.equal(JSON.parse(fs.readFileSync(path.join(projects, renamed, "transcript.json"), "utf8")).name, "Budget 2027");

    await menuItem("Budget 2027", "Delete");
    const question = await until(() => visibleWindows("Delete transcript")[0], "the delete question");
    run("xdotool", ["windowactivate", "--sync", question]);
    run("xdotool", ["key", "Return"]);
    await until(() => !fs.existsSync(path.join(projects, renamed)), "the deleted project's folder to go");
    await listed(["File-Weekly call"]);
    assert.deepEqual(fs.readdirSync(projects).map((f) => f.replace(/-\d{8}-\d{6}$/, "")), ["File-Weekly call"]);
  });

  test("drawn in Arabic: the session with the player, the export dialog and the sidebar", async () => {
    await s.click(await s.find('nav button[aria-label="Language"]'));
    const value = await s.cmd("POST", "/element", { using: "xpath", value: '//*[@role="dialog"]//button[normalize-space()="العربية"]' });
    await s.click(value[ELEMENT_KEY]);
    await s.waitFor(() => document.documentElement.dir === "rtl", { what: "right to left" });
    await s.execute(() => document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await s.waitFor(() => document.querySelector('[role="dialog"]') === null, { what: "the language dialog to close" });
    const texts = await s.execute(() => ({
      recents: document.querySelector("aside h3")?.textContent ?? null,
      play: document.querySelector('div[role="region"] button[aria-label]:not([data-media-path])')?.getAttribute("aria-label") ?? null,
      sidebarRight: document.querySelector("aside").getBoundingClientRect().right === window.innerWidth,
    }));
    assert.deepEqual(texts, { recents: "الأخيرة", play: "تشغيل", sidebarRight: true });
    await drawn("session-player-ar.png");
    await openExport(EXPORT_AR, "تصدير هذا النص…");
    await drawn("session-export-ar.png");
  });
});
