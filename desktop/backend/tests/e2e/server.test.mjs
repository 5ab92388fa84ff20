// The transcription-server commands in the real program, with the real
// server and a model generated for the run.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, appPath, appUnderTest } from "./harness.mjs";

// The program and the server sit in different folders of the build tree; the
// program finds the server on its PATH, one of its documented places.
const buildRoot = path.resolve(path.dirname(appPath()), "..", "..");
const serverBin = path.join(buildRoot, "bin", "nembrosa-transcribe-server");
const modelGen = path.join(buildRoot, "desktop", "transcribe-server", "tests", "nembrosa-test-modelgen");
const missing = [serverBin, modelGen].filter((p) => !fs.existsSync(p));
const skip = missing.length ? `not built in this tree: ${missing.join(", ")}` : false;
if (!skip) process.env.PATH = `${path.dirname(serverBin)}:${process.env.PATH}`;

const app = skip ? null : appUnderTest("server", { before, after });

// Server processes started for this run (they carry the run's token).
function serverPids(token) {
  const pids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      const env = fs.readFileSync(`/proc/${entry}/environ`, "utf8");
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const state = stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
      if (path.basename(cmd[0]) === "nembrosa-transcribe-server" && cmd[1] === "serve" &&
          env.includes(`NEMBROSA_E2E_RUN=${token}`) && state !== "Z") {
        pids.push(Number(entry));
      }
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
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

async function waitUntil(what, fn, timeoutMs = 10_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

describe("transcription server commands", { skip }, () => {
  let model;
  before(() => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-model-"));
    model = path.join(dir, "model.bin");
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
    await waitUntil("api.baseUrl in the config file", () => storedConfig(app.h)["api.baseUrl"] === url);
    const pids = serverPids(app.h.token);
    assert.equal(pids.length, 1);

    assert.deepEqual(await call("stop_api_server", {}), { ok: true, value: true });
    await waitUntil("the server to be gone", () => serverPids(app.h.token).length === 0);
    assert.equal(fs.existsSync(`/proc/${pids[0]}`) && serverPids(app.h.token).includes(pids[0]), false);
    await assert.rejects(fetch(`${url}/health`));
    assert.deepEqual(await call("get_api_base_url", {}), { ok: true, value: null });
    assert.equal("api.baseUrl" in storedConfig(app.h), false);
    assert.deepEqual(await call("stop_api_server", {}), { ok: true, value: false });
  });
});
