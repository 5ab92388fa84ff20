// Command-line mode: the program as the transcription server's front end,
// with no display at all (no X server is started for this file).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Harness, appPath, artifactsDir, builtPrograms, missingTools, skipUnlessBuilt } from "./harness.mjs";

const { buildRoot, realServer, fakeServer } = builtPrograms();
const shippedApp = process.env.NEMBROSA_E2E_SHIPPED_APP;
const modelGen = process.env.NEMBROSA_E2E_MODELGEN;

const messages = (h) => h.logLines().map((l) => l?.fields?.message ?? "");
const dropped = (h) =>
  messages(h)
    .map((m) => /^analytics event '(\w+)' dropped/.exec(m)?.[1])
    .filter(Boolean);

// The fake's records of its command-line runs.
function fakeRuns(log) {
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .filter((l) => l.event === "cli");
}

describe("command-line mode", () => {
  let h, work, install, fakeLog;
  // Runs the program installed beside the fake server and an ffmpeg, as a
  // package would lay them out; each run starts with a fresh log.
  const run = (args, { env = {}, ...rest } = {}) => {
    fs.rmSync(h.configDir, { recursive: true, force: true });
    fs.rmSync(fakeLog, { force: true });
    return h.runApp({
      args,
      binary: path.join(install, "nembrosa-daverizezi"),
      display: false,
      env: { FAKE_SERVER_LOG: fakeLog, ...env },
      ...rest,
    });
  };

  before(() => {
    h = new Harness("cli");
    // Hard links: the program's own folder is where it looks for its server and ffmpeg.
    work = fs.mkdtempSync(path.join(artifactsDir(), "cli-"));
    install = path.join(work, "install");
    fs.mkdirSync(install);
    fs.linkSync(appPath(), path.join(install, "nembrosa-daverizezi"));
    fs.linkSync(fakeServer, path.join(install, "nembrosa-transcribe-server"));
    fs.writeFileSync(path.join(install, "ffmpeg"), "#!/bin/sh\n", { mode: 0o755 });
    fakeLog = path.join(work, "fake.log");
  });
  after(async () => {
    await h?.teardown();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("the exit code is the server's, or 1 after a signal; the run is recorded in order", async () => {
    for (const [env, code] of [
      [{ FAKE_CLI_EXIT: "3" }, 3],
      [{ FAKE_CLI_EXIT: "0" }, 0],
      [{ FAKE_CLI_SIGNAL: "9" }, 1],
    ]) {
      const r = await run(["transcribe", "x.wav"], { env });
      assert.equal(r.signal, null, JSON.stringify(env));
      assert.equal(r.code, code, `${JSON.stringify(env)}: ${r.stderr}`);
      assert.deepEqual(dropped(h).filter((e) => e.startsWith("cli_")), ["cli_started", "cli_finished"]);
      assert.equal(fakeRuns(fakeLog).length, 1);
    }
  });

  test("output passes line by line: CR LF to LF, a last line gains its line feed, bytes unchanged", async () => {
    const out = path.join(work, "out.bin");
    const err = path.join(work, "err.bin");
    fs.writeFileSync(out, Buffer.from("one\r\nbad \xff\xfe bytes\n\r\n\xc3 cut\rlast", "latin1"));
    fs.writeFileSync(err, "warning: slow disk\r\nno newline");
    const r = await run(["transcribe"], { env: { FAKE_STDOUT_FILE: out, FAKE_STDERR_FILE: err } });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(r.stdoutBytes, Buffer.from("one\nbad \xff\xfe bytes\n\n\xc3 cut\rlast\n", "latin1"));
    assert.equal(r.stderr, "warning: slow disk\nno newline\n");
  });

  test("the server gets the arguments, environment, folder and standard input of the launch", async () => {
    const cwd = path.join(work, "elsewhere");
    fs.mkdirSync(cwd, { recursive: true });
    const args = ["devices", "--hidden", "rel/a b.wav", "-x", "", "é😀", "--automation-not"];
    const env = { GGML_BACKEND_PATH: "/opt/ggml", NEMBROSA_SERVER_PATH: "/nowhere", FAKE_STDIN_TO_STDOUT: "1" };
    // The fake plays "devices" only when it is the first argument; here a
    // command-line run must see every argument in order, so it comes second.
    const r = await run(["probe", ...args], { env, cwd, input: "piped audio\n" });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, "piped audio\n");
    const [seen] = fakeRuns(fakeLog);
    assert.deepEqual(
      seen.args.map((bytes) => Buffer.from(bytes).toString("utf8")),
      ["probe", ...args],
    );
    assert.equal(seen.cwd, cwd);
    assert.deepEqual(seen.fds, [0, 1, 2]);
    const expected = { ...h.env({ FAKE_SERVER_LOG: fakeLog, ...env }) };
    delete expected.GGML_BACKEND_PATH;
    delete expected.DISPLAY;
    expected.ZELK_SERVER_FFMPEG_PATH = path.join(install, "ffmpeg");
    assert.deepEqual(seen.env, expected);
  });

  test("an argument that is not UTF-8 reaches the server byte for byte", async () => {
    fs.rmSync(h.configDir, { recursive: true, force: true });
    fs.rmSync(fakeLog, { force: true });
    const r = spawnSync("bash", ["-c", `"$0" $'\\xff\\xfeb' ok`, path.join(install, "nembrosa-daverizezi")], {
      env: h.env({ FAKE_SERVER_LOG: fakeLog, FAKE_CLI_EXIT: "4" }),
    });
    assert.equal(r.status, 4, String(r.stdout) + String(r.stderr));
    assert.deepEqual(fakeRuns(fakeLog)[0].args, [[0xff, 0xfe, 0x62], [0x6f, 0x6b]]);
  });

  test("`| head -1` ends the front end normally", async () => {
    const out = path.join(work, "lines.txt");
    fs.writeFileSync(out, "a line of output\n".repeat(100));
    fs.rmSync(h.configDir, { recursive: true, force: true });
    const script = `"$0" transcribe | head -1; echo "front end: \${PIPESTATUS[0]}" >&2`;
    const child = spawn("bash", ["-c", script, path.join(install, "nembrosa-daverizezi")], {
      stdio: ["ignore", "pipe", "pipe"],
      env: h.env({ FAKE_STDOUT_FILE: out, FAKE_STDOUT_REPEAT: "2000" }),
    });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (c) => (stdout += c));
    child.stderr.on("data", (c) => (stderr += c));
    const code = await new Promise((resolve) => child.once("close", resolve));
    assert.equal(code, 0);
    assert.equal(stdout, "a line of output\n");
    // Killed by SIGPIPE it would be 141; the fake itself finishes with 0.
    assert.match(stderr, /front end: 0\n$/, stderr);
  });

  test("standard output carries the server's output only, our log lines go to standard error", async () => {
    // With every level of ours on the console, a failing server's transcript
    // redirected to a file still holds nothing but what the server wrote.
    const out = path.join(work, "talk.txt");
    fs.writeFileSync(out, "[00:00.000 --> 00:01.000] hello\n");
    for (const [what, env, code] of [
      ["a failing server", { FAKE_STDOUT_FILE: out, FAKE_CLI_EXIT: "2" }, 2],
      ["a server killed by a signal", { FAKE_STDOUT_FILE: out, FAKE_CLI_SIGNAL: "9" }, 1],
    ]) {
      const r = await run(["daverizezi", "talk.wav"], { env: { NEMBROSA_LOG: "debug", ...env } });
      assert.equal(r.code, code, `${what}: ${r.stderr}`);
      assert.equal(r.stdout, "[00:00.000 --> 00:01.000] hello\n", what);
      assert.match(r.stderr, /DEBUG.*server started/, what);
    }
  });

  test("a missing server is one ERROR line and exit 1", async () => {
    const alone = path.join(work, "alone");
    fs.mkdirSync(alone, { recursive: true });
    fs.rmSync(path.join(alone, "nembrosa-daverizezi"), { force: true });
    fs.linkSync(appPath(), path.join(alone, "nembrosa-daverizezi"));
    const r = await run(["devices"], { binary: path.join(alone, "nembrosa-daverizezi"), env: { PATH: "/usr/bin:/bin" } });
    assert.equal(r.code, 1);
    // The console log is on standard error; the failure is its one line.
    assert.equal(r.stdout, "");
    const consoleErrors = r.stderr.split("\n").filter((l) => /ERROR/.test(l));
    assert.equal(consoleErrors.length, 1, r.stdout + r.stderr);
    assert.match(consoleErrors[0], /Error: nembrosa-transcribe-server binary not found/);
    const errors = h.logLines().filter((l) => l.level === "ERROR");
    assert.equal(errors.length, 1, JSON.stringify(errors));
    assert.deepEqual(dropped(h).filter((e) => e.startsWith("cli_")), ["cli_started"]);
  });

  test("a server that cannot start records cli_spawn_failed and exits 1", async () => {
    const broken = path.join(work, "broken");
    fs.mkdirSync(broken, { recursive: true });
    fs.rmSync(path.join(broken, "nembrosa-daverizezi"), { force: true });
    fs.linkSync(appPath(), path.join(broken, "nembrosa-daverizezi"));
    fs.writeFileSync(path.join(broken, "nembrosa-transcribe-server"), "not a program", { mode: 0o644 });
    const r = await run(["devices"], { binary: path.join(broken, "nembrosa-daverizezi") });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, "");
    assert.match(r.stderr, /ERROR.* Error: failed to spawn server: Permission denied \(os error 13\)/);
    assert.deepEqual(dropped(h).filter((e) => e.startsWith("cli_")), ["cli_started", "cli_spawn_failed"]);
  });
});

