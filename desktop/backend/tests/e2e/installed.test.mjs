// The shipped program as scripts/run.sh starts it: no test hooks, no server
// path in the environment and none on PATH. It must find the recognition
// server beside itself, load a generated model and transcribe spoken audio,
// and its replies and events keep their members in the documented order.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { appUnderTest, runProcesses } from "./harness.mjs";

const shipped = process.env.NEMBROSA_E2E_SHIPPED_APP;
if (!shipped || !path.isAbsolute(shipped)) throw new Error("NEMBROSA_E2E_SHIPPED_APP must name the shipped program");
const besideIt = path.join(path.dirname(shipped), "nembrosa-transcribe-server");
const modelGen = process.env.NEMBROSA_E2E_MODELGEN;
for (const tool of ["espeak-ng"]) {
  if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) throw new Error(`${tool} is missing (run scripts/setup.sh)`);
}
delete process.env.NEMBROSA_SERVER_PATH;
const onPath = (process.env.PATH ?? "")
  .split(":")
  .filter((d) => d && fs.existsSync(path.join(d, "nembrosa-transcribe-server")));
assert.deepEqual(onPath, [], "no recognition server may be on PATH for this test");

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-installed-"));
const app = appUnderTest("installed", { before, after, binary: shipped });

function serverExecutables(token) {
  return runProcesses(token)
    .filter((p) => path.basename(p.cmd[0]) === "nembrosa-transcribe-server" && p.state !== "Z")
    .map((p) => p.exe);
}

describe("the shipped program", () => {
  let model, wav;
  before(() => {
    assert.ok(fs.existsSync(besideIt), `the build puts the server beside the program: ${besideIt}`);
    model = path.join(work, "model.bin");
    const r = spawnSync(modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
    assert.equal(r.status, 0, `model generator failed: ${r.stderr}`);
    wav = path.join(work, "speech.wav");
    assert.equal(spawnSync("espeak-ng", ["-w", wav, "Hello world. This is a short test of the transcription."]).status, 0);
  });
  after(() => fs.rmSync(work, { recursive: true, force: true }));

  test("loads a model from its page with the server beside it and transcribes a WAV in order", async () => {
    const result = await app.s.executeAsync(
      `const [model, wav, done] = arguments;
       const api = window.__NEMBROSA__;
       (async () => {
         const segments = [];
         const off = await api.event.listen("new_segment", (e) => segments.push(Object.keys(e.payload)));
         const metadata = await api.invoke("get_model_metadata", { modelPath: model });
         await api.invoke("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: true });
         const reply = await api.invoke("daverizezi", { options: { path: wav }, transcriptionId: "installed" });
         await new Promise((r) => setTimeout(r, 300));
         off();
         return {
           metadataKeys: Object.keys(metadata),
           capabilityKeys: Object.keys(metadata.capabilities),
           replyKeys: Object.keys(reply),
           replySegmentKeys: reply.segments.map((s) => Object.keys(s)),
           eventSegmentKeys: segments,
           texts: reply.segments.map((s) => s.text),
         };
       })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e?.message ?? JSON.stringify(e)) }));`,
      model,
      wav,
    );
    assert.equal(result.ok, true, result.e);
    const v = result.v;
    assert.deepEqual(serverExecutables(app.h.token), [besideIt]);
    assert.deepEqual(v.metadataKeys, ["format", "capabilities"]);
    assert.deepEqual(v.capabilityKeys, [
      "engine",
      "requires_vad",
      "languages",
      "language_detection",
      "streaming",
      "translation",
      "timestamps",
      "text_prompts",
    ]);
    assert.deepEqual(v.replyKeys, ["processing_time_sec", "segments"]);
    assert.ok(v.replySegmentKeys.length > 0, "segments from the spoken audio");
    for (const keys of [...v.replySegmentKeys, ...v.eventSegmentKeys]) {
      assert.deepEqual(keys.slice(0, 3), ["start", "stop", "text"]);
    }
    assert.equal(v.eventSegmentKeys.length, v.replySegmentKeys.length);
  });
});
