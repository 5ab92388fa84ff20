// Recording and the file commands in the real program: a private sound
// server paces the microphone, a slow ffmpeg shows the finish stays off the
// main thread, and the result is transcribed with a generated model.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { appPath, appUnderTest, builtPrograms, missingTools, serverStandIn, skipUnlessBuilt, until } from "./harness.mjs";
import { startTestMicrophone } from "./sound.mjs";

const { buildRoot, realServer, modelGen, fakeServer } = builtPrograms();
const tools = missingTools(["pulseaudio", "ffmpeg", "soxi"]);
const skip = skipUnlessBuilt([realServer, modelGen, fakeServer]);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-rec-"));
const server = skip ? null : serverStandIn(work, { real: realServer, fake: fakeServer });
// An ffmpeg that waits while the file "slow" exists, then runs the real one.
const slowFlag = path.join(work, "slow");
if (!skip) {
  fs.writeFileSync(
    path.join(server.binDir, "ffmpeg"),
    `#!/bin/sh\nif [ -e '${slowFlag}' ]; then sleep 3; fi\nexec /usr/bin/ffmpeg "$@"\n`,
    { mode: 0o755 },
  );
  process.env.PATH = `${server.binDir}:${process.env.PATH}`;
}

let pulse = null;
const app = skip
  ? null
  : appUnderTest("recording", {
      before,
      after,
      prepare: async (h) => {
        if (tools.length) throw new Error(`missing tools: ${tools.join(", ")} (run scripts/setup.sh)`);
        pulse = await startTestMicrophone(h, work);
        await sleep(1000);
        fs.writeFileSync(path.join(h.dirs.config, "user-dirs.dirs"), 'XDG_DOCUMENTS_DIR="$HOME/Papers"\n');
      },
    });
after(() => {
  pulse?.kill("SIGKILL");
  fs.rmSync(work, { recursive: true, force: true });
});

const call = (cmd, args = {}) => app.s.invoke(cmd, args);

describe("file and path commands", { skip }, () => {
  test("answer from the page", async () => {
    const home = app.h.dirs.home;
    const dst = path.join(work, "talk.mp4");
    fs.writeFileSync(path.join(work, "talk.srt"), "");
    const cases = [
      ["get_path_dst", { src: dst, suffix: ".srt" }, path.join(work, "talk (1).srt")],
      ["get_save_path", { srcPath: "/media/talk.mp4", targetExt: "srt" }, { name: "talk.srt", path: "/media/talk.srt" }],
      ["get_default_projects_path", {}, path.join(home, "Papers", "Nembrosa Daverizezi")],
      ["get_ffmpeg_path", {}, path.join(server.binDir, "ffmpeg")],
      ["pick_media_paths", { extensions: ["mp3"] }, null],
      ["open_path", { path: path.join(work, "talk.srt") }, null],
      ["glob_files", { folder: work, patterns: ["SRT"], recursive: false }, [path.join(work, "talk.srt")]],
    ];
    for (const [cmd, args, want] of cases) {
      const r = await call(cmd, args);
      assert.deepEqual({ ok: r.ok, value: r.value }, { ok: true, value: want }, cmd);
    }
    const bad = await call("get_path_dst", { src: "/", suffix: ".srt" });
    assert.equal(bad.ok, false);
    assert.match(String(bad.error), /^filename/);
    const temp = await call("get_temp_path", { ext: ".MP3" });
    assert.match(path.basename(temp.value), /^\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}-[A-Za-z0-9]{10}\.mp3$/);
  });
});

