// Recording from the interface in the real program: the Record panel records
// the paced test microphone into a saved project that is transcribed with the
// real server; the meeting prompt's Record button starts a recording in the
// main window; the recording shortcut; the dictation indicator's four states.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, artifactsDir, builtPrograms, missingTools, serverStandIn, skipUnlessBuilt, startHarness, until } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";
import { startTestMicrophone } from "./sound.mjs";

const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";
const SHORTCUT = "CmdOrCtrl+Shift+R";
const { realServer, modelGen, fakeServer } = builtPrograms();
const skip = skipUnlessBuilt([realServer, modelGen, fakeServer]);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-recpanel-"));
const server = skip ? null : serverStandIn(work, { real: realServer, fake: fakeServer });
// A fake `pactl` in front (as in the meeting suite): the capturing programs it
// reports make the detector find a call. The sound server itself is real.
const pactlDir = path.join(work, "pactl");
fs.mkdirSync(pactlDir);
fs.writeFileSync(
  path.join(pactlDir, "pactl"),
  `#!/bin/sh\nif [ "$1" = -f ]; then cat '${pactlDir}/streams.json'; exit 0; fi\nexit 1\n`,
  { mode: 0o755 },
);
function streams(...apps) {
  const list = apps.map((name, i) => ({
    index: i + 1,
    corked: false,
    properties: { "application.name": name, "application.process.id": String(6000 + i) },
  }));
  fs.writeFileSync(path.join(pactlDir, "streams.json.tmp"), JSON.stringify(list));
  fs.renameSync(path.join(pactlDir, "streams.json.tmp"), path.join(pactlDir, "streams.json"));
}
streams();
if (!skip) process.env.PATH = `${pactlDir}:${server.binDir}:${process.env.PATH}`;

let h;
let s;
let pulse;
let projects;
let shortcutPlugin = false;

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

// Clicks the button (or radio, checkbox) with exactly this text, as a user would.
async function clickText(text) {
  const found = await s.cmd("POST", "/element", { using: "xpath", value: `//button[normalize-space(.)='${text}']` });
  await s.click(found[ELEMENT_KEY]);
}

// The saved projects: {name, audioFile, segments} each.
function savedProjects() {
  if (!fs.existsSync(projects)) return [];
  return fs
    .readdirSync(projects)
    .map((dir) => path.join(projects, dir, "transcript.json"))
    .filter((f) => fs.existsSync(f))
    .map((f) => JSON.parse(fs.readFileSync(f, "utf8")));
}

const rows = () =>
  s.execute(() =>
    [...document.querySelectorAll('section[aria-labelledby="file-list-heading"] li')].map((li) => ({
      name: li.querySelector("button span.truncate")?.textContent ?? "",
      status: li.dataset.status,
      line: li.querySelector('[data-testid="status-line"]')?.textContent ?? "",
    })),
  );
const recording = () => s.execute(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Stop recording"));
// Each state the meeting detector reported, as its log lines name it.
const detectorStates = () =>
  h
    .logLines()
    .filter((l) => l.fields?.message === "meeting detector state changed")
    .map((l) => (l.fields.recording ? l.fields.source : "none"));
const promptVisible = async () => (await call("test_window_geometry", { label: "meeting-prompt" })).visible;

// Writes a setting through the store, as the settings dialog does.
const setting = (key, value) =>
  s.evaluate(async (k, v) => {
    const st = await window.__NEMBROSA__.store.load("app_config.json");
    await st.set(k, v);
  }, key, value);

// Back to the idle home with the Record panel, after a case left a session.
async function homeWithRecordPanel() {
  await s.inWindow("main");
  await s.execute(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "New transcription")?.click());
  await s.waitFor(() => document.querySelector('[role="radiogroup"]') !== null, { what: "the idle home" });
  await clickText("Record");
  await s.waitFor(() => document.querySelector('[data-testid="panel-record"] select')?.selectedOptions[0]?.textContent === "Test microphone", {
    what: "the stored microphone chosen in the Record panel",
  });
}

async function stopAndWaitForProject(count) {
  await s.inWindow("main");
  await s.execute(() => window.__NEMBROSA__.event.emit("stop_record", null));
  await until(() => savedProjects().length === count, `project ${count} saved`, { timeoutMs: 30_000 });
}

