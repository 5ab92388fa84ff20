// The native crash handler during start-up and the crash-report mode it starts.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { commitHash, Harness, missingTools, until } from "./harness.mjs";

const SUPPORT = "support@nembrosa.example";
const TITLE = "Nembrosa Daverizezi Crashed";

// Percent-encoding as the report promises it, written independently of the program's.
function encodeBody(text) {
  let out = "";
  for (const byte of Buffer.from(text, "utf8")) {
    const c = String.fromCharCode(byte);
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return out;
}

function osVersion() {
  try {
    const m = fs.readFileSync("/etc/os-release", "utf8").match(/^VERSION_ID=(.*)$/m);
    if (m) return m[1].replace(/^["']|["']$/g, "");
  } catch {
    // no os-release: the kernel release
  }
  return spawnSync("uname", ["-r"], { encoding: "utf8" }).stdout.trim();
}

function cpuHasAvx2() {
  const flags = fs.readFileSync("/proc/cpuinfo", "utf8").match(/^flags\s*:(.*)$/m)?.[1] ?? "";
  return flags.split(/\s+/).includes("avx2");
}

describe("crash handler", () => {
  let h;
  let received;
  before(async () => {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    h = new Harness("crash");
    await h.startX();
    // The desktop's mail handler: a script that writes the link it was given.
    received = path.join(h.root, "mailto.txt");
    const script = path.join(h.root, "fake-mail.sh");
    fs.writeFileSync(script, `#!/bin/sh\nprintf '%s' "$1" > "${received}.part" && mv "${received}.part" "${received}"\n`, {
      mode: 0o755,
    });
    const apps = path.join(h.dirs.data, "applications");
    fs.mkdirSync(apps, { recursive: true });
    fs.writeFileSync(
      path.join(apps, "nembrosa-fake-mail.desktop"),
      `[Desktop Entry]\nType=Application\nName=Fake mail\nExec=${script} %u\nMimeType=x-scheme-handler/mailto;\nNoDisplay=true\n`,
    );
    fs.writeFileSync(
      path.join(h.dirs.config, "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/mailto=nembrosa-fake-mail.desktop\n",
    );
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("a crash in setup is logged, reported by e-mail, and ends the process by its signal", async () => {
    const r = await h.runApp({ env: { NEMBROSA_TEST_CRASH_IN_SETUP: "1", NEMBROSA_TEST_CRASH_AUTOREPORT: "1" } });
    assert.equal(r.signal, "SIGSEGV", `exit ${r.code} / ${r.signal}; stderr: ${r.stderr}`);

    const crashLines = h.logLines().filter((l) => l.fields?.message?.startsWith("Crash exception code"));
    assert.equal(crashLines.length, 1, JSON.stringify(crashLines));
    assert.equal(crashLines[0].fields.message, "Crash exception code: 11");
    assert.equal(crashLines[0].level, "ERROR");
    assert.equal(crashLines[0].target, "nembrosa_daverizezi::setup");
    assert.match(crashLines[0].timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/);

    const link = await until(() => fs.existsSync(received) && fs.readFileSync(received, "utf8"), "the mail link", {
      timeoutMs: 15_000,
    });
    const prefix = `mailto:${SUPPORT}?subject=Bug%20report&body=`;
    assert.ok(link.startsWith(prefix), link);
    const body = decodeURIComponent(link.slice(prefix.length));
    const [info, signal] = body.split("\n\n");
    assert.equal(signal, "11");
    const lines = info.split("\n");
    assert.deepEqual(lines, [
      `Commit Hash: ${commitHash()}`,
      "Arch: x86_64",
      "Platform: linux",
      "OS: linux",
      `OS Version: ${osVersion()}`,
      "Models: List of models",
      `AVX2: ${cpuHasAvx2()}`,
    ]);
    assert.equal(link, prefix + encodeBody(body), "the body is not encoded byte for byte");

    // The report process leaves once the link is handed over.
    await until(() => h.programProcesses().length === 0, "the crash report to exit", { timeoutMs: 10_000 });
  });

  test("the report dialog sends nothing when it is closed", async () => {
    fs.rmSync(received, { force: true });
    const link = `mailto:${SUPPORT}?subject=Bug%20report&body=x%0A%0A6`;
    const run = h.runApp({ args: ["--crash-report", link], timeoutMs: 20_000 });
    const env = { ...process.env, DISPLAY: h.display };
    const id = await until(
      () => spawnSync("xdotool", ["search", "--onlyvisible", "--name", TITLE], { env, encoding: "utf8" }).stdout.trim(),
      "the crash dialog",
      { timeoutMs: 15_000 },
    );
    const shot = path.join(h.root, "dialog.png");
    spawnSync("import", ["-window", "root", shot], { env });
    assert.ok(fs.statSync(shot).size > 0);
    spawnSync("xdotool", ["windowclose", id.split("\n")[0]], { env });
    const r = await run;
    assert.equal(r.code, 0, `exit ${r.code} / ${r.signal}; stderr: ${r.stderr}`);
    await sleep(300);
    assert.equal(fs.existsSync(received), false, "closing the dialog opened the link");
  });

  test("the report mode refuses anything but one mailto link", async () => {
    for (const args of [["--crash-report"], ["--crash-report", "https://example.com/"], ["--crash-report", "mailto:a", "b"]]) {
      const r = await h.runApp({ args });
      assert.equal(r.code, 2, `${JSON.stringify(args)}: exit ${r.code} / ${r.signal}; stderr: ${r.stderr}`);
      assert.ok(r.stderr.length > 0, JSON.stringify(args));
    }
  });
});
