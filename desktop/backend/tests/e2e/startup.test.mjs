// Start-up: a failing setup routine, the analytics line of a normal start, and the
// windows made at start sharing one web process.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { missingTools, runProcesses, startHarness, until } from "./harness.mjs";

const mentionsAppStarted = (line) => JSON.stringify(line).includes("app_started");

describe("start-up", () => {
  let h;
  before(async () => {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("startup");
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("a failing setup routine exits 1 with its error and records no start", async () => {
    const r = await h.runApp({ env: { NEMBROSA_TEST_FAIL_SETUP: "1" } });
    assert.equal(r.signal, null, `did not exit by itself (${r.signal}); stderr: ${r.stderr}`);
    assert.equal(r.code, 1, `exit code ${r.code}; stderr: ${r.stderr}`);
    assert.match(r.stderr, /^Failed to setup app: \S.*$/m);
    assert.equal(r.stderr.match(/Failed to setup app/g).length, 1, r.stderr);
    // Nothing it started outlives it (web or network processes of a half-built window).
    await sleep(200);
    assert.deepEqual(h.programProcesses(), []);
    const lines = h.logLines();
    assert.deepEqual(lines.filter(mentionsAppStarted), [], "a failed start logged app_started");
  });

  test("a normal start logs the dropped app_started event at DEBUG", async () => {
    const s = await h.newSession();
    await s.waitForPage();
    const wanted = "analytics event 'app_started' dropped: no Aptabase key in this build";
    const lines = await until(() => {
      const found = h.logLines().filter(mentionsAppStarted);
      return found.length ? found : null;
    }, "the app_started line").catch(() => []);
    // Closing is checked in the page tests; here it only must not linger.
    await s.delete().catch(() => {});
    assert.equal(lines.length, 1, `app_started lines: ${JSON.stringify(lines)}`);
    const text = JSON.stringify(lines[0]);
    assert.ok(text.includes(wanted), text);
    assert.match(text, /"DEBUG"/, text);
  });

  test("the windows' pages share one web process, each page still its own window", async () => {
    const s = await h.newSession();
    await s.waitForPage();
    // The meeting prompt and the dictation indicator are made at start, hidden. The
    // command channel still tells the pages apart: the indicator may not ask this.
    const version = () => window.__NEMBROSA__.invoke("plugin:app|version");
    for (const [label, allowed] of [["meeting-prompt", true], ["dictation-indicator", false], ["main", true]]) {
      await until(() => s.inWindow(label).then(() => true, () => false), `the ${label} page`);
      assert.equal(await s.execute(() => window.__NEMBROSA__.window.label), label);
      if (allowed) assert.match(await s.evaluate(version), /^\d+\.\d+\.\d+/, label);
      else await assert.rejects(s.evaluate(version), /not allowed by ACL/, label);
    }
    const web = runProcesses(h.token).filter((p) => p.state !== "Z" && (p.exe ?? "").endsWith("WebKitWebProcess"));
    assert.equal(web.length, 1, `web processes: ${JSON.stringify(web)}`);
    await s.delete().catch(() => {});
  });
});
