// The daverizezi command in the real program: the real server with a
// generated model on spoken audio, and the fake server for the failures.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import net from "node:net";
import path from "node:path";
import { spawn } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { appPath, appUnderTest, builtPrograms, commitHash, missingTools, serverStandIn, skipUnlessBuilt, until } from "./harness.mjs";

const { buildRoot, realServer, modelGen, fakeServer } = builtPrograms();
const skip = skipUnlessBuilt([realServer, modelGen, fakeServer]);

// The program finds the server on its PATH: the real one, or the fake with
// the variables of the last `server.use("fake", ...)`.
const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-dav-"));
const server = skip ? null : serverStandIn(work, { real: realServer, fake: fakeServer });
if (!skip) process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const app = skip ? null : appUnderTest("daverizezi", { before, after });
after(() => fs.rmSync(work, { recursive: true, force: true }));

// Both groups load this model; the first to ask makes it.
const model = path.join(work, "model.bin");
function makeModel() {
  if (fs.existsSync(model)) return;
  const r = spawnSync(modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
  assert.equal(r.status, 0, `model generator failed: ${r.stderr}`);
}

async function call(cmd, args = {}) {
  const { ms, ...reply } = await app.s.invoke(cmd, args);
  return { ...reply, ms };
}

// Collects every event of `names` into one ordered list in the page.
function collect(names) {
  return app.s.evaluate(async (list) => {
    for (const off of window.__davUnlisten ?? []) off();
    window.__davUnlisten = [];
    window.__davEvents = [];
    for (const name of list) {
      const off = await window.__NEMBROSA__.event.listen(name, (e) => window.__davEvents.push([e.event, e.payload]));
      window.__davUnlisten.push(off);
    }
    return true;
  }, names);
}
const collected = () => app.s.execute(() => window.__davEvents.splice(0));

// Starts the command in the page and returns at once; `settled(key)` waits for it.
function start(key, args) {
  return app.s.execute(
    (k, a) => {
      window.__davJobs ??= {};
      const job = { started: performance.now() };
      window.__davJobs[k] = job;
      window.__NEMBROSA__.invoke("daverizezi", a).then(
        (value) => Object.assign(job, { ok: true, value, at: performance.now() }),
        (error) => Object.assign(job, { ok: false, error, at: performance.now() }),
      );
      return true;
    },
    key,
    args,
  );
}
function settled(key, timeoutMs = 60_000) {
  return app.s.waitFor((k) => (window.__davJobs[k].at ? window.__davJobs[k] : false), { timeoutMs, what: key }, key);
}
const emitAbort = (id) => app.s.execute((i) => window.__NEMBROSA__.event.emit("abort_daverizezi", i), id);

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(f[11]) + Number(f[12]);
}
function serverPid() {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      const env = fs.readFileSync(`/proc/${entry}/environ`, "utf8");
      if (cmd[0] === realServer && env.includes(`NEMBROSA_E2E_RUN=${app.h.token}`)) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

describe("daverizezi", { skip }, () => {
  let wav, mp3, longWav;
  before(() => {
    // The set-up installs both; without them these tests cannot make their audio.
    const tools = missingTools(["espeak-ng", "ffmpeg"]);
    if (tools.length) throw new Error(`missing tools: ${tools.join(", ")} (run scripts/setup.sh)`);
    makeModel();
    wav = path.join(work, "speech.wav");
    mp3 = path.join(work, "speech.mp3");
    longWav = path.join(work, "long.wav");
    assert.equal(spawnSync("espeak-ng", ["-w", wav, "Hello world. This is a short test of the transcription."]).status, 0);
    assert.equal(spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-i", wav, mp3]).status, 0);
    assert.equal(
      spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-stream_loop", "80", "-i", wav, "-c", "copy", longWav]).status,
      0,
    );
  });

  test("path and server checks reject before any work", async () => {
    const cases = [
      [{ path: path.join(work, "nope.wav") }, "invalid_request", `Audio file not found: ${path.join(work, "nope.wav")}`],
      [{ path: work }, "invalid_request", `Path is not a file: ${work}`],
      [{ path: wav }, "no_model", "Please load model first"],
    ];
    for (const [options, code, message] of cases) {
      const r = await call("daverizezi", { options, transcriptionId: "x" });
      assert.deepEqual({ ok: r.ok, error: r.error }, { ok: false, error: { code, message } }, options.path);
    }
    const bad = await call("daverizezi", { options: { path: wav, n_threads: 4.5 }, transcriptionId: null });
    assert.equal(bad.ok, false);
    assert.match(String(bad.error), /^invalid args `options` for command `daverizezi`: /);

    // A server without a model answers for itself.
    const started = await call("start_api_server", { unloadTimeoutMinutes: 5 });
    assert.equal(started.ok, true, JSON.stringify(started.error));
    const r = await call("daverizezi", { options: { path: wav } });
    assert.equal(r.ok, false);
    assert.equal(r.error.code, "no_model");
  });

  test("a WAV and an MP3 stream stages, segments and progress, then the reply", async () => {
    const load = await call("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: true });
    assert.equal(load.ok, true, JSON.stringify(load.error));
    await collect(["daverizezi_stage", "new_segment", "daverizezi_progress", "daverizezi_restart"]);
    for (const file of [wav, mp3]) {
      const r = await call("daverizezi", { options: { path: file }, transcriptionId: "job" });
      assert.equal(r.ok, true, JSON.stringify(r.error));
      // The driver's serialisation reorders members (installed.test.mjs checks the order in the page).
      assert.deepEqual(Object.keys(r.value).sort(), ["processing_time_sec", "segments"]);
      assert.ok(Number.isInteger(r.value.processing_time_sec));
      const events = await collected();
      const names = events.map(([n]) => n);
      assert.ok(names.includes("daverizezi_stage"), names.join());
      assert.ok(!names.includes("daverizezi_restart"));
      const segs = events.filter(([n]) => n === "new_segment").map(([, p]) => p);
      assert.deepEqual(segs, r.value.segments);
      assert.ok(r.value.segments.length > 0, file);
      // Stages come before the first segment; progress values are numbers.
      assert.ok(names.indexOf("daverizezi_stage") < Math.max(0, names.indexOf("new_segment")) || !segs.length);
      for (const [n, p] of events) if (n === "daverizezi_progress") assert.equal(typeof p, "number");
    }
  });

  test("abort resolves at once and per id, while other commands still answer", async () => {
    await collect(["new_segment"]);
    await start("a", { options: { path: longWav }, transcriptionId: "a" });
    await start("b", { options: { path: longWav }, transcriptionId: "b" });
    await sleep(1500);
    const url = await call("get_api_base_url", {});
    assert.equal(url.ok, true);
    assert.ok(url.ms < 500, `get_api_base_url took ${url.ms} ms`);

    await emitAbort("other");
    await emitAbort("a");
    const t0 = Date.now();
    const a = await settled("a", 5_000);
    assert.ok(Date.now() - t0 < 1_000 + 300, `abort took ${Date.now() - t0} ms`);
    assert.equal(a.ok, true, JSON.stringify(a.error));
    assert.ok(Number.isInteger(a.value.processing_time_sec));
    assert.equal(await app.s.execute(() => !window.__davJobs.b.at), true, "b must still run");

    await emitAbort("b");
    const b = await settled("b", 5_000);
    assert.equal(b.ok, true, JSON.stringify(b.error));
  });

  // A cancel ends the streamed reply at once, so the server sees the disconnect.
  test("after an abort the server goes idle", async () => {
    await start("c", { options: { path: longWav }, transcriptionId: "c" });
    await sleep(1000);
    await emitAbort("c");
    await settled("c", 5_000);
    const pid = serverPid();
    assert.ok(pid, "the server process");
    await sleep(1500);
    const before = cpuTicks(pid);
    await sleep(1000);
    const used = cpuTicks(pid) - before;
    assert.ok(used < 30, `server still busy: ${used} ticks in 1 s`);
  });

  test("the fake server: GPU failures are retried once on the CPU when the rule allows", async () => {
    const events = (lines) => {
      const file = path.join(work, `events-${Math.random().toString(36).slice(2)}.ndjson`);
      fs.writeFileSync(file, lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
      return file;
    };
    const cpuOk = events([
      { type: "stage", stage: "cpu" },
      { type: "segment", start: 0, end: 1.5, text: "second" },
      { type: "result", text: "second" },
    ]);
    const gpuSegment = { type: "segment", start: 0, end: 1, text: "first" };
    const cases = [
      { name: "error without code", gpu: [gpuSegment, { type: "error", message: "boom" }], retried: true },
      { name: "stream ends early", gpu: [gpuSegment], retried: true },
      { name: "one allocation text", gpu: [{ type: "error", message: "memory allocation of 12 bytes" }], retried: true },
      {
        name: "out of memory code",
        gpu: [{ type: "error", code: "gpu_out_of_memory", message: "no VRAM" }],
        retried: false,
        error: { code: "gpu_out_of_memory", message: "no VRAM" },
      },
      {
        name: "both allocation texts",
        gpu: [{ type: "error", message: "memory allocation of 12 bytes failed" }],
        retried: false,
        error: { code: "internal_error", message: "memory allocation of 12 bytes failed" },
      },
    ];
    for (const c of cases) {
      // A fresh server per case, so that it starts with the case's behaviour on the GPU.
      await call("stop_api_server", {});
      server.use("fake", { FAKE_EVENTS_FILE: cpuOk, FAKE_GPU_EVENTS_FILE: events(c.gpu) });
      const load = await call("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 7, noGpu: false });
      assert.equal(load.ok, true, `${c.name}: ${JSON.stringify(load.error)}`);
      await collect(["daverizezi_restart", "new_segment"]);
      const r = await call("daverizezi", { options: { path: wav }, transcriptionId: "f" });
      const seen = await collected();
      const restarts = seen.filter(([n]) => n === "daverizezi_restart");
      if (c.retried) {
        assert.equal(r.ok, true, `${c.name}: ${JSON.stringify(r.error)}`);
        assert.deepEqual(restarts, [["daverizezi_restart", "f"]], c.name);
        assert.deepEqual(r.value.segments.map((s) => s.text), ["second"], c.name);
        assert.equal(r.value.processing_time_sec, 0, c.name);
      } else {
        assert.deepEqual({ ok: r.ok, error: r.error }, { ok: false, error: c.error }, c.name);
        assert.deepEqual(restarts, [], c.name);
      }
    }
    const logs = spawnSync("sh", ["-c", `grep -rl server_gpu_daverizezi_fallback '${app.h.root}'`], { encoding: "utf8" });
    assert.ok(logs.stdout.trim().length > 0, "the fallback event was recorded");

    // The CPU reload itself fails: the first failure's code and message lead.
    const gpuFail = events([{ type: "error", message: "boom" }]);
    await call("stop_api_server", {});
    server.use("fake", { FAKE_GPU_EVENTS_FILE: gpuFail });
    const load = await call("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 7, noGpu: false });
    assert.equal(load.ok, true, JSON.stringify(load.error));
    server.use("fake", { FAKE_LOAD_REFUSE: "1" });
    const r = await call("daverizezi", { options: { path: wav }, transcriptionId: null });
    assert.equal(r.ok, false);
    assert.equal(r.error.code, "internal_error");
    assert.equal(r.error.message, "boom\n\nRetrying on the CPU failed: nembrosa-transcribe-server load_model failed: gpu init failed");
    server.use("real");
  });

  test("progress reaches every window and the taskbar through the launcher entry", async () => {
    const file = path.join(work, "progress.ndjson");
    const lines = [0, 1, 42, 150].map((p) => ({ type: "progress", progress: p }));
    fs.writeFileSync(file, [...lines, { type: "result", text: "" }].map((l) => JSON.stringify(l)).join("\n") + "\n");
    await call("stop_api_server", {});
    server.use("fake", { FAKE_EVENTS_FILE: file });
    const load = await call("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 7, noGpu: true });
    assert.equal(load.ok, true, JSON.stringify(load.error));
    const monitor = spawn("dbus-monitor", ["--session", "interface='com.canonical.Unity.LauncherEntry'"], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    let out = "";
    monitor.stdout.on("data", (d) => (out += d));
    // Only values above 1 show the bar (150 shows a full one); the end hides it.
    const shown = () =>
      [...out.matchAll(/"progress"\s+variant\s+double ([\d.e+-]+)\s+\)\s+dict entry\(\s+string "progress-visible"\s+variant\s+boolean (\w+)/g)]
        .map((m) => [Number(m[1]), m[2]]);
    try {
      // The bus takes the monitor's name away once its match rules are in place.
      await until(() => /member=NameLost/.test(out), "dbus-monitor to become a monitor", { timeoutMs: 5000 });
      await collect(["daverizezi_progress"]);
      const r = await call("daverizezi", { options: { path: wav }, transcriptionId: null });
      assert.equal(r.ok, true, JSON.stringify(r.error));
      await until(() => shown().some(([, visible]) => visible === "false"), "the signal that hides the bar", {
        timeoutMs: 5000,
      }).catch(() => {});
    } finally {
      monitor.kill();
    }
    assert.deepEqual((await collected()).map(([, p]) => p), [0, 1, 42, 150]);
    assert.deepEqual(shown(), [[0.42, "true"], [1, "true"], [0, "false"]], out);
    server.use("real");
    await call("stop_api_server", {});
  });
});

describe("information commands", { skip }, () => {
  before(() => {
    server.use("real");
    makeModel();
  });

  test("the build and process facts", async () => {
    const cpuAvx2 = /\bavx2\b/.test(fs.readFileSync("/proc/cpuinfo", "utf8"));
    const cases = [
      ["get_build_features", (v) => assert.deepEqual(v, [])],
      ["get_commit_hash", (v) => assert.equal(v, commitHash())],
      ["is_avx2_enabled", (v) => assert.equal(v, cpuAvx2)],
      ["get_argv", (v) => assert.deepEqual([v[0], v.includes("--automation")], [appPath(), false])],
      ["get_logs_folder", (v) => assert.ok(path.isAbsolute(v))],
      ["get_models_folder", (v) => assert.equal(v, path.join(app.h.dirs.data, "com.nembrosa.daverizezi"))],
      ["get_logs", (v) => assert.match(v, /nembrosa_daverizezi/)],
      ["show_temp_path", (v) => assert.equal(v, null)],
      ["show_log_path", (v) => assert.equal(v, null)],
    ];
    for (const [cmd, check] of cases) {
      const r = await call(cmd, {});
      assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
      check(r.value);
    }
  });

  test("the crash file is seen, moved aside once, then missing", async () => {
    // The server's temporary folder is the staging folder.
    assert.equal((await call("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: true })).ok, true);
    const env = fs.readFileSync(`/proc/${serverPid()}/environ`, "utf8").split("\0");
    const staging = env.find((e) => e.startsWith("TMPDIR=")).slice("TMPDIR=".length);
    await call("stop_api_server", {});
    assert.equal((await call("is_crashed_recently")).value, false);
    fs.writeFileSync(path.join(staging, "crash.txt"), "boom");
    assert.equal((await call("is_crashed_recently")).value, true);
    assert.deepEqual((await call("rename_crash_file")).value, null);
    assert.equal(fs.readFileSync(path.join(staging, "crash.1.txt"), "utf8"), "boom");
    assert.equal((await call("is_crashed_recently")).value, false);
    const again = await call("rename_crash_file");
    assert.equal(again.ok, false);
    assert.match(String(again.error), /^Can't delete file/);
  });

  test("is_online asks only the given loopback endpoints", async () => {
    const server = net.createServer((s) => s.destroy());
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const open = `127.0.0.1:${server.address().port}`;
    const closedServer = net.createServer();
    await new Promise((r) => closedServer.listen(0, "127.0.0.1", r));
    const closed = `127.0.0.1:${closedServer.address().port}`;
    await new Promise((r) => closedServer.close(r));
    const cases = [
      [[open, closed], 500, true],
      [[closed], 500, false],
      [[closed, "not-an-address"], null, false],
    ];
    for (const [testProbes, timeout, expected] of cases) {
      const r = await call("is_online", { timeout, testProbes });
      assert.deepEqual({ ok: r.ok, value: r.value }, { ok: true, value: expected }, testProbes.join());
    }
    server.close();
    const bad = await call("is_online", { timeout: -1, testProbes: [closed] });
    assert.match(String(bad.error), /^invalid args `timeout` for command `is_online`: /);
  });
});