const realSkip =
  skipUnlessBuilt([realServer, shippedApp ?? "(NEMBROSA_E2E_SHIPPED_APP)", modelGen ?? "(NEMBROSA_E2E_MODELGEN)"]) ||
  (missingTools(["espeak-ng"]).length ? "espeak-ng is not installed" : false);

describe("command-line mode with the real server", { skip: realSkip }, () => {
  let h, work;
  before(() => {
    h = new Harness("cli-real");
    work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-cli-"));
    fs.mkdirSync(path.join(work, "rel"));
    assert.equal(spawnSync(modelGen, ["whisper", path.join(work, "model.bin"), "--seed", "1"]).status, 0);
    assert.equal(spawnSync("espeak-ng", ["-w", path.join(work, "rel", "speech.wav"), "Hello world."]).status, 0);
  });
  after(async () => {
    await h?.teardown();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("devices prints exactly [] with no display", async () => {
    const r = await h.runApp({ args: ["devices"], binary: shippedApp, display: false });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout.trim(), "[]");
    assert.equal(r.stdout, spawnSync(realServer, ["devices"], { encoding: "utf8" }).stdout);
  });

  test("a transcription from another folder prints what the server prints", async () => {
    const args = ["daverizezi", "--model", path.join(work, "model.bin"), "--threads", "2", "--no-fallback",
                  "rel/speech.wav"];
    const r = await h.runApp({ args, binary: shippedApp, display: false, cwd: work, timeoutMs: 60_000 });
    assert.equal(r.code, 0, r.stderr);
    const direct = spawnSync(realServer, args, { cwd: work, encoding: "utf8" });
    assert.equal(direct.status, 0, direct.stderr);
    assert.ok(r.stdout.length > 0);
    assert.equal(r.stdout, direct.stdout);
  });
});
