// The transcription-server commands in the real program, with the real
// server and a model generated for the run, and the fake server where the
// real one cannot be made to fail.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, appPath, appUnderTest, runProcesses, serverStandIn, skipUnlessBuilt, until } from "./harness.mjs";

// The program and the server sit in different folders of the build tree; the
// program finds the server on its PATH, one of its documented places.
const buildRoot = path.resolve(path.dirname(appPath()), "..", "..");
const serverBin = path.join(buildRoot, "bin", "nembrosa-transcribe-server");
const modelGen = path.join(buildRoot, "desktop", "transcribe-server", "tests", "nembrosa-test-modelgen");
const fakeServer = path.join(path.dirname(appPath()), "fake_transcribe_server");
const skip = skipUnlessBuilt([serverBin, modelGen, fakeServer]);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-server-"));
const server = skip ? null : serverStandIn(work, { real: serverBin, fake: fakeServer });
if (!skip) process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const app = skip ? null : appUnderTest("server", { before, after });
after(() => fs.rmSync(work, { recursive: true, force: true }));

// Server processes started for this run (they carry the run's token).
function serverPids(token) {
  return runProcesses(token)
    .filter((p) => path.basename(p.cmd[0]) === "nembrosa-transcribe-server" && p.cmd[1] === "serve" && p.state !== "Z")
    .map((p) => p.pid);
}

function storedConfig(h) {
  const file = path.join(h.dirs.data, APP_ID, "app_config.json");
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    return {};
  }
}

// A command's reply without the timing the harness adds.
async function call(cmd, args = {}) {
  const { ms: _ms, ...reply } = await app.s.invoke(cmd, args);
  return reply;
}

// What the fake server wrote down about each of its starts.
function fakeSpawns(log) {
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((l) => l.event === "spawn");
}

describe("transcription server commands", { skip }, () => {
  let model;
  before(() => {
    model = path.join(work, "model.bin");
    const r = spawnSync(modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
    assert.equal(r.status, 0, `model generator failed: ${r.stderr}`);
  });

  test("load_model, metadata and devices", async () => {
    const load = await call("load_model", {
      modelPath: model,
      gpuDevice: null,
      unloadTimeoutMinutes: 5,
      noGpu: false,
    });
    assert.deepEqual(load, { ok: true, value: model });
    assert.equal(serverPids(app.h.token).length, 1);

    const meta = await call("get_model_metadata", { modelPath: model });
    assert.equal(meta.ok, true, JSON.stringify(meta.error));
    assert.equal(typeof meta.value.format, "string");
    const caps = meta.value.capabilities;
    // Key order does not survive the page bridge; the members do.
    assert.deepEqual(Object.keys(caps).sort(), [
      "engine", "language_detection", "languages", "requires_vad",
      "streaming", "text_prompts", "timestamps", "translation",
    ]);
    assert.equal(typeof caps.engine, "string");
    assert.ok(Array.isArray(caps.languages) && caps.languages.length > 0);
    for (const k of ["requires_vad", "language_detection", "streaming", "translation", "timestamps", "text_prompts"]) {
      assert.equal(typeof caps[k], "boolean", k);
    }
    // The same held server answered.
    assert.equal(serverPids(app.h.token).length, 1);

    assert.deepEqual(await call("get_gpu_devices", {}), { ok: true, value: [] });

    const bad = await call("load_model", { modelPath: model, gpuDevice: "x", unloadTimeoutMinutes: 5, noGpu: true });
    assert.equal(bad.ok, false);
    assert.match(String(bad.error), /^invalid args `gpuDevice` for command `load_model`: /);
  });

  test("start_api_server publishes a live address and stop_api_server ends the server", async () => {
    const started = await call("start_api_server", { unloadTimeoutMinutes: 5 });
    assert.equal(started.ok, true, JSON.stringify(started.error));
    const url = started.value;
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
    const health = await fetch(`${url}/health`);
    assert.equal(health.status, 200);
    assert.deepEqual(await call("get_api_base_url", {}), { ok: true, value: url });
    await until(() => storedConfig(app.h)["api.baseUrl"] === url, "api.baseUrl in the config file");
    const pids = serverPids(app.h.token);
    assert.equal(pids.length, 1);

    assert.deepEqual(await call("stop_api_server", {}), { ok: true, value: true });
    await until(() => serverPids(app.h.token).length === 0, "the server to be gone");
    assert.equal(fs.existsSync(`/proc/${pids[0]}`) && serverPids(app.h.token).includes(pids[0]), false);
    await assert.rejects(fetch(`${url}/health`));
    assert.deepEqual(await call("get_api_base_url", {}), { ok: true, value: null });
    assert.equal("api.baseUrl" in storedConfig(app.h), false);
    assert.deepEqual(await call("stop_api_server", {}), { ok: true, value: false });
  });

  test("a build that dies of an illegal instruction gives way to a lower one, which is remembered", async () => {
    const log = path.join(work, "fake-sigill.log");
    server.use("fake", { FAKE_SIGILL: "auto", FAKE_SERVER_LOG: log });
    const load = { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: true };
    assert.equal("server.cpuVariant" in storedConfig(app.h), false);

    assert.deepEqual(await call("load_model", load), { ok: true, value: model });
    assert.equal(storedConfig(app.h)["server.cpuVariant"], "baseline");
    // The next start reads the setting and goes straight to the lower build.
    assert.deepEqual(await call("stop_api_server", {}), { ok: true, value: true });
    assert.deepEqual(await call("load_model", load), { ok: true, value: model });
    assert.deepEqual(
      fakeSpawns(log).map((s) => s.env.SERVER_CPU_VARIANT ?? "(unset)"),
      ["(unset)", "baseline", "baseline"],
    );

    assert.deepEqual(await call("stop_api_server", {}), { ok: true, value: true });
    server.use("real");
  });
});
