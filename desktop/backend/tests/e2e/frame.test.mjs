// The interface's frame in the real program: closing the main window, the tray,
// desktop notifications, the clipboard, the layout in English and Arabic, and signed
// updates fetched from a loopback HTTPS server into an installed copy.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, appPath, artifactsDir, missingTools, runProcesses, startHarness, until } from "./harness.mjs";
import { startTrayHost } from "./tray_host.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const TITLE = "Nembrosa Daverizezi";
const PROGRAM = path.basename(appPath());

let h;
let s;
let work;
let tray;

function run(tool, args, options = {}) {
  return execFileSync(tool, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], ...options });
}
const x11 = (tool, args) => h.x11(tool, args);
const visibleWindows = (name) => {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", name], { env: h.env(), encoding: "utf8" });
  return r.stdout.trim().split("\n").filter(Boolean);
};
async function closeByWindowManager(id) {
  // A window the window manager has not taken on yet cannot be activated: ask
  // again until it is the active one (the program may have mapped it anew since).
  await until(() => {
    const target = visibleWindows(TITLE).includes(id) ? id : visibleWindows(TITLE)[0];
    if (!target) return false;
    try {
      x11("xdotool", ["windowactivate", target]);
    } catch {
      return false;
    }
    return x11("xdotool", ["getactivewindow"]).trim() === target;
  }, "the window manager to take the window", { timeoutMs: 30_000, intervalMs: 200 });
  x11("xdotool", ["key", "alt+F4"]);
}
// Closes main by the window manager until `done` holds: a key pressed in the
// moment the window manager hands the focus over can be lost under load.
async function closeUntil(id, done, what) {
  await until(async () => {
    await closeByWindowManager(id);
    return until(done, what, { timeoutMs: 5_000 }).then(() => true, () => false);
  }, what, { timeoutMs: 40_000 });
}
function screenshot(name) {
  const file = path.join(artifactsDir(), name);
  x11("import", ["-window", "root", file]);
  assert.ok(fs.statSync(file).size > 1000, `screenshot ${name} is empty`);
  return file;
}

// ---- Keys, certificates and the update server --------------------------------

const b64 = (file) => fs.readFileSync(file).toString("base64");

function makeAuthority(dir) {
  const p = (n) => path.join(dir, n);
  run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
    "-days", "2", "-subj", "/CN=Nembrosa test authority"]);
  run("openssl", ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"),
    "-subj", "/CN=127.0.0.1"]);
  fs.writeFileSync(p("ext.cnf"), "subjectAltName=IP:127.0.0.1\n");
  run("openssl", ["x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
    "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")]);
  return { ca: p("ca.pem"), key: fs.readFileSync(p("server.key")), cert: fs.readFileSync(p("server.pem")) };
}

function makeKey(dir, name) {
  const key = { pub: path.join(dir, `${name}.pub`), sec: path.join(dir, `${name}.key`) };
  run("minisign", ["-G", "-W", "-p", key.pub, "-s", key.sec]);
  return key;
}
function sign(key, file) {
  fs.rmSync(`${file}.minisig`, { force: true });
  run("minisign", ["-S", "-s", key.sec, "-m", file, "-t", "nembrosa test release"]);
  return b64(`${file}.minisig`);
}

