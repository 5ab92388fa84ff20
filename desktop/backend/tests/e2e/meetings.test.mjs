// The meeting prompt in the real program: a fake `pactl` first on its PATH
// reports the capturing programs, the detector thread decides, the prompt
// window appears at the top right of the monitor under the pointer.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, appPath, appUnderTest, artifactsDir, runProcesses, until } from "./harness.mjs";

// The fake answers from files beside it; "hang" makes both forms hang.
const fakeDir = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-pactl-"));
fs.writeFileSync(
  path.join(fakeDir, "pactl"),
  `#!/bin/sh
dir='${fakeDir}'
if [ -e "$dir/hang" ]; then exec sleep 60; fi
if [ "$1" = -f ]; then cat "$dir/streams.json"; exit 0; fi
exit 1
`,
  { mode: 0o755 },
);
// The driver hands its environment to the program, so this must be set before it starts.
process.env.PATH = `${fakeDir}:${process.env.PATH}`;

function streams(...apps) {
  const list = apps.map((name, i) => ({
    index: i + 1,
    corked: false,
    properties: { "application.name": name, "application.process.id": String(5000 + i) },
  }));
  const tmp = path.join(fakeDir, "streams.json.tmp");
  fs.writeFileSync(tmp, JSON.stringify(list));
  fs.renameSync(tmp, path.join(fakeDir, "streams.json"));
}
streams();

// Detection was switched on in an earlier run.
const app = appUnderTest("meetings", {
  before,
  after,
  prepare: (h) => {
    fs.mkdirSync(path.join(h.dirs.data, APP_ID), { recursive: true });
    fs.writeFileSync(
      path.join(h.dirs.data, APP_ID, "app_config.json"),
      JSON.stringify({ "recording.meetingDetectionEnabled": true }),
    );
  },
});
after(() => fs.rmSync(fakeDir, { recursive: true, force: true }));

async function call(cmd, args = {}) {
  const r = await app.s.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
  return r;
}

const geometry = async (label = "meeting-prompt") => (await call("test_window_geometry", { label })).value;
const promptVisible = async () => (await geometry()).visible;

async function listen(name) {
  await app.s.evaluate(async (event) => {
    window.__e2eEvents ??= {};
    window.__e2eEvents[event] = [];
    await window.__NEMBROSA__.event.listen(event, (e) => window.__e2eEvents[event].push(e.payload));
  }, name);
}
const promptEvents = () => app.s.execute(() => window.__e2eEvents["meeting-prompt-state"]);

// The decision thread's log of each state the detector sent.
const stateLines = () =>
  app.h
    .logLines()
    .filter((l) => l.fields?.message === "meeting detector state changed")
    .map((l) => (l.fields.recording ? l.fields.source : "none"));

async function detectorSaid(source, from) {
  await until(() => stateLines().slice(from).includes(source), `the detector reporting ${source}`);
}

// Threads of the program named "meeting-prompt".
function promptThreads() {
  const proc = runProcesses(app.h.token).find((p) => p.exe === appPath() && p.state !== "Z");
  assert.ok(proc, "the program is running");
  return fs
    .readdirSync(`/proc/${proc.pid}/task`)
    .filter((t) => {
      try {
        return fs.readFileSync(`/proc/${proc.pid}/task/${t}/comm`, "utf8").trim() === "meeting-prompt";
      } catch {
        return false;
      }
    }).length;
}

// Long enough for the detector's confirmation (400-600 ms), its hurried polls
// and the decision thread's wait, with room to spare.
const QUIET_MS = 2000;

