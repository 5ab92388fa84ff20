// The exit steps of window mode: a quit from the page and a termination signal
// both record the exit once, withdraw the published address and stop the server.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, appPath, missingTools, runProcesses, serverStandIn, startHarness, until } from "./harness.mjs";

const fakeServer = path.join(path.dirname(appPath()), "fake_transcribe_server");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-exit-"));
const server = serverStandIn(work, { real: fakeServer, fake: fakeServer });
process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const configFile = (h) => path.join(h.dirs.data, APP_ID, "app_config.json");
const storedConfig = (h) => {
  try {
    return JSON.parse(fs.readFileSync(configFile(h), "utf8"));
  } catch {
    return {};
  }
};
const live = (p) => p.state !== "Z";
const programPids = (h) => runProcesses(h.token).filter((p) => p.exe === appPath() && live(p)).map((p) => p.pid);
// The stand-in execs the fake, which keeps the server's command line.
const serverPids = (h) => runProcesses(h.token).filter((p) => p.cmd[1] === "serve" && live(p)).map((p) => p.pid);
const logged = (h, pattern) => h.logLines().filter((l) => pattern.test(l?.fields?.message ?? ""));

describe("exit steps", () => {
  let h;
  before(async () => {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("exit");
  });
  after(async () => {
    if (h) await h.teardown();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test("plugin:process|exit runs them once, and stops the server while a load holds its lock", async () => {
    const fakeLog = path.join(work, "fake.log");
    const model = path.join(work, "model.bin");
    fs.writeFileSync(model, "not read by the fake");
    server.use("fake", { FAKE_SERVER_LOG: fakeLog, FAKE_LOAD_DELAY_MS: "60000" });
    const s = await h.newSession();
    await s.waitForPage();
    const started = await s.invoke("start_api_server", { unloadTimeoutMinutes: 5 });
    assert.equal(started.ok, true, JSON.stringify(started.error));
    await until(() => storedConfig(h)["api.baseUrl"] === started.value, "api.baseUrl in the config file");

    // A load that will not answer for a minute holds the server's lock.
    await s.execute((modelPath) => {
      window.__NEMBROSA__.invoke("load_model", { modelPath, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: true })
        .catch(() => {});
    }, model);
    await until(() => fs.existsSync(fakeLog) && fs.readFileSync(fakeLog, "utf8").includes('"event":"load"'),
      "the fake to be loading");
    const program = programPids(h);
    assert.equal(program.length, 1);
    assert.equal(serverPids(h).length, 1);

    // The program may be gone before the driver answers.
    await s.execute(() => {
      window.__NEMBROSA__.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    }).catch(() => {});
    await until(() => programPids(h).length === 0, "the program to end", { timeoutMs: 10_000 });
    await until(() => serverPids(h).length === 0, "the server to be gone", { timeoutMs: 5_000 });
    await s.delete().catch(() => {});

    assert.equal("api.baseUrl" in storedConfig(h), false, JSON.stringify(storedConfig(h)));
    const exited = logged(h, /^analytics event 'app_exited' dropped/);
    assert.equal(exited.length, 1, "app_exited once for the two exit events");
    // Without an analytics client nothing is flushed, so the 2 s flush is not
    // waited for (stopping the server takes its own time on a busy machine).
    const [ended] = logged(h, /^event loop ended with code 0$/);
    assert.ok(ended, "the loop's end is logged");
    const tookMs = Date.parse(ended.timestamp) - Date.parse(exited[0].timestamp);
    assert.ok(tookMs >= 0 && tookMs < 2000, `the exit steps took ${tookMs} ms`);
  });

  for (const [name, number] of [["SIGTERM", 15], ["SIGINT", 2], ["SIGHUP", 1]]) {
    test(`${name} in window mode is a quit: the exit steps run and the status is 0`, async () => {
      fs.rmSync(path.join(h.configDir), { recursive: true, force: true });
      fs.mkdirSync(path.dirname(configFile(h)), { recursive: true });
      fs.writeFileSync(configFile(h), JSON.stringify({ "api.baseUrl": "http://127.0.0.1:9", "keep.me": 1 }));
      const r = await h.runApp({
        whileRunning: async (child) => {
          await until(() => logged(h, /^analytics event 'app_started' dropped/).length, "the start to finish", {
            timeoutMs: 15_000,
          });
          child.kill(name);
        },
      });
      assert.deepEqual({ code: r.code, signal: r.signal }, { code: 0, signal: null }, r.stdout + r.stderr);
      assert.equal(logged(h, new RegExp(`^signal ${number} received: exiting$`)).length, 1);
      assert.equal(logged(h, /^analytics event 'app_exited' dropped/).length, 1);
      assert.deepEqual(storedConfig(h), { "keep.me": 1 });
    });
  }
});
