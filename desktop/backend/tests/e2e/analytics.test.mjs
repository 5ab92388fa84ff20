// Usage analytics of the test build given a key and a loopback HTTPS ingest
// server (Node's https module, certificates from an authority made for this
// run): what the exit and command-line flushes deliver, and how long they may take.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { APP_ID, appPath, artifactsDir, missingTools, serverStandIn, startHarness, until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const fakeServer = path.join(path.dirname(appPath()), "fake_transcribe_server");
const work = fs.mkdtempSync(path.join(artifactsDir(), "analytics-"));
const certs = path.join(work, "certs");
const made = spawnSync("bash", [path.join(here, "..", "downloads", "make_test_certs.sh"), certs], { encoding: "utf8" });
assert.equal(made.status, 0, `certificates: ${made.stderr}`);
process.env.NEMBROSA_TEST_CA_BUNDLE = path.join(certs, "ca.pem");
const server = serverStandIn(work, { real: fakeServer, fake: fakeServer });
server.use("fake");
process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const KEY = "A-TEST-0123456789";
// "ok" answers 204; "hang" never answers.
const ingest = { mode: "ok", requests: [], held: [] };
const httpsServer = https.createServer(
  { key: fs.readFileSync(path.join(certs, "server.key")), cert: fs.readFileSync(path.join(certs, "server.pem")) },
  (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      ingest.requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
      if (ingest.mode === "hang") return ingest.held.push(res);
      res.writeHead(204);
      res.end();
    });
  },
);
const events = () => ingest.requests.flatMap((r) => JSON.parse(r.body));
const named = (name) => events().filter((e) => e.eventName === name);
// Command-line mode records the start of the program too.
const cliEvents = () => events().filter((e) => e.eventName.startsWith("cli_"));
const reset = (mode = "ok") => {
  ingest.mode = mode;
  ingest.requests.length = 0;
};

