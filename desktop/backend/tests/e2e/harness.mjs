// End-to-end harness: a private X server, WebKitWebDriver on a free loopback
// port and a throw-away home for the program, driven over plain HTTP.
//
// Run test files under `dbus-run-session -- node --test FILE` (CTest does), so
// the program and its helpers get a session bus that dies with the run.
//
// Environment:
//   NEMBROSA_E2E_APP          absolute path of the test build's executable (required)
//   NEMBROSA_E2E_ARTIFACTS    folder for screenshots and logs (default: a temporary one)
//   NEMBROSA_E2E_COMMIT_HASH  the commit the build should report (set by CTest)
import { spawn, spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export const APP_ID = "com.nembrosa.daverizezi";
const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// Driver or X server that has not come up in this long is broken, not slow.
const START_TIMEOUT_MS = 15_000;
// A program that does not allow automation makes session creation hang: fail instead.
const SESSION_TIMEOUT_MS = 30_000;
// Longer than any script time-out a test sets, so the driver answers first.
const REQUEST_TIMEOUT_MS = 120_000;
// Time allowed for processes to leave after SIGTERM before SIGKILL.
const EXIT_GRACE_MS = 3_000;

export function appPath() {
  const app = process.env.NEMBROSA_E2E_APP;
  if (!app) throw new Error("NEMBROSA_E2E_APP is not set: it must name the test build's executable");
  if (!path.isAbsolute(app)) throw new Error(`NEMBROSA_E2E_APP must be absolute: ${app}`);
  fs.accessSync(app, fs.constants.X_OK);
  return app;
}

// The build's recognition programs beside the test build: the real server, the
// model generator and the fake server (existence is each suite's own check).
export function builtPrograms() {
  const buildRoot = path.resolve(path.dirname(appPath()), "..", "..");
  return {
    buildRoot,
    realServer: path.join(buildRoot, "bin", "nembrosa-transcribe-server"),
    modelGen: path.join(buildRoot, "desktop", "transcribe-server", "tests", "nembrosa-test-modelgen"),
    fakeServer: path.join(path.dirname(appPath()), "fake_transcribe_server"),
  };
}

// CI sets CI=true: there a suite must run, so what it needs missing is a failure.
export function onCi() {
  const v = process.env.CI ?? "";
  return v !== "" && v !== "0" && v.toLowerCase() !== "false";
}

// Why a suite skips when some of the build programs it needs (paths; a
// placeholder name for one that is not configured) are missing, or false when
// all are there. Under CI the suite fails instead: this throws at its load.
export function skipUnlessBuilt(programs) {
  const missing = programs.filter((p) => !p || !fs.existsSync(p));
  if (!missing.length) return false;
  const reason = `not built in this tree: ${missing.join(", ")}`;
  if (onCi()) throw new Error(`${reason} (CI is set, so this fails rather than skips)`);
  return reason;
}

// HEAD of the checkout as git named it when the build was configured, or
// "unknown" outside one: what the program must report as its commit.
export function commitHash() {
  const hash = process.env.NEMBROSA_E2E_COMMIT_HASH;
  if (!hash) throw new Error("NEMBROSA_E2E_COMMIT_HASH is not set: CTest sets it from the build's configuration");
  return hash;
}

export function artifactsDir() {
  const dir = process.env.NEMBROSA_E2E_ARTIFACTS || path.join(os.tmpdir(), "nembrosa-e2e-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Every process we start carries this token in its environment, and so do the
// ones they start (the program, its web processes): teardown finds leftovers by it.
function processesWithToken(token) {
  const needle = Buffer.from(`NEMBROSA_E2E_RUN=${token}`);
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/environ`).includes(needle)) found.push(Number(entry));
    } catch {
      // gone already, or not ours to read
    }
  }
  return found;
}

// The live processes of a run (they carry its token): pid, command line,
// executable and state letter; zombies included, so callers decide.
export function runProcesses(token) {
  const out = [];
  for (const pid of processesWithToken(token)) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const state = stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
      let exe = null;
      try {
        exe = fs.readlinkSync(`/proc/${pid}/exe`);
      } catch {
        // a zombie has no executable any more
      }
      out.push({ pid, cmd, exe, state });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function signal(pids, sig) {
  for (const pid of pids) {
    try {
      process.kill(pid, sig);
    } catch {
      // already gone
    }
  }
}

// Polls `check` until it returns something truthy, which it resolves with. A
// check that throws counts as "not yet"; the last error goes into the time-out.
export async function until(check, what, { timeoutMs = 10_000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message}` : ""}`);
    }
    await sleep(intervalMs);
  }
}

// Spawns `cmd` so that it dies with this process even if teardown never runs.
function spawnTracked(cmd, args, options) {
  return spawn("setpriv", ["--pdeathsig", "KILL", "--", cmd, ...args], options);
}

// What a stream carried, as text (or as bytes with `{ bytes: true }`).
function collect(stream, limit = 1 << 20) {
  const chunks = [];
  let size = 0;
  stream?.on("data", (c) => {
    if (size < limit) chunks.push(c);
    size += c.length;
  });
  return ({ bytes = false } = {}) => (bytes ? Buffer.concat(chunks) : Buffer.concat(chunks).toString("utf8"));
}

class WebDriverError extends Error {
  constructor(method, url, status, value) {
    super(`${method} ${url} -> ${status} ${value?.error ?? ""}: ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.error = value?.error;
  }
}

export class Harness {
  // `screen`: the X screen's size ("1280x800"); `env`: more variables for the program.
  constructor(name, { screen = "1280x800", env = {} } = {}) {
    this.name = name;
    this.screen = screen;
    this.extraEnv = env;
    this.token = randomUUID();
    this.children = [];
    this.sessions = new Set();
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), `nembrosa-e2e-${name}-`));
    this.dirs = {
      home: path.join(this.root, "home"),
      config: path.join(this.root, "config"),
      data: path.join(this.root, "data"),
      cache: path.join(this.root, "cache"),
      runtime: path.join(this.root, "runtime"),
    };
    for (const dir of Object.values(this.dirs)) fs.mkdirSync(dir, { mode: 0o700 });
    this.logs = {};
  }

  // An X tool (xdotool, wmctrl, ...) run on this harness's display; its output, or an error.
  x11(tool, args) {
    const r = spawnSync(tool, args, { env: this.env(), encoding: "utf8", timeout: 10_000 });
    if (r.status !== 0) throw new Error(`${tool} ${args.join(" ")}: ${r.status} ${r.stderr}`);
    return r.stdout;
  }

  // The environment the program sees: private folders, our display, the run's bus.
  env(extra = {}) {
    // The download suite's authority, OpenSSL's variable it shows the program
    // ignores, its hook that keeps the program running without "main", and
    // the yt-dlp suite's release host, the AI suites' stand-in for Claude.
    const keep = ["PATH", "LANG", "LC_ALL", "TZ", "DBUS_SESSION_BUS_ADDRESS", "NEMBROSA_LOG", "NEMBROSA_TEST_CA_BUNDLE",
                  "SSL_CERT_FILE", "NEMBROSA_TEST_MAIN_CLOSE_KEEPS_RUNNING", "NEMBROSA_TEST_YTDLP_HOST",
                  "NEMBROSA_TEST_MODEL_CATALOG", "NEMBROSA_TEST_ONLINE_PROBES", "NEMBROSA_TEST_CLAUDE_API"];
    const env = {};
    for (const key of keep) if (process.env[key] !== undefined) env[key] = process.env[key];
    return {
      ...env,
      HOME: this.dirs.home,
      XDG_CONFIG_HOME: this.dirs.config,
      XDG_DATA_HOME: this.dirs.data,
      XDG_CACHE_HOME: this.dirs.cache,
      XDG_RUNTIME_DIR: this.dirs.runtime,
      DISPLAY: this.display,
      GDK_BACKEND: "x11",
      NEMBROSA_E2E_RUN: this.token,
      ...this.extraEnv,
      ...extra,
    };
  }

  get configDir() {
    return path.join(this.dirs.config, APP_ID);
  }

  async startX() {
    const xvfb = spawnTracked(
      "Xvfb",
      ["-displayfd", "3", "-screen", "0", `${this.screen}x24`, "-nolisten", "tcp", "-noreset"],
      { stdio: ["ignore", "ignore", "pipe", "pipe"], env: { ...process.env, NEMBROSA_E2E_RUN: this.token } },
    );
    this.children.push(xvfb);
    this.xvfb = xvfb;
    const stderr = collect(xvfb.stderr);
    this.logs.xvfb = stderr;
    const number = await new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr()}`)), START_TIMEOUT_MS);
      xvfb.stdio[3].on("data", (c) => {
        text += c;
        if (text.includes("\n")) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      xvfb.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error(`Xvfb exited with ${code}: ${stderr()}`));
      });
    });
    this.display = `:${number}`;
  }

  async startDriver() {
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      const driver = spawnTracked("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
        stdio: ["ignore", "pipe", "pipe"],
        env: this.env(),
      });
      this.children.push(driver);
      const out = collect(driver.stdout);
      const err = collect(driver.stderr);
      this.logs.driver = () => out() + err();
      let exited = null;
      driver.once("exit", (code) => (exited = code ?? "signal"));
      this.url = `http://127.0.0.1:${port}`;
      try {
        await until(
          async () => {
            if (exited !== null) throw new Error(`WebKitWebDriver exited (${exited}): ${this.logs.driver()}`);
            const r = await fetch(`${this.url}/status`);
            return r.ok;
          },
          "WebKitWebDriver",
          { timeoutMs: START_TIMEOUT_MS },
        );
        this.driver = driver;
        return;
      } catch (e) {
        // Another process may have taken the port between probing and binding.
        if (attempt >= 3) throw e;
        driver.kill("SIGKILL");
      }
    }
  }

  async request(method, urlPath, body, timeoutMs = REQUEST_TIMEOUT_MS) {
    const url = `${this.url}${urlPath}`;
    let r;
    try {
      r = await fetch(url, {
        method,
        signal: AbortSignal.timeout(timeoutMs),
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      const why = e?.name === "TimeoutError" ? `no answer in ${timeoutMs} ms` : String(e?.cause ?? e);
      throw new Error(`${method} ${url}: ${why}`);
    }
    const text = await r.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      throw new Error(`${method} ${url} -> ${r.status}: not JSON: ${text.slice(0, 500)}`);
    }
    if (!r.ok) throw new WebDriverError(method, url, r.status, json.value);
    return json.value;
  }

  // Launches the program through the driver and waits until its page has loaded.
  async newSession({ args = ["--automation"], scriptTimeoutMs = 30_000, binary = appPath() } = {}) {
    const started = performance.now();
    const value = await this.request(
      "POST",
      "/session",
      { capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } } },
      SESSION_TIMEOUT_MS,
    );
    const session = new Session(this, value.sessionId, value.capabilities);
    this.sessions.add(session);
    session.createdMs = performance.now() - started;
    await session.setTimeouts({ script: scriptTimeoutMs });
    return session;
  }

  // Runs the program directly (no driver) with our folders: on our display
  // unless `display` is false; `input` is written to its standard input;
  // `whileRunning(child)` runs once it has started.
  async runApp({ args = [], env = {}, timeoutMs = 20_000, binary = appPath(), cwd, input, display = true,
                 whileRunning } = {}) {
    const noDisplay = display ? {} : { DISPLAY: undefined, WAYLAND_DISPLAY: undefined };
    const child = spawnTracked(binary, args, {
      stdio: [input === undefined ? "ignore" : "pipe", "pipe", "pipe"],
      env: this.env({ ...noDisplay, ...env }),
      cwd,
    });
    this.children.push(child);
    if (input !== undefined) child.stdin.end(input);
    const stdout = collect(child.stdout);
    const stderr = collect(child.stderr);
    const ended = new Promise((resolve) => {
      const timer = setTimeout(() => {
        child.kill("SIGKILL");
        resolve({ code: null, signal: "timeout" });
      }, timeoutMs);
      child.once("exit", (code, sig) => {
        clearTimeout(timer);
        // Its output may still be in the pipes; helpers holding them open get a second.
        const closed = setTimeout(() => resolve({ code, signal: sig }), 1000);
        child.once("close", () => {
          clearTimeout(closed);
          resolve({ code, signal: sig });
        });
      });
    });
    if (whileRunning) await whileRunning(child);
    const result = await ended;
    return { ...result, stdout: stdout(), stderr: stderr(), stdoutBytes: stdout({ bytes: true }) };
  }

  // The day's log files of the program, parsed as JSON lines.
  logLines() {
    let names;
    try {
      names = fs.readdirSync(this.configDir).filter((n) => /^log_\d{4}-\d{2}-\d{2}\.txt$/.test(n));
    } catch {
      return [];
    }
    const lines = [];
    for (const name of names.sort()) {
      for (const raw of fs.readFileSync(path.join(this.configDir, name), "utf8").split("\n")) {
        if (!raw.trim()) continue;
        try {
          lines.push(JSON.parse(raw));
        } catch {
          lines.push({ unparsed: raw });
        }
      }
    }
    return lines;
  }

  saveLogs() {
    const dir = artifactsDir();
    for (const [name, read] of Object.entries(this.logs)) {
      fs.writeFileSync(path.join(dir, `${this.name}.${name}.log`), read());
    }
  }

  async teardown() {
    for (const session of this.sessions) {
      await session.delete().catch(() => {});
    }
    try {
      this.saveLogs();
    } catch {
      // best effort
    }
    // Programs and the driver first, while their display still exists; the X server last.
    const xPid = this.xvfb?.pid;
    const live = (c) => c.exitCode === null && c.signalCode === null;
    signal(this.children.filter((c) => live(c) && c.pid !== xPid).map((c) => c.pid), "SIGTERM");
    const others = () => processesWithToken(this.token).filter((pid) => pid !== xPid);
    await drain(others, EXIT_GRACE_MS);
    signal(others(), "SIGTERM");
    await drain(others, EXIT_GRACE_MS);
    const stubborn = others();
    const stubbornText = describe(stubborn);
    signal(stubborn, "SIGKILL");
    if (xPid && this.xvfb.exitCode === null) {
      signal([xPid], "SIGTERM");
      await drain(() => processesWithToken(this.token), EXIT_GRACE_MS);
    }
    signal(processesWithToken(this.token), "SIGKILL");
    fs.rmSync(this.root, { recursive: true, force: true });
    if (stubborn.length) throw new Error(`processes ignored SIGTERM and were killed: ${stubbornText}`);
  }

  // Processes of ours other than the X server and the driver (the program and its helpers).
  programProcesses() {
    const ours = new Set([this.xvfb?.pid, this.driver?.pid]);
    return describeEach(processesWithToken(this.token).filter((pid) => !ours.has(pid)));
  }

  // Synchronous last resort when the test process is being torn down.
  killNow() {
    signal(processesWithToken(this.token), "SIGKILL");
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

async function drain(list, ms) {
  const deadline = Date.now() + ms;
  while (list().length && Date.now() < deadline) await sleep(50);
}

function describe(pids) {
  return describeEach(pids).join(", ");
}

function describeEach(pids) {
  return pids
    .map((pid) => {
      try {
        return `${pid} ${fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ").trim()}`;
      } catch {
        return String(pid);
      }
    });
}

export class Session {
  constructor(harness, id, capabilities) {
    this.h = harness;
    this.id = id;
    this.capabilities = capabilities;
    this.deleted = false;
  }

  cmd(method, sub, body) {
    return this.h.request(method, `/session/${this.id}${sub}`, body);
  }

  setTimeouts(t) {
    return this.cmd("POST", "/timeouts", t);
  }

  // Runs `fn` (a function or its source) in the page and returns its result.
  execute(fn, ...args) {
    return this.cmd("POST", "/execute/sync", { script: body(fn), args });
  }

  // Runs `fn` in the page; the last argument it gets is the callback for the result.
  executeAsync(fn, ...args) {
    return this.cmd("POST", "/execute/async", { script: body(fn), args });
  }

  // Awaits an async page function: resolves with its value, or throws with the page's error.
  async evaluate(fn, ...args) {
    const r = await this.executeAsync(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => (${fn.toString()})(...Array.from(arguments).slice(0, -1)))
         .then((value) => done({ ok: true, value: value === undefined ? null : value }),
               (e) => done({ ok: false, error: e instanceof Error ? e.name + ": " + e.message : String(e) }));`,
      ...args,
    );
    if (!r.ok) throw new Error(`page function failed: ${r.error}`);
    return r.value;
  }

  // Calls a command through the page API: {ok: true, value} or {ok: false, error}
  // where error is the rejection value as the page got it (string or object).
  async invoke(cmd, args = {}) {
    return this.executeAsync(
      `const [cmd, args, done] = arguments;
       const started = performance.now();
       window.__NEMBROSA__.invoke(cmd, args).then(
         (value) => done({ ok: true, value: value === undefined ? null : value, ms: performance.now() - started }),
         (error) => done({ ok: false, ms: performance.now() - started,
                           error: error instanceof Error ? { name: error.name, message: error.message } : error }));`,
      cmd,
      args,
    );
  }

  // Waits until the page is loaded and the injected page API is present.
  async waitForPage(timeoutMs = 15_000) {
    return until(
      () =>
        this.execute(
          () => document.readyState === "complete" && typeof window.__NEMBROSA__?.invoke === "function",
        ),
      "the page and its page API",
      { timeoutMs },
    );
  }

  async waitFor(fn, { timeoutMs = 10_000, what = "a page condition" } = {}, ...args) {
    return until(() => this.execute(fn, ...args), what, { timeoutMs });
  }

  async find(css) {
    const value = await this.cmd("POST", "/element", { using: "css selector", value: css });
    return value[ELEMENT_KEY];
  }

  click(element) {
    return this.cmd("POST", `/element/${element}/click`, {});
  }

  text(element) {
    return this.cmd("GET", `/element/${element}/text`);
  }

  url() {
    return this.cmd("GET", "/url");
  }

  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }

  windowHandles() {
    return this.cmd("GET", "/window/handles");
  }

  // Switches the session to the window with that label. A window that goes
  // away while it is asked counts as another label.
  async inWindow(label) {
    for (const handle of await this.windowHandles()) {
      await this.cmd("POST", "/window", { handle });
      if ((await this.execute(() => window.__NEMBROSA__?.window.label).catch(() => null)) === label) return;
    }
    throw new Error(`no window labelled ${label} in the automation session`);
  }

  // Screenshot of the current window as PNG bytes, also written to `file` if given.
  async screenshot(file) {
    // Where the windows draw without accelerated compositing (no GPU, as under Xvfb),
    // the driver's screenshot waits for the page's next drawing, which a still page
    // never does: a pixel in a corner changes every frame while it is taken.
    await this.execute(() => {
      const dot = document.createElement("div");
      dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
      document.documentElement.append(dot);
      let n = 0;
      const tick = () => {
        if (!dot.isConnected) return;
        dot.style.background = n++ % 2 ? "rgba(0,0,0,0.02)" : "rgba(0,0,0,0.03)";
        requestAnimationFrame(tick);
      };
      tick();
      window.__nembrosaShotDot = dot;
      setTimeout(() => dot.remove(), 60_000);
    });
    let shot;
    try {
      shot = await this.cmd("GET", "/screenshot");
    } finally {
      await this.execute(() => window.__nembrosaShotDot?.remove()).catch(() => undefined);
    }
    const png = Buffer.from(shot, "base64");
    if (file) {
      const target = path.isAbsolute(file) ? file : path.join(artifactsDir(), file);
      fs.writeFileSync(target, png);
    }
    return png;
  }

  async delete() {
    if (this.deleted) return;
    this.deleted = true;
    this.h.sessions.delete(this);
    await this.cmd("DELETE", "");
  }
}

function body(fn) {
  return typeof fn === "function" ? `return (${fn.toString()}).apply(null, arguments);` : fn;
}

// Starts X and the driver for one test file; call teardown() in after().
export async function startHarness(name, options = {}) {
  const h = new Harness(name, options);
  const onExit = () => h.killNow();
  process.once("exit", onExit);
  for (const sig of ["SIGINT", "SIGTERM"]) {
    process.once(sig, () => {
      h.killNow();
      process.exit(1);
    });
  }
  try {
    await h.startX();
    await h.startDriver();
  } catch (e) {
    await h.teardown().catch(() => {});
    throw e;
  }
  const teardown = h.teardown.bind(h);
  h.teardown = async () => {
    process.removeListener("exit", onExit);
    await teardown();
  };
  return h;
}

// A "nembrosa-transcribe-server" in `dir`/bin for the program to find on its
// PATH (put `binDir` first on it before the harness starts): it runs the real
// server, or the fake one with the variables of the last use("fake", {...}).
// The choice is read at each start of the server; `serves()` lists the process
// ids of the servers started to serve, oldest first.
export function serverStandIn(dir, { real, fake }) {
  const binDir = path.join(dir, "bin");
  const choice = path.join(dir, "server.env");
  const started = path.join(dir, "serves.txt");
  fs.mkdirSync(binDir, { recursive: true });
  const use = (kind, env = {}) => {
    const lines = [`SERVER_KIND=${kind}`, ...Object.entries(env).map(([k, v]) => `export ${k}='${v}'`)];
    fs.writeFileSync(choice, lines.join("\n") + "\n");
  };
  use("real");
  fs.writeFileSync(
    path.join(binDir, "nembrosa-transcribe-server"),
    `#!/bin/sh\n. '${choice}'\nif [ "$1" = serve ]; then echo $$ >> '${started}'; fi\n` +
      `if [ "$SERVER_KIND" = real ]; then exec '${real}' "$@"; fi\nexec '${fake}' "$@"\n`,
    { mode: 0o755 },
  );
  const serves = () => (fs.existsSync(started) ? fs.readFileSync(started, "utf8").split("\n").filter(Boolean).map(Number) : []);
  return { binDir, use, serves };
}

// Tools the tests need that are not ours (by default those of the harness
// itself); a clear message beats a spawn error.
export function missingTools(tools = ["Xvfb", "WebKitWebDriver", "setpriv"]) {
  return tools.filter(
    (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0,
  );
}

// One program per test file: registers before/after hooks with node:test and
// returns an object whose `h` (harness) and `s` (session) are set once started.
// `prepare(h)`, if given, runs before the program starts (to lay out its folders);
// `binary` starts another executable than the test build.
export function appUnderTest(name, { before, after, prepare, binary }) {
  const ctx = { h: null, s: null };
  before(async () => {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    ctx.h = await startHarness(name);
    try {
      if (prepare) await prepare(ctx.h);
      ctx.s = await ctx.h.newSession(binary ? { binary } : {});
      await ctx.s.waitForPage();
    } catch (e) {
      const log = ctx.h.logs.driver?.() ?? "";
      await ctx.h.teardown().catch(() => {});
      ctx.h = null;
      if (!log) throw e;
      throw new Error(`${e?.message ?? e}\n--- WebKitWebDriver and program output (tail) ---\n${log.slice(-4000)}`, {
        cause: e,
      });
    }
  });
  after(async () => {
    if (ctx.h) await ctx.h.teardown();
  });
  return ctx;
}
