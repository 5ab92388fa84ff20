// Global dictation in the real program: the shortcut, held or pressed twice
// (xdotool), records the paced test microphone; the real server transcribes
// with a generated model; the text lands on the clipboard (read back with
// xclip, a notification at the fake service) or is typed into another
// client's focused window; the indicator shows each state and hides on time;
// with the AI clean-up on, a service that hangs or a closed port still lets
// the raw text out within the clean-up's limit; a shortcut another X client
// holds shows its error in the Dictation section.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { APP_ID, artifactsDir, builtPrograms, missingTools, serverStandIn, skipUnlessBuilt, startHarness, until } from "./harness.mjs";
import { startFakeAi } from "./fake_ai.mjs";
import { decodePng, imageStats } from "./png.mjs";
import { startTestMicrophone } from "./sound.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { realServer, modelGen, fakeServer } = builtPrograms();
const skip = skipUnlessBuilt([realServer, modelGen, fakeServer]);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-dictation-"));
const server = skip ? null : serverStandIn(work, { real: realServer, fake: fakeServer });
if (!skip) process.env.PATH = `${server.binDir}:${process.env.PATH}`;

let h;
let s;
let pulse;
let notifications;
let target;
let ai;

const x11 = (tool, args) => h.x11(tool, args);
function screenshot(name) {
  const file = path.join(artifactsDir(), name);
  x11("import", ["-window", "root", file]);
  const stats = imageStats(decodePng(fs.readFileSync(file)));
  assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot ${name}: ${JSON.stringify(stats)}`);
  return file;
}

const painted = () => s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function call(cmd, args = {}) {
  const r = await s.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
  return r.value;
}

const setting = (key, value) =>
  s.evaluate(async (k, v) => {
    const st = await window.__NEMBROSA__.store.load("app_config.json");
    await st.set(k, v);
  }, key, value);

const notified = () => (fs.existsSync(notifications) ? fs.readFileSync(notifications, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);
const clipboard = () => spawnSync("xclip", ["-o", "-selection", "clipboard"], { env: h.env(), encoding: "utf8", timeout: 5000 }).stdout;
const indicatorVisible = async () => (await call("test_window_geometry", { label: "dictation-indicator" })).visible;

// The states the indicator page received, with the page's clock, and the main
// page's segments and levels of the running dictation.
async function watch() {
  await s.inWindow("dictation-indicator");
  await s.evaluate(async () => {
    window.__states = [];
    if (!window.__watching) {
      window.__watching = true;
      await window.__NEMBROSA__.event.listen("dictation-indicator-state", (e) => window.__states.push({ ...e.payload, at: Date.now() }));
    }
  });
  await s.inWindow("main");
  await s.evaluate(async () => {
    window.__segments = [];
    window.__levels = 0;
    if (!window.__watching) {
      window.__watching = true;
      await window.__NEMBROSA__.event.listen("new_segment", (e) => window.__segments.push(e.payload.text));
      await window.__NEMBROSA__.event.listen("record_level", () => (window.__levels += 1));
    }
  });
}
async function states() {
  await s.inWindow("dictation-indicator");
  const list = await s.execute(() => window.__states);
  await s.inWindow("main");
  return list;
}
const waitForState = (status, what) =>
  until(async () => {
    const list = await states();
    return list.find((x) => x.status === status);
  }, what ?? `the indicator "${status}"`, { timeoutMs: 60_000 });
// Enough sound for the server: the recording's level events keep coming.
const recordedAWhile = () => s.waitFor(() => window.__levels >= 15, { what: "a second or so recorded", timeoutMs: 15_000 });
// What the dictation outputs with normalization on: the segments the server sent, in one line.
const heard = () => s.execute(() => window.__segments.map((t) => t.trim()).join("\n").replace(/\s+/g, " ").trim());

// The indicator goes away on its own, `ms` after the final state at the earliest.
async function hidesAfter(final, ms, t) {
  await until(async () => !(await indicatorVisible()), "the indicator to hide", { timeoutMs: ms + 10_000, intervalMs: 50 });
  const waited = Date.now() - final.at;
  assert.ok(waited >= ms - 50, `hidden ${waited} ms after "${final.status}"`);
  t.diagnostic(`the indicator hid ${waited} ms after "${final.status}"`);
}

// Another application's window with a text view; its text is read back from a file.
async function startTypeTarget() {
  const out = path.join(work, "typed.txt");
  const child = spawn(process.env.NEMBROSA_E2E_TYPE_TARGET, [out], { env: h.env(), stdio: "ignore" });
  h.children.push(child);
  await until(() => fs.existsSync(out), "the typing target to start");
  const id = await until(() => {
    const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^type-target$"], { env: h.env(), encoding: "utf8" });
    return r.stdout.trim().split("\n").filter(Boolean)[0];
  }, "the typing target's window");
  return { id, read: () => fs.readFileSync(out, "utf8") };
}

describe("global dictation", { skip }, () => {
  before(async () => {
    const tools = missingTools().concat(missingTools(["pulseaudio", "xdotool", "xclip", "import", "openbox"]));
    if (tools.length) throw new Error(`missing tools: ${tools.join(", ")} (run scripts/setup.sh)`);
    for (const v of ["NEMBROSA_E2E_TYPE_TARGET", "NEMBROSA_E2E_GRAB_KEY"]) if (!process.env[v]) throw new Error(`${v} is not set (run through ctest)`);
    h = await startHarness("dictation");
    const wm = spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" });
    h.children.push(wm);
    await until(() => /window id #/.test(x11("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"])), "the window manager", { timeoutMs: 30_000 });
    notifications = path.join(work, "notifications.jsonl");
    const fake = spawn("/usr/bin/python3", [path.join(here, "fake_notifications.py"), notifications], { env: h.env(), stdio: ["ignore", "pipe", "inherit"] });
    h.children.push(fake);
    await new Promise((resolve, reject) => {
      fake.stdout.once("data", resolve);
      fake.once("exit", (code) => reject(new Error(`the fake notification service exited with ${code}`)));
    });
    pulse = await startTestMicrophone(h, work);
    const dir = path.join(h.dirs.data, APP_ID);
    fs.mkdirSync(dir, { recursive: true });
    const model = path.join(dir, "ggml-test.bin");
    const gen = spawnSync(modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
    assert.equal(gen.status, 0, gen.stderr);
    fs.writeFileSync(
      path.join(dir, "app_config.json"),
      JSON.stringify({
        "model.path": model,
        "recording.inputDeviceId": "alsa:nembrosa_mic",
        "recording.inputDeviceName": "Test microphone",
        "transcription.modelOptions": { sampling_strategy: "greedy" },
        "dictation.enabled": true,
        "dictation.shortcut": "Ctrl+Space",
      }),
    );
    s = await h.newSession();
    await s.waitForPage();
    await s.inWindow("main");
    await until(async () => (await s.invoke("plugin:global-shortcut|is_registered", { shortcut: "Ctrl+Space" })).value === true, "the dictation shortcut registered");
    target = await startTypeTarget();
  });
  after(async () => {
    await ai?.close();
    pulse?.kill("SIGKILL");
    if (h) await h.teardown();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test("push-to-talk: held, it records; let go, the text goes to the clipboard with a notification, and the indicator hides 1.5 s later", async (t) => {
    await watch();
    const before = notified().length;
    x11("xdotool", ["keydown", "ctrl+space"]);
    await waitForState("recording");
    await recordedAWhile();
    await s.inWindow("dictation-indicator");
    await s.waitFor(() => document.querySelector('[role="status"]')?.textContent === "Listening…", { what: "the indicator listening" });
    await painted();
    await s.inWindow("main");
    screenshot("dictation.indicator-recording.png");
    x11("xdotool", ["keyup", "ctrl+space"]);
    await waitForState("transcribing");
    const done = await waitForState("completed");
    assert.equal(done.output, "clipboard");
    const list = await states();
    assert.deepEqual(list.map((x) => [x.sessionId, x.status]), [[1, "recording"], [1, "transcribing"], [1, "completed"]]);
    const text = await heard();
    t.diagnostic(`the server heard ${JSON.stringify(text)}`);
    assert.equal(clipboard(), text);
    const note = await until(() => notified().length > before && notified().at(-1), "the notification");
    assert.deepEqual([note.summary, note.body], ["Nembrosa Daverizezi", "Transcription copied to clipboard"]);
    await hidesAfter(done, 1500, t);
    // A dictation is neither a project nor a job.
    assert.equal(await s.execute(() => document.querySelectorAll('section[aria-labelledby="file-list-heading"] li').length), 0);
  });

  test("toggle, typing: a press starts, holding does not stop, the next press stops, and the text is typed into the focused window", async (t) => {
    await setting("dictation.activationMode", "toggle");
    await setting("dictation.outputMode", "type");
    // Re-registered for the new mode: the plugin drops and takes the key again.
    await until(async () => (await s.invoke("plugin:global-shortcut|is_registered", { shortcut: "Ctrl+Space" })).value === true, "the shortcut registered again");
    await watch();
    x11("xdotool", ["windowactivate", "--sync", target.id]);
    await until(() => x11("xdotool", ["getwindowfocus"]).trim() === target.id, "the typing target focused");
    const typedBefore = target.read();
    x11("xdotool", ["keydown", "ctrl+space"]);
    await waitForState("recording");
    await recordedAWhile();
    x11("xdotool", ["keyup", "ctrl+space"]);
    // Still recording after the release: more levels come, and nothing is transcribing.
    await s.evaluate(() => (window.__levelsAtRelease = window.__levels));
    await s.waitFor(() => window.__levels >= window.__levelsAtRelease + 10, { what: "the recording going on after the release" });
    assert.deepEqual((await states()).map((x) => x.status), ["recording"]);
    x11("xdotool", ["key", "ctrl+space"]);
    const done = await waitForState("completed");
    assert.equal(done.output, "type");
    assert.equal(done.sessionId, 2);
    const text = await heard();
    t.diagnostic(`the server heard ${JSON.stringify(text)}`);
    await until(() => target.read() === typedBefore + text, "the typed text", { timeoutMs: 10_000 }).catch(() => {});
    assert.equal(target.read(), typedBefore + text);
    await s.inWindow("dictation-indicator");
    await s.waitFor(() => document.querySelector('[role="status"]')?.textContent === "Inserted", { what: "the indicator reading Inserted" });
    await s.inWindow("main");
    await hidesAfter(done, 1500, t);
  });

  test("with the AI clean-up on, a service that never answers or a closed port leaves the raw text, within the clean-up's limit", async (t) => {
    ai = await startFakeAi();
    const closed = await new Promise((resolve) => {
      const probe = net.createServer().listen(0, "127.0.0.1", () => {
        const { port } = probe.address();
        probe.close(() => resolve(port));
      });
    });
    await setting("dictation.activationMode", "push-to-talk");
    await setting("dictation.outputMode", "clipboard");
    const cases = [
      ["a service that hangs", ai.url, () => ai.script({ hang: "before-headers" })],
      ["a closed port", `http://127.0.0.1:${closed}`, () => {}],
    ];
    for (const [name, url, prepare] of cases) {
      prepare();
      await setting("ai", {
        connection: { platform: "ollama", model: "llama3", ollamaBaseUrl: url },
        tasks: { dictation: { enabled: true, preset: "custom", prompt: "Clean this up: {text}" } },
      });
      await until(async () => (await s.invoke("plugin:global-shortcut|is_registered", { shortcut: "Ctrl+Space" })).value === true, "the shortcut registered");
      await watch();
      spawnSync("xclip", ["-selection", "clipboard"], { env: h.env(), input: "before", timeout: 5000 });
      const asked = ai.requests.length;
      x11("xdotool", ["keydown", "ctrl+space"]);
      await waitForState("recording");
      await recordedAWhile();
      x11("xdotool", ["keyup", "ctrl+space"]);
      const transcribing = await waitForState("transcribing");
      const done = await waitForState("completed");
      const text = await heard();
      assert.equal(clipboard(), text, name);
      const took = done.at - transcribing.at;
      t.diagnostic(`${name}: the raw text ${JSON.stringify(text)} was out ${took} ms after the transcription began`);
      // The clean-up's own limit is 15 s; the transcription takes a moment too.
      assert.ok(took < 25_000, `${name}: ${took} ms`);
      if (url === ai.url) {
        assert.equal(ai.requests.length, asked + 1, "the clean-up asked the service once");
        assert.match(ai.requests.at(-1).raw, /Clean this up: /);
        assert.ok(took >= 14_000, `the hung service was waited for ${took} ms only`);
        ai.dropConnections();
      }
      await until(async () => !(await indicatorVisible()), "the indicator to hide", { timeoutMs: 10_000 });
    }
    await setting("ai", { tasks: { dictation: { enabled: false } } });
  });

  test("the Dictation section: a shortcut another X client holds shows the error, one that is free says it registered", async () => {
    await s.inWindow("main");
    await s.evaluate(() => window.dispatchEvent(new CustomEvent("nembrosa:open-settings", { detail: { scrollTo: "dictation" } })));
    await s.waitFor(() => document.querySelector('[data-settings-section="dictation"]') !== null, { what: "the Dictation section" });
    const note = () => s.execute(() => document.querySelector('[data-settings-section] [role="status"]')?.textContent ?? null);
    await until(async () => (await note()) === "Shortcut registered.", "the shortcut registered note");
    await painted();
    const registered = decodePng(fs.readFileSync(screenshot("dictation.section.png"))).pixels;

    const child = spawn(process.env.NEMBROSA_E2E_GRAB_KEY, ["F8", "ctrl", "alt"], { env: h.env(), stdio: ["pipe", "pipe", "inherit"] });
    h.children.push(child);
    let out = "";
    child.stdout.on("data", (c) => (out += c));
    await until(() => out.includes("grabbed"), "F8 grabbed by the helper");
    try {
      await setting("dictation.shortcut", "Ctrl+Alt+F8");
      const alert = await s.waitFor(() => document.querySelector('[data-settings-section] [role="alert"]')?.textContent, { what: "the registration error", timeoutMs: 15_000 });
      assert.equal(alert, 'Could not register shortcut: shortcut "Ctrl+Alt+F8" is already taken by another application');
      assert.equal(await note(), null);
      assert.equal((await s.invoke("plugin:global-shortcut|is_registered", { shortcut: "Ctrl+Alt+F8" })).value, false);
      // Without a compositor the window's new look reaches the screen a little later.
      await painted();
      await until(() => !decodePng(fs.readFileSync(screenshot("dictation.section-error.png"))).pixels.equals(registered), "the error on screen", {
        intervalMs: 200,
      });
    } finally {
      child.stdin.end();
    }
    await setting("dictation.shortcut", "Ctrl+Space");
    await until(async () => (await note()) === "Shortcut registered.", "registered again");
  });
});
