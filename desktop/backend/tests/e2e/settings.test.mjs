// The settings dialog in the real program: every section and page drawn (English,
// two in Arabic), the API server switch following the backend on focus, launch
// at startup writing the autostart entry, and the config file shown through the
// file manager on the private bus.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import os from "node:os";
import { APP_ID, appPath, appUnderTest, serverStandIn, until } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// The API server is the real transcription server, found on the PATH.
const buildRoot = path.resolve(path.dirname(appPath()), "..", "..");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-settings-"));
const server = serverStandIn(work, { real: path.join(buildRoot, "bin", "nembrosa-transcribe-server"), fake: path.join(path.dirname(appPath()), "fake_transcribe_server") });
process.env.PATH = `${server.binDir}:${process.env.PATH}`;
after(() => fs.rmSync(work, { recursive: true, force: true }));
let shown;
const app = appUnderTest("settings", {
  before,
  after,
  prepare: async (h) => {
    // Focus changes need a window manager.
    h.children.push(spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" }));
    shown = path.join(h.dirs.home, "shown.jsonl");
    const fake = spawn("/usr/bin/python3", [path.join(here, "fake_file_manager.py"), shown], { env: h.env(), stdio: ["ignore", "pipe", "pipe"] });
    h.children.push(fake);
    await new Promise((resolve, reject) => {
      fake.stdout.once("data", resolve);
      fake.once("exit", (code) => reject(new Error(`the fake file manager exited with ${code}`)));
    });
    await sleep(300);
  },
});

const settled = () => app.s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const dialogText = () => app.s.evaluate(() => document.querySelector('[role="dialog"]')?.innerText ?? "");
const press = (css) =>
  app.s.evaluate((c) => {
    const el = document.querySelector(c);
    if (!el) return false;
    el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
    el.click();
    return true;
  }, css);

async function openSettings(id) {
  // A test that failed half-way may have left it open, and an open dialog ignores new requests.
  if (await app.s.evaluate(() => document.querySelector("[data-settings-section]") !== null)) await closeSettings();
  // Asked again until it shows: right after start the frame that listens may not be
  // there yet, and the first open also loads the dialog's code, which a loaded machine
  // can take a while over. A request while it opens changes nothing.
  await app.s.waitFor((i) => {
    if (document.querySelector("[data-settings-section]") !== null) return true;
    window.dispatchEvent(new CustomEvent("nembrosa:open-settings", { detail: { scrollTo: i } }));
    return false;
  }, { what: "the settings dialog", timeoutMs: 30_000 }, id);
}
async function closeSettings() {
  await app.s.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  await app.s.waitFor(() => document.querySelector("[data-settings-section]") === null, { what: "the dialog to close" });
}
async function shot(name) {
  await app.s.evaluate(() => document.fonts.ready);
  await settled();
  const stats = imageStats(decodePng(await app.s.screenshot(`settings-${name}.png`)));
  assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot ${name}: ${JSON.stringify(stats)}`);
}
const switchId = (text) =>
  app.s.evaluate((t) => [...document.querySelectorAll('[role="dialog"] label')].find((l) => l.innerText.startsWith(t))?.htmlFor ?? null, text);
const switchState = async (text) => app.s.evaluate((id) => document.getElementById(id)?.checked ?? null, await switchId(text));

const SECTIONS = {
  general: "Display language",
  privacy: "Anonymous analytics",
  transcription: "Delete all projects",
  tuning: "Whisper options",
  recording: "Meeting detection",
  api: "Run transcription from scripts, CLI tools, or AI agents.",
  advanced: "CPU instruction set",
};
const PAGES = { "whisper-options": "Sampling strategy", "audio-processing": "Custom command", "auto-export": "Formats" };

describe("the settings dialog in the program", () => {
  test("a setting changed here reaches the meeting-prompt window's store", async () => {
    await app.s.inWindow("meeting-prompt");
    await app.s.evaluate(async () => {
      window.__cfg = await window.__NEMBROSA__.store.load("app_config.json");
    });
    await app.s.inWindow("main");
    await openSettings("privacy");
    const id = await switchId("Save projects");
    assert.equal(await switchState("Save projects"), true);
    await app.s.evaluate((i) => document.getElementById(i).click(), id);
    await closeSettings();
    await app.s.inWindow("meeting-prompt");
    await until(async () => (await app.s.evaluate(async () => window.__cfg.get("transcription.saveTranscripts"))) === false, "the change in the other window");
    await app.s.inWindow("main");
  });

  test("every section and page is drawn in English, two in Arabic", async () => {
    for (const [id, text] of Object.entries({ ...SECTIONS, ...PAGES })) {
      await openSettings(id);
      const body = await dialogText();
      assert.ok(body.includes(text), `${id}: missing ${text} in ${body}`);
      await shot(id);
      await closeSettings();
    }
    await openSettings("general");
    await press('[role="dialog"] input[role="combobox"]');
    await app.s.evaluate(() => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent === "العربية")?.click());
    await app.s.waitFor(() => document.documentElement.dir === "rtl", { what: "right to left" });
    assert.ok((await dialogText()).includes("لغة العرض"));
    await shot("general-ar");
    await closeSettings();
    await openSettings("whisper-options");
    assert.ok((await dialogText()).includes("خيارات Whisper"));
    await shot("whisper-options-ar");
    await closeSettings();
    // Back to English for the rest.
    await openSettings("general");
    await press('[role="dialog"] input[role="combobox"]');
    await app.s.evaluate(() => [...document.querySelectorAll('[role="option"]')].find((o) => o.textContent === "English")?.click());
    await app.s.waitFor(() => document.documentElement.dir !== "rtl", { what: "left to right" });
    await closeSettings();
  });

  test("the release notes and the privacy policy open as documents", async () => {
    await openSettings("privacy");
    await app.s.evaluate(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.innerText.startsWith("Privacy Policy")).click());
    await app.s.waitFor(() => document.querySelectorAll('[role="dialog"]').length === 2, { what: "the privacy policy" });
    const policy = await app.s.evaluate(() => [...document.querySelectorAll('[role="dialog"]')].at(-1).innerText);
    for (const text of ["NETWORK REQUESTS", "Model download", "directly between the phone and this computer", "support@"]) assert.ok(policy.includes(text), `missing ${text} in ${policy}`);
    await shot("privacy-policy");
    await app.s.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    await app.s.evaluate(() => [...document.querySelectorAll('[role="dialog"] nav button')].find((b) => b.innerText.startsWith("v")).click());
    await app.s.waitFor(() => document.querySelectorAll('[role="dialog"]').length === 2, { what: "the release notes" });
    const notes = await app.s.evaluate(() => [...document.querySelectorAll('[role="dialog"]')].at(-1).innerText);
    assert.ok(notes.includes("What's new") && notes.includes("FIRST RELEASE") && !notes.includes("version: 1.0.0"), notes);
    await shot("release-notes");
    await app.s.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    await closeSettings();
  });

  test("the Agents switch starts the API server and shows it off after a stop and a focus", async () => {
    await openSettings("api");
    const id = await switchId("API server is off");
    assert.ok(id, "no API server switch");
    await app.s.evaluate((i) => document.getElementById(i).click(), id);
    await app.s.waitFor(() => /http:\/\/127\.0\.0\.1:\d+/.test(document.querySelector('[role="dialog"]').innerText), { what: "the API address", timeoutMs: 20_000 });
    const url = (await dialogText()).match(/http:\/\/127\.0\.0\.1:\d+/)[0];
    assert.equal((await fetch(`${url}/health`)).status, 200);
    assert.equal(await switchState("API server is running"), true);

    assert.equal((await app.s.invoke("stop_api_server")).ok, true);
    await assert.rejects(fetch(`${url}/health`));
    // Another window takes the focus and gives it back.
    const other = spawn("xmessage", ["-name", "elsewhere", "elsewhere"], { env: app.h.env(), stdio: "ignore" });
    await sleep(800);
    other.kill();
    await app.s.waitFor(() => !document.querySelector('[role="dialog"]').innerText.includes("API server is running"), { what: "the switch to show off", timeoutMs: 10_000 });
    assert.equal(await switchState("API server is off"), false);
    await closeSettings();
  });

  test("Launch at startup writes and removes the autostart entry", async () => {
    const dir = path.join(app.h.dirs.config, "autostart");
    const entries = () => (fs.existsSync(dir) ? fs.readdirSync(dir) : []);
    await openSettings("general");
    const id = await switchId("Launch at startup");
    await until(async () => (await app.s.evaluate((i) => document.getElementById(i).disabled === false, id)), "the switch to settle");
    const before = entries().length;
    await app.s.evaluate((i) => document.getElementById(i).click(), id);
    await until(() => entries().length === before + 1, "the autostart entry");
    const entry = fs.readFileSync(path.join(dir, entries()[0]), "utf8");
    assert.match(entry, /^\[Desktop Entry\]/m);
    await until(async () => (await switchState("Launch at startup")) === true, "the switch on");
    await app.s.evaluate((i) => document.getElementById(i).click(), id);
    await until(() => entries().length === before, "the entry removed");
    await until(async () => (await switchState("Launch at startup")) === false, "the switch off");
    await closeSettings();
  });

  test("Config file shows the config file in the file manager", async () => {
    await openSettings("api");
    const ok = await app.s.evaluate(() => {
      const row = [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.innerText.startsWith("Config file"));
      row?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
      return Boolean(row);
    });
    assert.ok(ok, "no Config file row");
    await until(() => fs.existsSync(shown) && fs.readFileSync(shown, "utf8").trim().length > 0, "a ShowItems call");
    const [items] = fs.readFileSync(shown, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const file = decodeURIComponent(new URL(items[0]).pathname);
    assert.equal(file, path.join(app.h.dirs.data, APP_ID, "app_config.json"));
    await closeSettings();
  });
});