// A program folder whose program writes down how it was started: proof that the
// new copy was installed and relaunched.
function makePackage(dir, marker) {
  const tree = path.join(dir, "package-tree");
  fs.mkdirSync(tree, { recursive: true });
  fs.writeFileSync(path.join(tree, PROGRAM), `#!/bin/sh\nprintf 'new copy %s\\n' "$*" > '${marker}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(tree, "nembrosa-transcribe-server"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const file = path.join(dir, "good.tar.gz");
  run("tar", ["-czf", file, "-C", tree, "."]);
  return file;
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

const served = { manifest: null, files: {}, manifestAsked: 0 };
function answer(req, res) {
  const url = new URL(req.url, "http://x");
  if (url.pathname === "/update.json") served.manifestAsked++;
  if (url.pathname === "/update.json" && served.manifest) {
    res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(served.manifest));
  } else if (served.files[url.pathname]) {
    const body = fs.readFileSync(served.files[url.pathname]);
    res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": body.length }).end(body);
  } else {
    res.writeHead(404).end();
  }
}

let httpsServer, plainServer, httpsPort, plainPort, keys, packages, notifier;

function manifest(variant) {
  const base = { version: "9.9.9", date: "2026-12-18T12:00:00Z", notes: "Test release" };
  const good = `https://127.0.0.1:${httpsPort}/pkg/good.tar.gz`;
  return {
    good: { ...base, url: good, signature: packages.goodSig },
    unsigned: { ...base, url: good, signature: "" },
    "wrongly signed": { ...base, url: good, signature: packages.otherSig },
    tampered: { ...base, url: `https://127.0.0.1:${httpsPort}/pkg/tampered.tar.gz`, signature: packages.goodSig },
    "plain HTTP": { ...base, url: `http://127.0.0.1:${plainPort}/pkg/good.tar.gz`, signature: packages.goodSig },
  }[variant];
}
const REFUSALS = [
  ["unsigned", "carries no signature"],
  ["wrongly signed", "signed with another key"],
  ["tampered", "does not verify"],
  ["plain HTTP", "HTTPS only"],
];

// ---- Driving the page ------------------------------------------------------

async function startSession(binary) {
  s = await h.newSession(binary ? { binary } : {});
  await s.waitForPage();
  await s.waitFor(() => document.querySelector('nav[aria-label]') !== null, { what: "the interface" });
}

// Check, fetch and install through the page's updater: what happened, step by step.
function updateThroughPage(install) {
  return s.evaluate(async (install) => {
    const u = await window.__NEMBROSA__.updater.check();
    if (!u) return { found: null };
    const events = [];
    const found = { available: u.available, currentVersion: u.currentVersion, version: u.version, date: u.date, body: u.body };
    try {
      await u.download((e) => events.push(e));
    } catch (e) {
      return { found, events, downloadError: String(e) };
    }
    // The channel's last messages may come just after the command's answer.
    for (let i = 0; i < 200 && !events.some((e) => e.event === "Finished"); i++) await new Promise((r) => setTimeout(r, 50));
    if (!install) return { found, events };
    try {
      await u.install();
      return { found, events, installed: true };
    } catch (e) {
      return { found, events, installError: String(e) };
    }
  }, install);
}

function folderDigest(dir) {
  return Object.fromEntries(fs.readdirSync(dir).sort().map((n) => [n, fs.statSync(path.join(dir, n)).size]));
}

describe("the frame in the real program", () => {
  before(async () => {
    const missing = missingTools().concat(
      ["openbox", "xdotool", "import", "xclip", "minisign", "openssl", "tar"].filter(
        (t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0,
      ),
    );
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    work = fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "nembrosa-e2e-frame-work-"));
    const authority = makeAuthority(work);
    keys = { release: makeKey(work, "release"), other: makeKey(work, "other") };
    const marker = path.join(work, "relaunched.txt");
    const good = makePackage(work, marker);
    const tampered = path.join(work, "tampered.tar.gz");
    fs.writeFileSync(tampered, Buffer.concat([fs.readFileSync(good), Buffer.from("x")]));
    packages = { marker, good, goodSig: sign(keys.release, good), otherSig: sign(keys.other, good) };
    served.files = { "/pkg/good.tar.gz": good, "/pkg/tampered.tar.gz": tampered };
    httpsServer = https.createServer({ key: authority.key, cert: authority.cert }, answer);
    plainServer = http.createServer(answer);
    [httpsPort, plainPort] = await Promise.all([listen(httpsServer), listen(plainServer)]);

    h = await startHarness("frame", {
      env: {
        NEMBROSA_TEST_CA_BUNDLE: authority.ca,
        NEMBROSA_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${httpsPort}/update.json`,
        NEMBROSA_TEST_UPDATE_PUBKEY: b64(keys.release.pub),
      },
    });
    tray = await startTrayHost(h);
    // Closing by the window manager needs one; it dies with the harness (same run token).
    const wm = spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" });
    h.children.push(wm);
    // A running window manager marks the root window; the close cases need it there.
    await until(() => /window id #/.test(x11("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"])), "the window manager", {
      timeoutMs: 30_000,
    });
    notifier = { log: path.join(work, "notifications.jsonl") };
    const fake = spawn("/usr/bin/python3", [path.join(here, "fake_notifications.py"), notifier.log], {
      env: h.env(),
      stdio: ["ignore", "pipe", "pipe"],
    });
    h.children.push(fake);
    await new Promise((resolve, reject) => {
      fake.stdout.once("data", resolve);
      fake.once("exit", (code) => reject(new Error(`the fake notification service exited with ${code}`)));
    });
    await sleep(300);
  });
  after(async () => {
    httpsServer?.close();
    plainServer?.close();
    if (h) await h.teardown();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  function writeSettings(settings) {
    const dir = path.join(h.dirs.data, APP_ID);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "app_config.json"), JSON.stringify(settings));
  }

  // The program run directly, as from a desktop launcher (no driver).
  function launch() {
    served.manifestAsked = 0;
    const child = spawn(appPath(), [], { env: h.env(), stdio: ["ignore", "pipe", "pipe"] });
    h.children.push(child);
    const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    return { child, exited };
  }
  async function mainWindowShown() {
    const id = await until(() => visibleWindows(TITLE)[0], "the main window", { timeoutMs: 20_000 });
    // The frame asks for updates right after it began listening for the close.
    await until(() => served.manifestAsked > 0, "the interface's start", { timeoutMs: 20_000 });
    await sleep(500);
    return id;
  }

  test("closing main with close-to-tray on hides it; the tray shows, hides and quits", async () => {
    served.manifest = null;
    // The published API address: only the exit handler removes it.
    writeSettings({ "general.closeToTray": true, "api.baseUrl": "http://127.0.0.1:9" });
    const app = launch();
    try {
      await trayShowsHidesAndQuits(app);
    } finally {
      // A program left running would take the next launches as second instances.
      if (app.child.exitCode === null && app.child.signalCode === null) app.child.kill("SIGKILL");
      await app.exited;
    }
  });

  async function trayShowsHidesAndQuits(app) {
    const id = await mainWindowShown();
    const item = await until(() => tray.liveItem(), "the tray item");
    await until(() => tray.labels(item).length === 3, "the tray menu");
    assert.deepEqual(tray.labels(item), ["Open Nembrosa Daverizezi", "Hide Nembrosa Daverizezi", "Quit Nembrosa Daverizezi"]);
    await closeUntil(id, () => visibleWindows(TITLE).length === 0, "main to be hidden");
    await sleep(500);
    assert.equal(app.child.exitCode, null, "the program must keep running in the tray");
    tray.click(item, "Open Nembrosa Daverizezi");
    await until(() => visibleWindows(TITLE).length === 1, "main shown again");
    tray.click(item, "Hide Nembrosa Daverizezi");
    await until(() => visibleWindows(TITLE).length === 0, "main hidden from the tray");
    tray.click(item, "Open Nembrosa Daverizezi");
    await until(() => visibleWindows(TITLE).length === 1, "main shown from the tray");
    tray.click(item, "Quit Nembrosa Daverizezi");
    const result = await Promise.race([app.exited, sleep(10_000).then(() => ({ code: "still running" }))]);
    assert.deepEqual(result, { code: 0, signal: null });
    const config = JSON.parse(fs.readFileSync(path.join(h.dirs.data, APP_ID, "app_config.json"), "utf8"));
    assert.equal(config["api.baseUrl"], undefined, "the exit handler ran");
  }

  test("closing main with close-to-tray off ends the program with status 0", async () => {
    writeSettings({ "general.closeToTray": false });
    const app = launch();
    try {
      const id = await mainWindowShown();
      await closeByWindowManager(id);
      const result = await Promise.race([app.exited, sleep(10_000).then(() => ({ code: "still running" }))]);
      assert.deepEqual(result, { code: 0, signal: null });
    } finally {
      // A copy left running would take the driven program's launch as a second instance.
      if (app.child.exitCode === null && app.child.signalCode === null) {
        app.child.kill("SIGKILL");
        await app.exited;
      }
    }
    fs.rmSync(path.join(h.dirs.data, APP_ID, "app_config.json"));
  });

  test("a notification reaches the desktop's notification service", async () => {
    served.manifest = manifest("good");
    // With close-to-tray on, the driven program has a tray item whose texts follow the interface's language.
    writeSettings({ "general.closeToTray": true });
    await startSession();
    const granted = await s.evaluate(() => window.__NEMBROSA__.notification.isPermissionGranted());
    assert.equal(granted, true);
    await s.evaluate(() =>
      window.__NEMBROSA__.notification.sendNotification({ title: "Transcript ready", body: "interview.wav — 3 min" }),
    );
    const lines = await until(
      () => (fs.existsSync(notifier.log) ? fs.readFileSync(notifier.log, "utf8").trim().split("\n").map((l) => JSON.parse(l)) : null),
      "the notification",
    );
    assert.deepEqual(lines, [
      { appName: TITLE, appIcon: APP_ID, summary: "Transcript ready", body: "interview.wav — 3 min", hints: { "desktop-entry": APP_ID } },
    ]);
  });

  test("text written to the clipboard is read back by another program", async () => {
    const text = "Ünïcode clipboard ✓ line one\nline two";
    await s.evaluate((t) => window.__NEMBROSA__.clipboardManager.writeText(t), text);
    const read = await until(() => {
      const r = spawnSync("xclip", ["-o", "-selection", "clipboard"], { env: h.env(), encoding: "utf8", timeout: 5000 });
      return r.status === 0 && r.stdout === text ? r.stdout : null;
    }, "the clipboard text");
    assert.equal(read, text);
  });

  test("the layout and the tray in English and in Arabic, mirrored", async () => {
    await s.waitFor(() => document.querySelector('nav[aria-label="Toolbar"]') !== null, { what: "the English toolbar" });
    const item = await until(() => tray.liveItem(), "the tray item");
    const trayReads = (labels) => until(() => JSON.stringify(tray.labels(item)) === JSON.stringify(labels) && labels,
      `the tray to read ${labels.join(", ")}`);
    await trayReads(["Open Nembrosa Daverizezi", "Hide Nembrosa Daverizezi", "Quit Nembrosa Daverizezi"]);
    // The check found 9.9.9 and fetched it in the background: the sidebar offers the restart.
    await s.waitFor(() => document.querySelector('button[aria-label="Restart to update"]') !== null, {
      what: "the update button",
      timeoutMs: 20_000,
    });
    await sleep(500);  // drawn, not only in the document
    screenshot("frame-layout-en.png");
    const ltr = await s.execute(() => {
      const nav = document.querySelector("nav").getBoundingClientRect();
      const aside = document.querySelector("aside").getBoundingClientRect();
      return { dir: document.documentElement.dir, asideLeft: aside.left < nav.left };
    });
    assert.deepEqual(ltr, { dir: "ltr", asideLeft: true });
    await s.click(await s.find('button[aria-label="Language"]'));
    await s.click(await s.find('button[lang="ar"]'));
    await s.waitFor(() => document.querySelector('nav[aria-label="شريط الأدوات"]') !== null, { what: "the Arabic toolbar" });
    await sleep(500);
    screenshot("frame-layout-ar.png");
    const rtl = await s.execute(() => {
      const nav = document.querySelector("nav").getBoundingClientRect();
      const aside = document.querySelector("aside").getBoundingClientRect();
      return { dir: document.documentElement.dir, asideRight: aside.left > nav.left };
    });
    assert.deepEqual(rtl, { dir: "rtl", asideRight: true });
    await trayReads(["فتح Nembrosa Daverizezi", "إخفاء Nembrosa Daverizezi", "إنهاء Nembrosa Daverizezi"]);
    assert.equal(tray.liveItem().name, item.name, "relabelled, not a second item");
    await s.click(await s.find('button[aria-label="اللغة"]'));
    await s.click(await s.find('button[lang="en"]'));
    await s.waitFor(() => document.querySelector('nav[aria-label="Toolbar"]') !== null, { what: "English again" });
    await trayReads(["Open Nembrosa Daverizezi", "Hide Nembrosa Daverizezi", "Quit Nembrosa Daverizezi"]);
  });

  test("a build inside its source tree verifies the package, then says it cannot install itself", async () => {
    const r = await updateThroughPage(true);
    assert.deepEqual(r.found, {
      available: true, currentVersion: "1.2.1", version: "9.9.9", date: "2026-12-18T12:00:00Z", body: "Test release",
    });
    const size = fs.statSync(packages.good).size;
    assert.deepEqual(r.events[0], { event: "Started", data: { contentLength: size } });
    assert.deepEqual(r.events.at(-1), { event: "Finished" });
    const received = r.events.filter((e) => e.event === "Progress").reduce((n, e) => n + e.data.chunkLength, 0);
    assert.equal(received, size);
    assert.match(r.installError, /verified, but this program runs from its source tree .* cannot install itself/);
  });

  test("unsigned, wrongly signed, altered and plain-HTTP packages are refused", async () => {
    for (const [variant, says] of REFUSALS) {
      served.manifest = manifest(variant);
      const r = await updateThroughPage(true);
      assert.equal(r.found?.version, "9.9.9", variant);
      assert.ok(r.downloadError?.includes(says), `${variant}: ${r.downloadError}`);
      assert.equal(r.installed, undefined, variant);
    }
  });

  test("a manifest far larger than any is refused, and an older version is no update", async () => {
    served.manifest = { ...manifest("good"), notes: "x".repeat(70_000) };
    const big = await s.evaluate(() => window.__NEMBROSA__.updater.check().then(() => "found", (e) => String(e)));
    assert.match(big, /larger than 65536 bytes/);
    served.manifest = { ...manifest("good"), version: "1.2.1" };
    assert.equal(await s.evaluate(() => window.__NEMBROSA__.updater.check()), null);
  });

  test("a window whose page does not listen for the close closes at once, and the program ends", async () => {
    // A page that is not ours (or did not load) holds no listener: the one before it is forgotten.
    await s.navigate("about:blank");
    await until(() => s.execute(() => location.href === "about:blank"), "the blank page");
    const running = () => runProcesses(h.token).filter((p) => p.exe === appPath() && p.state !== "Z");
    assert.equal(running().length, 1);
    await closeByWindowManager(visibleWindows(TITLE)[0]);
    await until(() => running().length === 0, "the program to end");
    await s.delete().catch(() => {});
  });

  test("an installed copy refuses bad packages, shows the error modal, then installs a signed one and relaunches", async () => {
    // The installed copy: the program and its server in a folder of their own.
    const installed = path.join(work, "installed");
    fs.mkdirSync(installed);
    fs.copyFileSync(appPath(), path.join(installed, PROGRAM));
    fs.chmodSync(path.join(installed, PROGRAM), 0o755);
    fs.writeFileSync(path.join(installed, "nembrosa-transcribe-server"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
    const before = folderDigest(installed);

    served.manifest = manifest("unsigned");
    await startSession(path.join(installed, PROGRAM));
    // Through the interface: its check found the update, its background fetch failed,
    // so the button offers the update and the flow asks first.
    await s.waitFor(() => document.querySelector('button[aria-label="Update Nembrosa Daverizezi"]') !== null, {
      what: "the update button",
      timeoutMs: 20_000,
    });
    await s.click(await s.find('button[aria-label="Update Nembrosa Daverizezi"]'));
    const question = await until(() => visibleWindows("Confirm update")[0], "the update question");
    x11("xdotool", ["windowactivate", "--sync", question]);
    x11("xdotool", ["key", "Return"]);
    await s.waitFor(() => [...document.querySelectorAll('[role="dialog"] h2')].some((e) => e.textContent === "Error"), {
      what: "the error modal",
    });
    await sleep(300);
    screenshot("frame-error-modal.png");
    const log = await s.execute(() => document.querySelector('[data-testid="error-log"]').textContent);
    assert.match(log, /carries no signature/);
    assert.deepEqual(folderDigest(installed), before);

    for (const [variant, says] of REFUSALS) {
      served.manifest = manifest(variant);
      const r = await updateThroughPage(true);
      assert.ok(r.downloadError?.includes(says), `${variant}: ${r.downloadError}`);
      assert.deepEqual(folderDigest(installed), before, `${variant} changed the installed copy`);
      assert.equal((await s.invoke("plugin:app|version")).value, "1.2.1", "the old copy keeps running");
    }

    served.manifest = manifest("good");
    const r = await updateThroughPage(true);
    assert.equal(r.installed, true, r.installError ?? r.downloadError);
    assert.deepEqual(folderDigest(installed), { [PROGRAM]: fs.statSync(path.join(work, "package-tree", PROGRAM)).size,
      "nembrosa-transcribe-server": 17 });
    assert.deepEqual(fs.readdirSync(work).filter((n) => n.startsWith(".installed")), [], "nothing is left beside the folder");
    // The program replaces itself: the answer may never come.
    await s.invoke("plugin:process|restart").catch(() => {});
    const relaunched = await until(
      () => (fs.existsSync(packages.marker) ? fs.readFileSync(packages.marker, "utf8") : null),
      "the new copy to start",
    );
    assert.match(relaunched, /^new copy .*--automation/);
  });
});