describe("recording from the interface", { skip }, () => {
  before(async () => {
    const tools = missingTools().concat(missingTools(["pulseaudio", "xdotool", "import", "ffmpeg"]));
    if (tools.length) throw new Error(`missing tools: ${tools.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("record_panel");
    pulse = await startTestMicrophone(h, work);
    const dir = path.join(h.dirs.data, APP_ID);
    fs.mkdirSync(dir, { recursive: true });
    const model = path.join(dir, "ggml-test.bin");
    const gen = spawnSync(modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
    assert.equal(gen.status, 0, gen.stderr);
    projects = path.join(h.dirs.home, "Projects");
    fs.writeFileSync(
      path.join(dir, "app_config.json"),
      JSON.stringify({
        "model.path": model,
        "transcription.projectsPath": projects,
        "recording.inputDeviceId": "alsa:nembrosa_mic",
        "recording.inputDeviceName": "Test microphone",
        "recording.outputDeviceId": "",
        "recording.autoDaverizeziAfterRecording": true,
        // Beam search on random weights is slow; greedy keeps the case short on a loaded machine.
        "transcription.modelOptions": { sampling_strategy: "greedy" },
        "recording.meetingDetectionEnabled": true,
      }),
    );
    s = await h.newSession();
    await s.waitForPage();
    await s.inWindow("main");
    await s.waitFor(() => document.querySelector('[role="radiogroup"]') !== null, { what: "the idle home" });
    const probe = await s.invoke("plugin:global-shortcut|is_registered", { shortcut: SHORTCUT });
    shortcutPlugin = probe.ok;
  });
  after(async () => {
    pulse?.kill("SIGKILL");
    if (h) await h.teardown();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test("a recording from the Record panel becomes a saved project, opened in the queue and transcribed", async () => {
    await clickText("Record");
    await s.waitFor(() => document.querySelector('[data-testid="panel-record"] select')?.selectedOptions[0]?.textContent === "Test microphone", {
      what: "the stored microphone chosen in the Record panel",
    });
    const speakers = await s.execute(() => document.querySelectorAll('[data-testid="panel-record"] select')[1].value);
    assert.equal(speakers, "", "None for the speakers");
    await painted();
    screenshot("record_panel.devices.png");
    await clickText("Record and transcribe");
    // The sine is loud: the meter's bars rise above their 6 px floor.
    await s.waitFor(
      () => [...document.querySelectorAll('[role="meter"] span')].some((b) => parseFloat(b.style.height) > 12),
      { what: "the level meter moving", timeoutMs: 15_000 },
    );
    await s.waitFor(() => /^00:0[2-9]$/.test(document.querySelector('[data-testid="panel-record"] .font-mono')?.textContent ?? ""), {
      what: "two seconds recorded",
      timeoutMs: 15_000,
    });
    await painted();
    screenshot("record_panel.recording.png");
    await clickText("Stop recording");
    await until(() => savedProjects().length === 1, "the project saved", { timeoutMs: 30_000 });
    const [project] = savedProjects();
    assert.match(project.name, /^Record-\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}$/);
    assert.equal(project.audioFile, "audio.wav");
    assert.equal(project.modelPath.endsWith("ggml-test.bin"), true);
    // Opened in the queue and transcribed at once by the real server. The
    // random-weight model may hear nothing in a short sine, so the end of the
    // transcription is read from the log; what it heard reaches the project and the view.
    await until(() => h.logLines().some((l) => l.fields?.message === "transcription complete"), "the recording transcribed", {
      timeoutMs: 60_000,
    });
    const heard = await until(async () => {
      const [p] = savedProjects();
      if (p.segments.length > 0) return { text: p.segments[0].text.trim() };
      const shown = await s.execute((name) => document.querySelector("main#content")?.innerText.includes(name), project.name);
      return shown && !(await recording()) && savedProjects()[0].segments.length === 0 && { text: "" };
    }, "the transcription kept in the project", { timeoutMs: 30_000 });
    assert.equal(savedProjects()[0].name, project.name);
    if (heard.text) {
      await s.waitFor((name, first) => document.body.innerText.includes(name) && document.body.innerText.includes(first), {
        what: "the transcript view showing the recording's text",
      }, project.name, heard.text);
    }
    // The keep-awake tag went with the recording.
    assert.ok(!(await recording()));
    screenshot("record_panel.transcribed.png");
  });

  test("the meeting prompt's Record starts a recording in the main window and hears started", async () => {
    await homeWithRecordPanel();
    spawnSync("xdotool", ["mousemove", "640", "400"], { env: h.env() });
    streams("zoom");
    await until(promptVisible, "the prompt window shown", { timeoutMs: 15_000 });
    await s.inWindow("meeting-prompt");
    await s.waitFor(() => document.querySelector("h1")?.textContent === "Zoom meeting detected", { what: "the prompt's heading" });
    await s.evaluate(async () => {
      window.__results = [];
      await window.__NEMBROSA__.event.listen("meeting-prompt-recording-result", (e) => window.__results.push(e.payload));
    });
    await painted();
    screenshot("record_panel.meeting-prompt.png");
    // This machine's sound server has no default output: the microphone alone.
    await clickText("System audio");
    await s.waitFor(() => document.querySelector('[role="checkbox"][aria-checked="false"]')?.textContent === "System audio", { what: "system audio off" });
    await clickText("Record");
    const results = await s.waitFor(() => window.__results.length > 0 && window.__results, { what: "the recording result", timeoutMs: 15_000 });
    assert.deepEqual(results, [{ started: true }]);
    await s.waitFor(() => document.querySelector("h1") === null, { what: "the prompt cleared" });
    await s.inWindow("main");
    await s.waitFor(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Stop recording"), { what: "the main window recording" });
    await stopAndWaitForProject(2);
  });

  test("a prompt left alone dismisses itself after 10 s", async (t) => {
    // The last meeting ends first, so the next call is a new meeting.
    const seen = detectorStates().length;
    streams();
    await until(() => detectorStates().slice(seen).includes("none"), "the detector seeing the call end");
    await homeWithRecordPanel();
    streams("Microsoft Teams");
    await until(promptVisible, "the prompt window shown again", { timeoutMs: 15_000 });
    const shownAt = Date.now();
    await until(async () => !(await promptVisible()), "the prompt to dismiss itself", { timeoutMs: 25_000, intervalMs: 100 });
    const ms = Date.now() - shownAt;
    assert.ok(ms >= 9000, `dismissed after ${ms} ms`);
    t.diagnostic(`the prompt went away ${ms} ms after it showed`);
    assert.deepEqual((await call("test_meeting_prompt")).handled, true);
    // Where the prompt was, the main window shows its page again, as beside it
    // (no compositor here: the uncovered area must be painted anew).
    const prompt = await call("test_window_geometry", { label: "meeting-prompt" });
    const main = await call("test_window_geometry", { label: "main" });
    const left = Math.max(prompt.x, main.x);
    const right = Math.min(prompt.x + prompt.width, main.x + main.width);
    assert.ok(right - left > 40 && prompt.y + prompt.height / 2 < main.y + main.height, JSON.stringify({ prompt, main }));
    const y = Math.round(prompt.y + prompt.height / 2);
    const colourAt = (img, x) => [...img.pixels.subarray((y * img.width + x) * img.channels, (y * img.width + x) * img.channels + 3)];
    let colours;
    await until(() => {
      const img = decodePng(fs.readFileSync(screenshot("record_panel.prompt-gone.png")));
      colours = { under: colourAt(img, Math.round((left + right) / 2)), beside: colourAt(img, left - 15) };
      return colours.under.every((c, i) => Math.abs(c - colours.beside[i]) <= 2);
    }, "the main window painted where the prompt was", { timeoutMs: 10_000, intervalMs: 200 }).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(colours)}`);
    });
  });

  test("the dictation indicator's four states", async () => {
    await s.inWindow("main");
    const states = [
      [{ sessionId: 7, status: "recording" }, "Listening…"],
      [{ sessionId: 7, status: "transcribing" }, "Transcribing…"],
      [{ sessionId: 7, status: "completed", output: "type" }, "Inserted"],
      [{ sessionId: 7, status: "error" }, "Dictation failed"],
    ];
    for (const [state, label] of states) {
      await s.inWindow("main");
      await call("show_dictation_indicator", { state });
      await s.inWindow("dictation-indicator");
      await s.waitFor((want) => document.querySelector('[role="status"]')?.textContent === want, { what: `the indicator reading ${label}` }, label);
      await painted();
      screenshot(`record_panel.indicator-${state.status}.png`);
    }
    await s.inWindow("main");
    await call("hide_dictation_indicator", { sessionId: 7 });
  });

  // These need the shell's global-shortcut plugin.
  const key = (action) => x11("xdotool", [action, "ctrl+shift+r"]);

  // A second of sound, so the recording is worth transcribing.
  const recorded = () =>
    s.waitFor(() => /^00:0[1-9]$/.test(document.querySelector('[data-testid="panel-record"] .font-mono')?.textContent ?? ""), {
      what: "a second recorded",
      timeoutMs: 15_000,
    });
  // Saved and opened, so the home asked for next stays.
  async function savedAndOpened(count) {
    const [latest] = await until(() => {
      const p = savedProjects();
      const last = p.find((x) => !p.some((y) => y.createdAt > x.createdAt));
      return p.length === count && [last];
    }, `shortcut recording ${count} saved`, { timeoutMs: 30_000 });
    await s.waitFor((name) => document.querySelector("main#content")?.innerText.includes(name), {
      what: "the shortcut recording opened",
      timeoutMs: 30_000,
    }, latest.name);
  }

  test("the shortcut starts and stops a recording; a held key does not toggle", async (t) => {
    if (!shortcutPlugin) return t.skip("the shell has no global-shortcut plugin (plugin:global-shortcut|register) in this build");
    await homeWithRecordPanel();
    const before = savedProjects().length;
    // The shortcut is the case; transcription was the first case's, and a job
    // ending later would take the window back from the home asked for next.
    await setting("recording.autoDaverizeziAfterRecording", false);
    await setting("recording.shortcutEnabled", true);
    await until(async () => (await s.invoke("plugin:global-shortcut|is_registered", { shortcut: SHORTCUT })).value === true, "the shortcut registered");
    key("keydown");
    await until(recording, "a shortcut recording");
    key("keyup");
    await recorded();
    key("keydown");
    key("keyup");
    await savedAndOpened(before + 1);
    await homeWithRecordPanel();
    // Held: one press, a pause (auto-repeat would come now), one release.
    key("keydown");
    await until(recording, "a second shortcut recording");
    // The pause is the case itself: X auto-repeat would deliver presses now.
    await sleep(1500);
    key("keyup");
    assert.equal(await recording(), true, "holding the key stopped the recording");
    await recorded();
    key("keydown");
    key("keyup");
    await savedAndOpened(before + 2);
  });

  test("a shortcut another X client holds reports the registration error", async (t) => {
    if (!shortcutPlugin) return t.skip("the shell has no global-shortcut plugin (plugin:global-shortcut|register) in this build");
    // A second client grabs Alt+F9 on the root window for as long as it runs.
    const grab = spawn(
      "python3",
      [
        "-c",
        "import ctypes,sys,time\n" +
          "x=ctypes.CDLL('libX11.so.6'); x.XOpenDisplay.restype=ctypes.c_void_p; x.XDefaultRootWindow.restype=ctypes.c_ulong\n" +
          "x.XDefaultRootWindow.argtypes=[ctypes.c_void_p]; x.XKeysymToKeycode.argtypes=[ctypes.c_void_p,ctypes.c_ulong]\n" +
          "x.XGrabKey.argtypes=[ctypes.c_void_p,ctypes.c_int,ctypes.c_uint,ctypes.c_ulong,ctypes.c_int,ctypes.c_int,ctypes.c_int]\n" +
          "x.XSync.argtypes=[ctypes.c_void_p,ctypes.c_int]\n" +
          "d=x.XOpenDisplay(None); r=x.XDefaultRootWindow(d); k=x.XKeysymToKeycode(d,0xffc6)\n" +
          "x.XGrabKey(d,k,8,r,1,1,1); x.XSync(d,0); print('grabbed',flush=True); time.sleep(60)\n",
      ],
      { env: h.env(), stdio: ["ignore", "pipe", "inherit"] },
    );
    h.children.push(grab);
    await new Promise((resolve) => grab.stdout.once("data", resolve));
    await s.inWindow("main");
    await s.execute(() => {
      window.__noticeObserver?.disconnect();
      window.__notices = [];
      window.__noticeObserver = new MutationObserver(() => {
        const t = document.body.innerText;
        if (t.includes("Could not register the recording shortcut") && !window.__notices.length) window.__notices.push(t);
      });
      window.__noticeObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await setting("recording.shortcut", "Alt+F9");
    await s.waitFor(() => window.__notices.length > 0, { what: "the registration error notice", timeoutMs: 15_000 });
    grab.kill("SIGKILL");
  });
});