describe("recording", { skip }, () => {
  test("record from the paced device, stop, and transcribe the result", async () => {
    const devices = await call("get_audio_devices");
    assert.equal(devices.ok, true, JSON.stringify(devices.error));
    const mic = devices.value.find((d) => d.id === "alsa:nembrosa_mic");
    assert.deepEqual(mic, { isDefault: false, isInput: true, id: "alsa:nembrosa_mic", name: "Test microphone" });

    await app.s.evaluate(async () => {
      window.__rec = [];
      for (const name of ["record_level", "record_finish", "record_error"]) {
        await window.__NEMBROSA__.event.listen(name, (e) => window.__rec.push([e.event, e.payload, performance.now()]));
      }
    });
    const offered = await call("test_meeting_prompt", { offer: true });
    assert.deepEqual(offered.value, { recordings: 0, pending: true, handled: false });
    // Page time before the start: every level is sent after it.
    const before = await app.s.execute(() => performance.now());
    const started = await call("start_record", { devices: [mic], recordingName: "Stand-up: day 1" });
    assert.deepEqual(started, { ...started, ok: true, value: { deviceFallbacks: [] } });
    // The prompt on screen is taken down and its meeting counts as handled while this records.
    const during = await call("test_meeting_prompt");
    assert.deepEqual(during.value, { recordings: 1, pending: false, handled: true });
    // The sound server takes a moment to begin; then two seconds.
    await app.s.waitFor(() => window.__rec.some((e) => e[0] === "record_level"), { timeoutMs: 10_000, what: "a level" });
    await sleep(2000);
    const [levels, now] = await app.s.execute(() => [
      window.__rec.filter((e) => e[0] === "record_level").map((e) => e[2]),
      performance.now(),
    ]);
    assert.ok(levels.length >= 12, `only ${levels.length} levels in 2 s`);
    // One level per 100 ms at most: counted over the whole run, since a late
    // delivery can bunch two at the page without the program sending them closer.
    const most = Math.floor((now - before) / 100) + 1;
    assert.ok(levels.length <= most, `${levels.length} levels in ${Math.round(now - before)} ms`);

    fs.writeFileSync(slowFlag, "");
    await app.s.execute(() => window.__NEMBROSA__.event.emit("stop_record", null));
    // The finish waits for the slow ffmpeg: the page is still answered meanwhile.
    const echo = await call("test_echo", { value: 7 });
    assert.deepEqual({ ok: echo.ok, value: echo.value }, { ok: true, value: 7 });
    assert.ok(echo.ms < 1000, `an invoke took ${echo.ms} ms during the finish`);
    const finishedEarly = await app.s.execute(() => window.__rec.some((e) => e[0] === "record_finish"));
    assert.equal(finishedEarly, false);
    fs.rmSync(slowFlag);
    // A second stop for the same recording changes nothing.
    await app.s.execute(() => window.__NEMBROSA__.event.emit("stop_record", null));
    const finish = await app.s.waitFor(() => window.__rec.find((e) => e[0] === "record_finish")?.[1], {
      timeoutMs: 30_000,
      what: "record_finish",
    });
    assert.equal(finish.name, "Stand-up_ day 1.wav");
    assert.equal(finish.warning, null);
    // The main window's interface keeps every finished recording as a saved
    // project: the staged file moves into it.
    const projects = path.join(app.h.dirs.home, "Papers", "Nembrosa Daverizezi");
    const recorded = await until(() => {
      const dir = fs.existsSync(projects) && fs.readdirSync(projects).find((d) => d.startsWith("Record-Stand-up_ day 1-"));
      // A copy, then the staged file's removal: both stand for a moment.
      const moved = dir && fs.existsSync(path.join(projects, dir, "transcript.json")) && !fs.existsSync(finish.path);
      return moved && path.join(projects, dir, "audio.wav");
    }, "the recording moved into a project", { timeoutMs: 10_000 });
    const soxi = (flag) => spawnSync("soxi", [flag, recorded], { encoding: "utf8" }).stdout.trim();
    assert.deepEqual([soxi("-r"), soxi("-c"), soxi("-b")], ["16000", "1", "16"]);
    const length = Number(soxi("-D"));
    assert.ok(length > 1.8 && length < 3.5, `a ${length} s recording for 2 s`);
    await sleep(1000);
    const finishes = await app.s.execute(() => window.__rec.filter((e) => e[0] === "record_finish").length);
    assert.equal(finishes, 1);
    const stopped = await call("test_meeting_prompt");
    assert.deepEqual(stopped.value, { recordings: 0, pending: false, handled: true });

    const model = path.join(work, "model.bin");
    const gen = spawnSync(modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
    assert.equal(gen.status, 0, gen.stderr);
    const load = await call("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: true });
    assert.equal(load.ok, true, JSON.stringify(load.error));
    const r = await call("daverizezi", { options: { path: recorded }, transcriptionId: "rec" });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.ok(Array.isArray(r.value.segments));
  });
});
