// The recents sidebar in the real program: projects laid out on disk in the
// store's format are listed, renamed from the sidebar, still there after a
// restart, and deleted after the shell's question; English and Arabic drawn.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import { missingTools, startHarness, until } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";

const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";
const SEGMENTS = [{ start: 0, stop: 180, text: "Welcome to the weekly call.", speaker: 0 }];

let h;
let s;
let projects;

const record = (name, extra = {}) =>
  JSON.stringify({ version: 1, name, sourcePath: "/nowhere/x.mp3", createdAt: "2025-01-31T08:05:00.000Z", modelPath: null, segments: SEGMENTS, ...extra }, null, "\t");

function layOut() {
  projects = path.join(h.dirs.home, "Documents", "Nembrosa Daverizezi");
  const team = path.join(projects, "Team call-20250131-090500");
  fs.mkdirSync(team, { recursive: true });
  fs.writeFileSync(path.join(team, "transcript.json"), record("Team call", { audioFile: "audio.mp3" }));
  fs.writeFileSync(path.join(team, "audio.mp3"), Buffer.from([0x49, 0x44, 0x33, 0x04, 0x00]));
  // The older flat layout, and a folder without a stamp (no time, listed last).
  fs.writeFileSync(path.join(projects, "Old notes-20240105-120000.transcript.json"), record("Old notes"));
  fs.mkdirSync(path.join(projects, "Loose"));
  fs.writeFileSync(path.join(projects, "Loose", "transcript.json"), record("Loose"));
  // Neither of these is a project.
  fs.writeFileSync(path.join(projects, "stray.txt"), "x");
  fs.mkdirSync(path.join(projects, "Empty-20250101-000000"));
}

const x11 = (tool, args) => h.x11(tool, args);
const visibleWindows = (name) =>
  spawnSync("xdotool", ["search", "--onlyvisible", "--name", name], { env: h.env(), encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);

async function startSession() {
  s = await h.newSession();
  await s.waitForPage();
}

// The names the sidebar lists, top to bottom, once it lists `count` of them.
// The sidebar's names once it shows `count` rows; with `expected`, once it shows
// those (it reloads a moment after a change on disk). Times out with what it saw.
async function listed(count, expected = null) {
  let seen = null;
  return until(
    async () => {
      seen = await s.execute((n) => {
        const rows = [...document.querySelectorAll('aside [role="listitem"] [data-path]')];
        return rows.length === n ? rows.map((r) => r.querySelector("button span").textContent) : null;
      }, count);
      if (expected === null || seen === null) return seen;
      return JSON.stringify(seen) === JSON.stringify(expected) ? seen : null;
    },
    `${count} rows in the sidebar${expected ? `: ${expected.join(", ")} (last seen ${JSON.stringify(seen)})` : ""}`,
  );
}

async function menuItem(recordPath, item) {
  await s.execute((p) => document.querySelector(`[data-path="${CSS.escape(p)}"] button[aria-haspopup="menu"]`).click(), recordPath);
  const value = await s.cmd("POST", "/element", { using: "xpath", value: `//*[@role="menu"]//button[normalize-space()="${item}"]` });
  await s.click(value[ELEMENT_KEY]);
}

async function drawn(file) {
  await s.evaluate(() => document.fonts.ready);
  await s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const stats = imageStats(decodePng(await s.screenshot(file)));
  assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot: ${JSON.stringify(stats)}`);
}

describe("the recents sidebar in the program", () => {
  before(async () => {
    const missing = missingTools().concat(["openbox", "xdotool"].filter((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0));
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("recents");
    // The shell's question is a window of its own: answering it needs a window manager.
    const wm = spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" });
    h.children.push(wm);
    await sleep(300);
    layOut();
    await startSession();
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("lists the projects on disk, newest first, the unstamped one last", async () => {
    assert.deepEqual(await listed(3, ["Team call", "Old notes", "Loose"]), ["Team call", "Old notes", "Loose"]);
    const times = await s.execute(() => [...document.querySelectorAll('aside [data-path]')].map((r) => r.querySelectorAll("button span").length));
    assert.deepEqual(times, [2, 2, 1]);
    await drawn("recents-sidebar.png");
  });

  test("a rename from the sidebar moves the folder and survives a restart", async () => {
    const team = path.join(projects, "Team call-20250131-090500", "transcript.json");
    await menuItem(team, "Rename");
    // Typed as a user would, into the focused field of the activated window.
    await s.waitFor(() => document.activeElement?.getAttribute("aria-label") === "Transcript name", { what: "the name field's focus" });
    const main = await until(() => visibleWindows("Nembrosa Daverizezi")[0], "the main window");
    x11("xdotool", ["windowactivate", "--sync", main]);
    x11("xdotool", ["key", "ctrl+a"]);
    x11("xdotool", ["type", "--delay", "20", "Weekly: plan"]);
    x11("xdotool", ["key", "Return"]);
    const moved = path.join(projects, "Weekly- plan-20250131-090500");
    // The folder moves first, then its record takes the new name.
    const record = path.join(moved, "transcript.json");
    const text = await until(() => {
      if (!fs.existsSync(record)) return null;
      const r = JSON.parse(fs.readFileSync(record, "utf8"));
      return r.name === "Weekly- plan" ? r : null;
    }, "the renamed project");
    assert.equal(fs.existsSync(path.dirname(team)), false);
    assert.equal(text.name, "Weekly- plan");
    assert.deepEqual(text.segments, SEGMENTS);
    assert.ok(fs.existsSync(path.join(moved, "audio.mp3")));
    assert.deepEqual(await listed(3, ["Weekly- plan", "Old notes", "Loose"]), ["Weekly- plan", "Old notes", "Loose"]);

    await s.delete();
    await startSession();
    assert.deepEqual(await listed(3, ["Weekly- plan", "Old notes", "Loose"]), ["Weekly- plan", "Old notes", "Loose"]);
  });

  test("a delete asks first; yes removes the project, nothing else", async () => {
    const flat = path.join(projects, "Old notes-20240105-120000.transcript.json");
    await menuItem(flat, "Delete");
    const question = await until(() => visibleWindows("Delete transcript")[0], "the delete question");
    x11("xdotool", ["windowactivate", "--sync", question]);
    x11("xdotool", ["key", "Return"]);
    await until(() => !fs.existsSync(flat), "the flat record to go");
    assert.deepEqual(await listed(2, ["Weekly- plan", "Loose"]), ["Weekly- plan", "Loose"]);
    assert.deepEqual(fs.readdirSync(projects).sort(), ["Empty-20250101-000000", "Loose", "Weekly- plan-20250131-090500", "stray.txt"]);
  });

  test("drawn in Arabic, right to left", async () => {
    await s.click(await s.find('nav button[aria-label="Language"]'));
    const value = await s.cmd("POST", "/element", { using: "xpath", value: '//*[@role="dialog"]//button[normalize-space()="العربية"]' });
    await s.click(value[ELEMENT_KEY]);
    await s.waitFor(() => document.documentElement.dir === "rtl", { what: "right to left" });
    const heading = await s.execute(() => document.querySelector('aside[aria-label="الأخيرة"] h3')?.textContent ?? null);
    assert.equal(heading, "الأخيرة");
    const side = await s.execute(() => {
      const box = document.querySelector("aside").getBoundingClientRect();
      return box.right === window.innerWidth;
    });
    assert.equal(side, true);
    await drawn("recents-sidebar-ar.png");
  });
});
