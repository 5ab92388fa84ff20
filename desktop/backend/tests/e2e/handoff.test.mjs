// The phone handoff in the real program: its six commands answered from the
// page, a phone (the test peer) pairing over loopback and sending a recording
// to transcribe, stalled phones that never slow the page, a command-line run
// beside the window, and a quit with the endpoint running.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import dgram from "node:dgram";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, appPath, missingTools, runProcesses, serverStandIn, startHarness, until } from "./harness.mjs";
import { freeUdpPort, runPeer, testPeer } from "./phone.mjs";

const fakeServer = path.join(path.dirname(appPath()), "fake_transcribe_server");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-handoff-"));
// A command-line run needs a server to relay; the fake one lists no devices.
const server = serverStandIn(work, { real: fakeServer, fake: fakeServer });
server.use("fake");
process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const ORIGIN = "https://phone.test";
const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const configFile = (h) => path.join(h.dirs.data, APP_ID, "app_config.json");
const logged = (h, pattern) => h.logLines().filter((l) => pattern.test(l?.fields?.message ?? ""));
const live = (p) => p.state !== "Z";
const programPids = (h) => runProcesses(h.token).filter((p) => p.exe === appPath() && live(p)).map((p) => p.pid);

// Runs the test peer against the endpoint; resolves with its status and output.
const peer = (port, endpointId, args, options) => runPeer(port, endpointId, args, options);

// Forwards only the first datagram a client sends to `port`: its handshake
// begins at the endpoint and never goes on.
async function firstPacketOnly(port) {
  const front = dgram.createSocket("udp4");
  const back = dgram.createSocket("udp4");
  let forwarded = 0;
  front.on("message", (msg) => {
    if (forwarded++ === 0) back.send(msg, port, "127.0.0.1");
  });
  await new Promise((resolve) => front.bind(0, "127.0.0.1", resolve));
  await new Promise((resolve) => back.bind(0, "127.0.0.1", resolve));
  return {
    port: front.address().port,
    forwarded: () => forwarded > 0,
    close: () => {
      front.close();
      back.close();
    },
  };
}

