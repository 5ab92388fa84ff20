// The start-up routine's order, the hidden start and command-line launches.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { appPath, missingTools, startHarness, until } from "./harness.mjs";

const messages = (h) => h.logLines().map((l) => l?.fields?.message ?? "");

async function waitForMessage(h, pattern, timeoutMs = 10_000) {
  try {
    await until(() => messages(h).some((m) => pattern.test(m)), `a log line matching ${pattern}`, { timeoutMs });
  } catch (e) {
    throw new Error(`${e.message}; log: ${messages(h).join(" | ")}`);
  }
}

describe("launch", () => {
  let h;
  before(async () => {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("launch");
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("a window start logs its steps in order, with the banner", async () => {
    const s = await h.newSession();
    try {
      await s.waitForPage();
      await waitForMessage(h, /^analytics event 'app_started' dropped/);
    } finally {
      await s.delete().catch(() => {});
    }
    const log = messages(h);
    const order = [
      /^LEVEL nembrosa_daverizezi=DEBUG$/,
      /^Setup logging to file at .*log_\d{4}-\d\d-\d\d\.txt$/,
      /^clean old logs$/,
      /^searching legacy temp folders in /,
      /^searching old files in /,
      /^Nembrosa Daverizezi App Running$/,
      /^watching .*app_config\.json for external edits$/,
      /^webview version: \d+\.\d+\.\d+$/,
      /^AVX2: (true|false)$/,
      /^Executable Architecture: x86_64$/,
      /^APP VERSION: 1\.2\.1$/,
      /^COMMIT HASH: \S+$/,
      /^App Info: Commit Hash: /,
      /^Non CLI mode$/,
      /^Initializing dictation indicator \(enabled=true\)$/,
      /^Dictation indicator window initialized hidden$/,
      /^handoff is disabled; not restoring$/,
      /^analytics event 'app_started' dropped/,
    ];
    let at = -1;
    for (const pattern of order) {
      const next = log.findIndex((m, i) => i > at && pattern.test(m));
      assert.ok(next > at, `${pattern} missing or out of order after line ${at}:\n${log.join("\n")}`);
      at = next;
    }
    const info = log.find((m) => m.startsWith("App Info: "));
    assert.equal(info.split("\n").length, 7, info);
  });

  for (const [args, visible] of [
    [["--hidden"], false],
    [["--hidden", "--hidden"], true],
  ]) {
    test(`${args.join(" ")} starts the main window ${visible ? "visible" : "hidden"}`, async () => {
      const s = await h.newSession({ args: ["--automation", ...args] });
      try {
        await s.waitForPage();
        const r = await s.invoke("plugin:window|is_visible", {});
        assert.equal(r.ok, true, JSON.stringify(r.error));
        assert.equal(r.value, visible);
        const prompt = await s.invoke("plugin:window|is_visible", { label: "meeting-prompt" });
        assert.equal(prompt.value, false, "the meeting prompt window exists, hidden");
      } finally {
        await s.delete().catch(() => {});
      }
    });
  }

  test("a command-line launch beside a running window is not forwarded and runs on its own", async () => {
    const s = await h.newSession();
    try {
      await s.waitForPage();
      await s.execute(() => {
        window.__e2eSecond = [];
        window.__NEMBROSA__.event.listen("single-instance", (e) => window.__e2eSecond.push(e.payload));
      });
      const fake = path.join(path.dirname(appPath()), "fake_transcribe_server");
      const r = await h.runApp({ args: ["devices"], env: { NEMBROSA_SERVER_PATH: fake, FAKE_DEVICES: "[{\"id\":7}]" } });
      assert.equal(r.code, 0, `exit ${r.code} ${r.signal}; ${r.stdout} ${r.stderr}`);
      assert.equal(r.stdout, "[{\"id\":7}]\n");
      await sleep(500);
      assert.deepEqual(await s.execute(() => window.__e2eSecond), []);
    } finally {
      await s.delete().catch(() => {});
    }
  });

  test("autostart is written again only when it is registered", async () => {
    const entry = path.join(h.dirs.config, "autostart", "com.nembrosa.daverizezi.desktop");
    const startOnce = async () => {
      const s = await h.newSession();
      try {
        await s.waitForPage();
      } finally {
        await s.delete().catch(() => {});
      }
    };
    fs.rmSync(entry, { force: true });
    await startOnce();
    assert.equal(fs.existsSync(entry), false, "a start created an autostart entry");

    // A registration left by an older install points elsewhere; the start refreshes it.
    fs.mkdirSync(path.dirname(entry), { recursive: true });
    fs.writeFileSync(entry, "[Desktop Entry]\nType=Application\nName=Old\nExec=/opt/old/nembrosa-daverizezi --hidden\n");
    await startOnce();
    const text = fs.readFileSync(entry, "utf8");
    assert.doesNotMatch(text, /\/opt\/old\//, text);
    assert.match(text, /^Exec=.*nembrosa-daverizezi-testbuild.* --hidden$/m, text);
  });
});