const configFile = (h) => path.join(h.dirs.data, APP_ID, "app_config.json");
const storedConfig = (h) => {
  try {
    return JSON.parse(fs.readFileSync(configFile(h), "utf8"));
  } catch {
    return {};
  }
};
const messages = (h) => h.logLines().map((l) => l?.fields?.message ?? "");
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("usage analytics with a key", () => {
  let h, endpoint, install;
  const trace = { NEMBROSA_LOG: "nembrosa_daverizezi=trace" };

  before(async () => {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    await new Promise((resolve) => httpsServer.listen(0, "127.0.0.1", resolve));
    endpoint = `https://127.0.0.1:${httpsServer.address().port}/api/v0/events`;
    h = await startHarness("analytics", {
      env: { NEMBROSA_TEST_ANALYTICS_KEY: KEY, NEMBROSA_TEST_ANALYTICS_ENDPOINT: endpoint },
    });
    // Command-line runs: the program beside the fake server, as a package lays them out.
    install = path.join(work, "install");
    fs.mkdirSync(install);
    fs.linkSync(appPath(), path.join(install, "nembrosa-daverizezi"));
    fs.linkSync(fakeServer, path.join(install, "nembrosa-transcribe-server"));
  });
  after(async () => {
    for (const res of ingest.held) res.destroy();
    httpsServer.close();
    httpsServer.closeAllConnections?.();
    if (h) await h.teardown();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test("command-line runs deliver cli_started and cli_finished, and save no install id", async () => {
    for (const [env, exitCode] of [[{ FAKE_CLI_EXIT: "3" }, 3], [{ FAKE_CLI_SIGNAL: "9" }, null]]) {
      reset();
      fs.rmSync(h.configDir, { recursive: true, force: true });
      const r = await h.runApp({ args: ["transcribe", "x.wav"], binary: path.join(install, "nembrosa-daverizezi"),
                                 display: false, env });
      assert.equal(r.code, exitCode ?? 1, r.stdout + r.stderr);
      assert.deepEqual(events().map((e) => e.eventName).sort(), ["app_started", "cli_finished", "cli_started"]);
      const [started, finished] = cliEvents();
      assert.deepEqual(Object.keys(started.props).sort(), ["app_commit", "install_id", "subcommand"]);
      assert.equal(started.props.subcommand, "transcribe");
      assert.equal(finished.props.exit_code, exitCode);
      assert.ok(Number.isInteger(finished.props.duration_ms) && finished.props.duration_ms >= 0, finished.props.duration_ms);
      assert.match(started.props.install_id, UUID);
      assert.equal(finished.props.install_id, started.props.install_id);
      const [req] = ingest.requests;
      assert.equal(req.method, "POST");
      assert.equal(req.url, "/api/v0/events");
      assert.equal(req.headers["app-key"], KEY);
      assert.equal(req.headers["content-type"], "application/json");
      assert.equal("analytics_install_id" in storedConfig(h), false, "command-line mode saved an install id");
      assert.deepEqual(messages(h).filter((m) => /dropped: no Aptabase key/.test(m)), []);
    }

    // A stored id is read and used.
    reset();
    fs.mkdirSync(path.dirname(configFile(h)), { recursive: true });
    const stored = "0f0e0d0c-0b0a-4908-8706-050403020100";
    fs.writeFileSync(configFile(h), JSON.stringify({ analytics_install_id: stored }));
    const r = await h.runApp({ args: ["devices"], binary: path.join(install, "nembrosa-daverizezi"), display: false });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(events().map((e) => e.props.install_id), [stored, stored, stored]);
  });

  test("a server that cannot start delivers cli_spawn_failed with its error text", async () => {
    reset();
    const broken = path.join(work, "broken");
    fs.mkdirSync(broken, { recursive: true });
    fs.linkSync(appPath(), path.join(broken, "nembrosa-daverizezi"));
    fs.writeFileSync(path.join(broken, "nembrosa-transcribe-server"), "not a program", { mode: 0o644 });
    const r = await h.runApp({ args: ["devices"], binary: path.join(broken, "nembrosa-daverizezi"), display: false });
    assert.equal(r.code, 1);
    assert.deepEqual(cliEvents().map((e) => e.eventName), ["cli_started", "cli_spawn_failed"]);
    const [, failed] = cliEvents();
    assert.equal(failed.props.subcommand, "devices");
    assert.equal(failed.props.error_message, "failed to spawn server: Permission denied (os error 13)");
  });

  test("window mode: app_started and app_exited arrive at exit, with the install id it saved", async () => {
    reset();
    fs.rmSync(h.configDir, { recursive: true, force: true });
    fs.rmSync(path.dirname(configFile(h)), { recursive: true, force: true });
    const r = await h.runApp({
      env: trace,
      whileRunning: async (child) => {
        await until(() => messages(h).includes("analytics event 'app_started' queued"), "app_started queued",
          { timeoutMs: 15_000 });
        child.kill("SIGTERM");
      },
    });
    assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stdout + r.stderr);
    assert.deepEqual(events().map((e) => e.eventName), ["app_started", "app_exited"]);
    const [startedEvent] = events();
    const id = storedConfig(h).analytics_install_id;
    assert.match(id, UUID);
    assert.equal(startedEvent.props.install_id, id);
    assert.match(startedEvent.timestamp, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    assert.match(startedEvent.sessionId, /^[0-9a-f]{36}$/);
    assert.equal(startedEvent.systemProps.appVersion, "1.2.1");
    assert.equal(startedEvent.systemProps.osName, "linux");
    assert.equal(startedEvent.systemProps.engineName, "WebKitGTK");
    assert.match(startedEvent.systemProps.engineVersion, /^\d+\.\d+\.\d+$/);
  });

  test("the exit flush gives a hanging ingest server 2 s, and the program still ends cleanly", async (t) => {
    reset("hang");
    fs.rmSync(h.configDir, { recursive: true, force: true });
    let killedAt = 0;
    const r = await h.runApp({
      env: trace,
      whileRunning: async (child) => {
        await until(() => messages(h).includes("analytics event 'app_started' queued"), "app_started queued",
          { timeoutMs: 15_000 });
        killedAt = performance.now();
        child.kill("SIGTERM");
      },
    });
    const tookMs = performance.now() - killedAt;
    assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stdout + r.stderr);
    assert.equal(ingest.requests.length, 1, "the batch reached the server");
    assert.ok(messages(h).includes("analytics flush timed out after 2s"), "the flush's own deadline ended it");
    // The exit handler waits 2.2 s at most; the whole exit takes little more.
    const at = (re) => Date.parse(h.logLines().find((l) => re.test(l?.fields?.message ?? ""))?.timestamp);
    const handlerMs = at(/^event loop ended with code 0$/) - at(/^signal 15 received: exiting$/);
    t.diagnostic(`exit steps ${handlerMs} ms, signal to process end ${Math.round(tookMs)} ms`);
    assert.ok(handlerMs >= 1900 && handlerMs < 2300, `the exit steps took ${handlerMs} ms`);
    assert.ok(tookMs < 3200, `the exit took ${Math.round(tookMs)} ms`);
    assert.doesNotMatch(r.stderr, /terminate called|Aborted|core dumped/);
  });

  test("the daverizezi CPU retry delivers server_gpu_daverizezi_fallback with died", async () => {
    reset();
    const model = path.join(work, "model.bin");
    const wav = path.join(work, "a.wav");
    fs.writeFileSync(model, "not read by the fake");
    fs.writeFileSync(wav, "not read by the fake");
    const gpuEvents = path.join(work, "gpu.ndjson");
    fs.writeFileSync(gpuEvents, JSON.stringify({ type: "error", message: "boom" }) + "\n");
    const cpuEvents = path.join(work, "cpu.ndjson");
    fs.writeFileSync(cpuEvents, [{ type: "segment", start: 0, end: 1, text: "ok" }, { type: "result", text: "ok" }]
      .map((l) => JSON.stringify(l)).join("\n") + "\n");
    server.use("fake", { FAKE_EVENTS_FILE: cpuEvents, FAKE_GPU_EVENTS_FILE: gpuEvents });
    const s = await h.newSession();
    await s.waitForPage();
    const load = await s.invoke("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: false });
    assert.equal(load.ok, true, JSON.stringify(load.error));
    const dav = await s.invoke("daverizezi", { options: { path: wav }, transcriptionId: "t" });
    assert.equal(dav.ok, true, JSON.stringify(dav.error));
    // Events from the page pass the allowlist, or are dropped.
    const sent = await s.invoke("track_analytics_event",
      { name: "daverizezi_failed", props: { source: "home", error_message: `bad ${h.dirs.home}/x.wav`, user: "x" } });
    assert.deepEqual({ ok: sent.ok, value: sent.value }, { ok: true, value: null });
    const refused = await s.invoke("track_analytics_event", { name: "app_started", props: {} });
    assert.deepEqual({ ok: refused.ok, value: refused.value }, { ok: true, value: null });
    assert.equal(ingest.requests.length, 0, "nothing is sent before the exit");

    await s.execute(() => {
      window.__NEMBROSA__.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    }).catch(() => {});
    await until(() => named("app_exited").length === 1, "the exit flush", { timeoutMs: 10_000 });
    await s.delete().catch(() => {});
    assert.deepEqual(named("server_gpu_daverizezi_fallback").map((e) => e.props.died), [false]);
    const [failed] = named("daverizezi_failed");
    assert.deepEqual(Object.keys(failed.props).sort(), ["app_commit", "error_message", "install_id", "source"]);
    assert.equal(failed.props.error_message, "bad <path>");
    assert.equal(named("app_started").length, 1, "only the backend's own app_started");
    assert.ok(messages(h).includes("analytics event from the webview dropped: not on the allowlist"));
    server.use("fake");
  });

  test("opted out through the environment or the store: nothing is sent", async () => {
    for (const [env, config] of [[{ DO_NOT_TRACK: "1" }, {}], [{}, { analytics_enabled: false }]]) {
      reset();
      fs.rmSync(h.configDir, { recursive: true, force: true });
      fs.mkdirSync(path.dirname(configFile(h)), { recursive: true });
      fs.writeFileSync(configFile(h), JSON.stringify(config));
      const r = await h.runApp({ args: ["devices"], binary: path.join(install, "nembrosa-daverizezi"), display: false, env });
      assert.equal(r.code, 0, r.stderr);
      assert.equal(ingest.requests.length, 0, JSON.stringify(env));
    }
  });

  test("a build without a key logs the drop line and sends nothing", async () => {
    reset();
    fs.rmSync(h.configDir, { recursive: true, force: true });
    const r = await h.runApp({ args: ["devices"], binary: path.join(install, "nembrosa-daverizezi"), display: false,
                               env: { NEMBROSA_TEST_ANALYTICS_KEY: "" } });
    assert.equal(r.code, 0, r.stderr);
    const drops = messages(h).filter((m) => /^analytics event '\w+' dropped: no Aptabase key in this build$/.test(m));
    assert.deepEqual(drops.sort(), ["app_started", "cli_finished", "cli_started"]
      .map((e) => `analytics event '${e}' dropped: no Aptabase key in this build`));
    assert.equal(ingest.requests.length, 0);
  });
});