describe("phone handoff", () => {
  let h;
  let s;
  let port;
  before(async () => {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    port = await freeUdpPort();
    // Trailing slashes are dropped from the origin.
    h = await startHarness("handoff", { env: { NEMBROSA_HANDOFF_LISTEN: `127.0.0.1:${port}`, PWA_ORIGIN: `${ORIGIN}//` } });
    s = await h.newSession();
    await s.waitForPage();
  });
  after(async () => {
    if (h) await h.teardown();
    fs.rmSync(work, { recursive: true, force: true });
  });

  const call = async (cmd, args = {}) => {
    const r = await s.invoke(cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
    return r.value;
  };

  test("the commands answer from the page", async () => {
    const off = await call("handoff_status");
    assert.deepEqual(off, { enabled: false, endpointId: null, pairingUrl: null, pairingId: null, devices: [] });
    // The driver does not keep key order: the page lists its keys itself.
    const keys = await s.evaluate(async () => Object.keys(await window.__NEMBROSA__.invoke("handoff_status")));
    assert.deepEqual(keys, ["enabled", "endpointId", "pairingUrl", "pairingId", "devices"]);

    const on = await call("handoff_start");
    assert.equal(on.enabled, true);
    assert.match(on.endpointId, /^[0-9a-f]{64}$/);
    const link = on.pairingUrl.match(/^(.*)\/#([0-9a-f]{64}):([0-9a-f]{32})$/);
    assert.ok(link, on.pairingUrl);
    assert.deepEqual([link[1], link[2]], [ORIGIN, on.endpointId]);
    assert.equal(on.pairingId, sha256(link[3]));
    assert.deepEqual(await call("handoff_start"), on, "a second start only reports");
    await until(() => JSON.parse(fs.readFileSync(configFile(h), "utf8"))["handoff.enabled"] === true,
      "handoff.enabled in the settings file");

    const fresh = await call("handoff_regenerate_token");
    assert.equal(fresh.endpointId, on.endpointId);
    assert.notEqual(fresh.pairingId, on.pairingId);
    assert.deepEqual(await call("handoff_revoke_device", { deviceId: "0".repeat(32) }), fresh);
    const missingId = await s.invoke("handoff_revoke_device", {});
    assert.equal(missingId.ok, false, "a call without deviceId is refused before the command runs");

    assert.equal(await call("handoff_stop"), null);
    assert.equal((await call("handoff_status")).enabled, false);
    const again = await call("handoff_start");
    assert.equal(again.endpointId, on.endpointId, "the key file keeps the endpoint's id");
    assert.equal(fs.statSync(path.join(h.dirs.data, APP_ID, "handoff", "endpoint.key")).mode & 0o777, 0o600);
  });

  test("a phone pairs over loopback and the page hears of it", async () => {
    const status = await call("handoff_start");
    await s.evaluate(async () => {
      window.__e2ePaired = [];
      window.__e2eActivity = [];
      await window.__NEMBROSA__.event.listen("handoff_paired", (e) => window.__e2ePaired.push(e.payload));
      await window.__NEMBROSA__.event.listen("handoff_activity", (e) => window.__e2eActivity.push(e.payload));
    });
    const code = status.pairingUrl.slice(-32);
    const deviceToken = "00112233445566778899aabbccddeeff";
    const header = JSON.stringify({ token: code, deviceToken, deviceName: "Test phone", op: "pair" });
    const paired = await peer(port, status.endpointId, ["--header", header]);
    assert.equal(paired.code, 0, paired.stderr);
    const line = paired.stdout.match(/^\{"type":"paired","deviceId":"([0-9a-f]{32})"\}\n$/);
    assert.ok(line, paired.stdout);

    const events = await until(() => s.execute(() => (window.__e2ePaired.length ? window.__e2ePaired : null)),
      "handoff_paired in the page");
    assert.deepEqual(events, [
      { pairingId: sha256(code), device: { id: line[1], name: "Test phone", pairedAt: events[0].device.pairedAt } },
    ]);
    const after = await call("handoff_status");
    assert.deepEqual(after.devices, [events[0].device]);
    assert.notEqual(after.pairingId, status.pairingId, "the code is spent");

    // The spent code fails; the error reaches the phone, the log and the page once each.
    const stale = await peer(port, status.endpointId, [
      "--header", JSON.stringify({ token: code, deviceToken: "ffeeddccbbaa99887766554433221100", op: "pair" }),
    ]);
    const message = "This pairing code is no longer valid. Scan a new code from Nembrosa Daverizezi.";
    assert.equal(stale.stdout, `${JSON.stringify({ type: "error", code: "pairing_failed", message })}\n`);
    await until(() => logged(h, /^handoff transfer failed: \[pairing_failed\] /).length === 1, "the ERROR line");
    const activity = await until(() => s.execute(() => (window.__e2eActivity.length ? window.__e2eActivity : null)),
      "the error activity");
    assert.deepEqual(activity, [{ state: "error", message }]);

    // The paired phone pairs again under its id with any code.
    const repeat = await peer(port, status.endpointId, ["--header", JSON.stringify({ token: "", deviceToken, op: "pair" })]);
    assert.equal(repeat.stdout, paired.stdout);

    const revoked = await call("handoff_revoke_device", { deviceId: line[1] });
    assert.deepEqual(revoked.devices, []);
    assert.equal(revoked.pairingId, after.pairingId);
    const cleared = await call("handoff_revoke_all");
    assert.notEqual(cleared.pairingId, after.pairingId);
  });

  test("a paired phone's recording is transcribed and the page hears each step", async () => {
    const status = await call("handoff_start");
    const deviceToken = "99887766554433221100ffeeddccbbaa";
    const paired = await peer(port, status.endpointId, ["--header", JSON.stringify({ token: status.pairingUrl.slice(-32), deviceToken, op: "pair" })]);
    assert.match(paired.stdout, /^\{"type":"paired"/, paired.stderr);
    await s.evaluate(async () => {
      window.__e2eSteps = [];
      await window.__NEMBROSA__.event.listen("handoff_activity", (e) => window.__e2eSteps.push(e.payload));
    });
    const model = path.join(work, "ggml-phone.bin");
    fs.writeFileSync(model, "a model the fake server takes");
    await s.evaluate(async (m) => {
      const store = await window.__NEMBROSA__.store.load("app_config.json");
      await store.set("model.path", m);
      await store.set("model.noGpu", true);
      await store.save();
    }, model);
    const events = path.join(work, "phone-events.ndjson");
    fs.writeFileSync(events, [
      { type: "stage", stage: "transcribing" },
      { type: "progress", progress: 50 },
      { type: "segment", start: 0.5, end: 1.25, text: " hallo", speaker: null },
      { type: "result", text: " hallo" },
    ].map((e) => JSON.stringify(e)).join("\n") + "\n");
    server.use("fake", { FAKE_EVENTS_FILE: events });
    // The window would move a phone's recording into a project; here it stays where the phone left it.
    await s.evaluate(async () => {
      const config = await window.__NEMBROSA__.store.load("app_config.json");
      await config.set("transcription.saveTranscripts", false);
      await config.save();
    });
    // A server that is already running would not see the answer chosen above.
    await call("stop_api_server");
    const audio = path.join(work, "memo.m4a");
    fs.writeFileSync(audio, Buffer.alloc(3000, 7));

    const run = await peer(port, status.endpointId, [
      "--header", JSON.stringify({ token: deviceToken, filename: "Memo.M4A", lang: "de" }), "--audio", audio,
    ]);
    assert.equal(run.code, 0, run.stderr);
    const lines = run.stdout.trim().split("\n").map((l) => JSON.parse(l));
    const done = lines.at(-1);
    assert.deepEqual(lines, [
      { type: "accepted" },
      { type: "status", phase: "loading_model" },
      { type: "status", phase: "transcribing" },
      { type: "progress", progress: 50 },
      { type: "segment", start: 50, stop: 125, text: " hallo", speaker: null },
      { type: "done", text: " hallo", processingTimeSec: done.processingTimeSec, savedPath: done.savedPath },
    ]);
    assert.match(path.basename(done.savedPath), /^phone-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d(-\d+)?\.m4a$/);
    assert.deepEqual(fs.readFileSync(done.savedPath), fs.readFileSync(audio), "the recording is kept as sent");
    assert.equal(fs.statSync(done.savedPath).mode & 0o777, 0o600);

    const steps = await until(() => s.execute(() => (window.__e2eSteps.length >= 4 ? window.__e2eSteps : null)),
      "the four activities in the page");
    assert.deepEqual(steps, [
      { state: "receiving", message: null },
      { state: "loading_model", message: null },
      { state: "transcribing", message: null },
      {
        state: "done", message: null, savedPath: done.savedPath, name: "Phone recording",
        segments: [{ start: 50, stop: 125, text: " hallo" }], language: "de", modelPath: model,
      },
    ]);

    // With the server running, the phone learns what the model can do.
    const caps = await peer(port, status.endpointId, ["--header", JSON.stringify({ token: deviceToken, op: "capabilities" })]);
    assert.deepEqual(JSON.parse(caps.stdout), {
      type: "capabilities", modelLoaded: true, modelName: "ggml-phone.bin", languages: ["en", "de"],
      languageDetection: true, translation: true, maxAudioBytes: 536870912,
    });
    await call("handoff_revoke_all");
    const refused = await peer(port, status.endpointId, ["--header", JSON.stringify({ token: deviceToken, op: "capabilities" })]);
    assert.equal(JSON.parse(refused.stdout).code, "unauthorized");
    await call("stop_api_server");
    server.use("fake");
  });

  test("stalled phones never slow the page's invokes", async () => {
    const status = await call("handoff_start");
    const children = [];
    const relays = [];
    const runs = [];
    const established = () => logged(h, /^connection from 127\.0\.0\.\d+:\d+ established$/).length;
    const before = established();
    try {
      // Phones that finish the handshake and then send no header...
      // (each from an address of its own: one address holds only a few slots)
      for (let i = 0; i < 4; i++) {
        runs.push(peer(port, status.endpointId, ["--stall", "25", "--source", `127.0.0.${10 + i}`],
          { onSpawn: (c) => children.push(c) }));
      }
      // ...and phones whose handshake never gets past its first packet.
      for (let i = 0; i < 4; i++) {
        const relay = await firstPacketOnly(port);
        relays.push(relay);
        const child = spawn(testPeer, ["--address", `127.0.0.1:${relay.port}`, "--id", status.endpointId, "--timeout", "25"],
          { stdio: "ignore" });
        children.push(child);
      }
      await until(() => relays.every((r) => r.forwarded()), "the stalled handshakes to begin");
      await until(() => established() >= before + 4, "the stalled phones to connect");
      const timings = [];
      for (let i = 0; i < 10; i++) {
        const r = await s.invoke("handoff_status");
        assert.equal(r.ok, true, JSON.stringify(r.error));
        timings.push(r.ms);
      }
      const r = await s.invoke("handoff_regenerate_token");
      assert.equal(r.ok, true);
      timings.push(r.ms);
      assert.ok(Math.max(...timings) < 1000, `invokes took ${timings.map((t) => Math.round(t)).join(", ")} ms`);
    } finally {
      for (const c of children) c.kill("SIGKILL");
      for (const r of relays) r.close();
      await Promise.all(runs);
    }
  });

  test("a command-line run beside the window binds nothing and leaves the settings alone", async () => {
    await call("handoff_start");
    // Let the window's own saves land first.
    const file = configFile(h);
    let before = "";
    await until(() => {
      const now = fs.readFileSync(file, "utf8");
      const same = now === before && JSON.parse(now)["handoff.enabled"] === true;
      before = now;
      return same;
    }, "the settings file to settle", { intervalMs: 300 });
    const bound = logged(h, /^handoff endpoint bound: /).length;
    const restoring = logged(h, /restoring handoff endpoint/).length;
    const r = await h.runApp({ args: ["devices"], display: false });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(fs.readFileSync(file, "utf8"), before);
    assert.equal(logged(h, /^handoff endpoint bound: /).length, bound);
    assert.equal(logged(h, /restoring handoff endpoint/).length, restoring);
    assert.equal((await call("handoff_status")).enabled, true, "the window's endpoint still runs");
  });

  test("quitting with the endpoint running closes it, and the phone sees the end", async () => {
    const status = await call("handoff_start");
    let child;
    // A fresh address: the stalled phones of the case before may still hold their slots.
    const from = /^connection from 127\.0\.0\.20:\d+ established$/;
    const connected = logged(h, from).length;
    const stalled = peer(port, status.endpointId, ["--stall", "25", "--source", "127.0.0.20"], { onSpawn: (c) => (child = c) });
    await until(() => logged(h, from).length > connected,
      "the phone to connect");
    await s.execute(() => {
      window.__NEMBROSA__.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    }).catch(() => {});
    await until(() => programPids(h).length === 0, "the program to end", { timeoutMs: 10_000 });
    await s.delete().catch(() => {});
    const ended = await Promise.race([stalled, new Promise((resolve) => setTimeout(() => resolve(null), 10_000))]);
    if (!ended) child.kill("SIGKILL");
    assert.ok(ended, "the phone never saw the connection end");
    assert.equal(ended.code, 3, ended.stderr);
    assert.match(ended.stderr, /closed: /);
  });
});