describe("meeting prompt", () => {
  test("the stored setting starts the detector at start-up; a meeting shows the prompt under the pointer", async () => {
    await listen("meeting-prompt-state");
    assert.equal((await call("get_meeting_detection_enabled")).value, true);
    await until(() => promptThreads() === 1, "the meeting-prompt thread");
    assert.equal(await promptVisible(), false);
    assert.equal((await call("get_meeting_prompt_state")).value, null);

    spawnSync("xdotool", ["mousemove", "640", "400"], { env: { ...process.env, DISPLAY: app.h.display } });
    streams("zoom");
    await until(promptVisible, "the prompt window shown");
    // Xvfb's one monitor is 1280 wide: 1280 - 304 - 20.
    assert.deepEqual(await geometry(), { visible: true, x: 956, y: 20, width: 304, height: 152 });
    spawnSync("import", ["-window", "root", path.join(artifactsDir(), "meetings.prompt.png")], {
      env: { ...process.env, DISPLAY: app.h.display },
    });
    await until(async () => (await promptEvents()).length > 0, "meeting-prompt-state");
    assert.deepEqual(await promptEvents(), [{ source: "zoom" }]);
    assert.deepEqual((await call("get_meeting_prompt_state")).value, { source: "zoom" });
    assert.ok(app.h.logLines().some((l) => l.fields?.message === "showing meeting prompt" && l.fields.source === "zoom"));

    // Switching on again starts no second detector and changes nothing.
    assert.equal((await call("set_meeting_detection_enabled", { enabled: true })).value, null);
    assert.equal(promptThreads(), 1);
    assert.equal(await promptVisible(), true);
  });

  test("zoom turning into teams shows the prompt again with teams", async () => {
    streams("Microsoft Teams");
    await until(async () => (await promptEvents()).length > 1, "a second meeting-prompt-state");
    assert.deepEqual(await promptEvents(), [{ source: "zoom" }, { source: "teams" }]);
    assert.equal(await promptVisible(), true);
  });

  test("a dismissed prompt stays away for the rest of that meeting", async () => {
    assert.equal((await call("dismiss_meeting_prompt")).value, null);
    await until(async () => !(await promptVisible()), "the prompt hidden");
    const seen = stateLines().length;
    streams("zoom");
    await detectorSaid("zoom", seen);
    await sleep(500);
    assert.equal(await promptVisible(), false);
    assert.equal((await promptEvents()).length, 2);
    assert.equal((await call("get_meeting_prompt_state")).value, null);
  });

  test("a meeting that starts during a recording is never offered, not even after it", async () => {
    let seen = stateLines().length;
    streams();
    await detectorSaid("none", seen);
    await call("test_meeting_recording", { started: true });
    seen = stateLines().length;
    streams("zoom");
    await detectorSaid("zoom", seen);
    await call("test_meeting_recording", { started: false });
    await sleep(QUIET_MS);
    assert.equal(await promptVisible(), false);
    assert.equal((await call("get_meeting_prompt_state")).value, null);

    // Once that meeting is over, the next one is offered.
    seen = stateLines().length;
    streams();
    await detectorSaid("none", seen);
    streams("zoom");
    await until(promptVisible, "the prompt for the next meeting");
    assert.deepEqual((await promptEvents()).at(-1), { source: "zoom" });
  });

  test("switching off during a hung pass returns in time, hides the prompt and resets", async () => {
    fs.writeFileSync(path.join(fakeDir, "hang"), "");
    // Passes now take two pactl time limits; let one get going.
    await sleep(1000);
    const r = await call("set_meeting_detection_enabled", { enabled: false });
    // One 200 ms wait of the decision loop plus a pass of two 3 s attempts, at most.
    assert.ok(r.ms < 7500, `switching off took ${r.ms} ms`);
    console.log(`switching off during a hung pass took ${Math.round(r.ms)} ms`);
    assert.equal(promptThreads(), 0);
    await until(async () => !(await promptVisible()), "the prompt hidden");
    assert.equal((await call("get_meeting_prompt_state")).value, null);
    assert.equal((await call("get_meeting_detection_enabled")).value, false);
    // The hung pactl children were killed and reaped.
    await until(() => !runProcesses(app.h.token).some((p) => p.cmd[0] === "sleep"), "no hung pactl left");

    // Off: a meeting offers nothing.
    fs.rmSync(path.join(fakeDir, "hang"));
    streams("zoom");
    await sleep(QUIET_MS);
    assert.equal(await promptVisible(), false);
    assert.equal(
      JSON.parse(fs.readFileSync(path.join(app.h.dirs.data, APP_ID, "app_config.json"), "utf8"))[
        "recording.meetingDetectionEnabled"
      ],
      false,
    );

    // A quick on and off never runs two detectors.
    await call("set_meeting_detection_enabled", { enabled: true });
    assert.equal(promptThreads(), 1);
    const off = await call("set_meeting_detection_enabled", { enabled: false });
    assert.ok(off.ms < 7500, `switching off took ${off.ms} ms`);
    assert.equal(promptThreads(), 0);
  });

  test("meeting_prompt_ready with nothing pending hides the calling window", async () => {
    assert.equal((await geometry("main")).visible, true);
    assert.equal((await call("meeting_prompt_ready")).value, null);
    await until(async () => !(await geometry("main")).visible, "the calling window hidden");
  });
});
