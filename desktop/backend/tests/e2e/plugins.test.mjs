// The desktop plugins in the real program: single instance, OS facts,
// autostart, message dialogs and window state across a restart.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, appPath, artifactsDir, missingTools, startHarness, until } from "./harness.mjs";

let h;
let s;

async function startSession() {
  s = await h.newSession();
  await s.waitForPage();
  return s;
}

async function ok(cmd, args = {}) {
  const r = await s.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
  return r.value;
}

const x11 = (tool, args) => h.x11(tool, args);

// The desktop's default handler for links and folders, through GIO's own
// lookup (mimeapps.list, applications under XDG_DATA_HOME): it writes down
// what it was given.
let openedLog;
function installFakeOpener() {
  openedLog = path.join(h.root, "opened.log");
  const script = path.join(h.root, "fake-open.sh");
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`, { mode: 0o700 });
  const apps = path.join(h.dirs.data, "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, "fake-opener.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake opener\nExec=${script} %u\n` +
      "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n",
  );
  const types = ["x-scheme-handler/https", "x-scheme-handler/mailto", "inode/directory"];
  fs.writeFileSync(
    path.join(h.dirs.config, "mimeapps.list"),
    `[Default Applications]\n${types.map((t) => `${t}=fake-opener.desktop`).join("\n")}\n`,
  );
}
const opened = () => (fs.existsSync(openedLog) ? fs.readFileSync(openedLog, "utf8").split("\n").filter(Boolean) : []);

describe("desktop plugins", () => {
  before(async () => {
    const missing = missingTools().concat(
      ["openbox", "xdotool", "import"].filter((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0),
    );
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("plugins");
    // Positions and focus need a window manager; it dies with the harness (same run token).
    const wm = spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" });
    h.children.push(wm);
    await sleep(300);
    installFakeOpener();
    await startSession();
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("os answers the machine's facts through the page namespace", async () => {
    const facts = await s.evaluate(async () => {
      const os = window.__NEMBROSA__.os;
      return { arch: await os.arch(), type: await os.type(), platform: await os.platform(),
               version: await os.version(), locale: await os.locale() };
    });
    const release = fs.readFileSync("/etc/os-release", "utf8").match(/^VERSION_ID="?([^"\n]*)"?$/m);
    const posix = [process.env.LC_ALL, process.env.LANG].find((v) => v);
    const base = posix?.split(/[.@]/)[0];
    const locale = !base || base === "C" || base === "POSIX" ? null : base.replace("_", "-");
    assert.deepEqual(facts, { arch: "x86_64", type: "linux", platform: "linux",
                              version: release ? release[1] : facts.version, locale });
  });

  test("a second launch hands its arguments over, shows main and exits 0", async () => {
    await s.evaluate(async () => {
      window.__single = [];
      await window.__NEMBROSA__.event.listen("single-instance", (e) => window.__single.push(e.payload));
    });
    for (const args of [["--hidden"], ["nembrosa://open"]]) {
      // The page shows main once its start-up checks are through: hidden after that.
      await until(async () => {
        await ok("plugin:window|hide");
        await sleep(300);
        return !(await ok("plugin:window|is_visible"));
      }, "main to stay hidden");
      const started = Date.now();
      const r = await h.runApp({ args });
      assert.equal(r.code, 0, `second launch: ${r.code} ${r.signal} ${r.stderr}`);
      assert.ok(Date.now() - started < 8_000, "the second launch took too long to hand over");
      const payloads = await until(
        () => s.execute(() => (window.__single.length ? window.__single : null)),
        "the single-instance event",
      );
      assert.deepEqual(payloads.at(-1), [appPath(), ...args]);
      await until(() => ok("plugin:window|is_visible"), "main shown again");
      await s.execute(() => (window.__single = []));
    }
    const wanted = `Nembrosa Daverizezi, ["${appPath()}", "nembrosa://open"], `;
    const line = h.logLines().find((l) => JSON.stringify(l).includes(JSON.stringify(wanted).slice(1, -1)));
    assert.ok(line, `no line "${wanted}<cwd>" in the log`);
    assert.match(JSON.stringify(line), /"DEBUG"/);
  });

  test("a build without an update-signing key checks nothing and says so", async () => {
    assert.equal(await s.evaluate(() => window.__NEMBROSA__.updater.check()), null);
    const skipped = await until(
      () => h.logLines().find((l) => l.fields?.message === "update check skipped: this build carries no update-signing key"),
      "the skipped check in the log",
    );
    assert.equal(skipped.target, "nembrosa_daverizezi::shell::updater");
  });

  test("autostart writes, reports and removes the login entry", async () => {
    const entry = path.join(h.dirs.config, "autostart", `${APP_ID}.desktop`);
    assert.equal(await s.evaluate(() => window.__NEMBROSA__.autostart.isEnabled()), false);
    await s.evaluate(() => window.__NEMBROSA__.autostart.enable());
    const text = fs.readFileSync(entry, "utf8");
    assert.match(text, /^\[Desktop Entry\]$/m);
    assert.ok(text.split("\n").includes(`Exec=${appPath()} --hidden`), text);
    assert.equal(await s.evaluate(() => window.__NEMBROSA__.autostart.isEnabled()), true);
    await s.evaluate(() => window.__NEMBROSA__.autostart.disable());
    assert.equal(fs.existsSync(entry), false);
    assert.equal(await s.evaluate(() => window.__NEMBROSA__.autostart.isEnabled()), false);
  });

  test("opener hands allowed links to the desktop and refuses the rest", async () => {
    const opener = (fn, arg) =>
      s.evaluate((f, a) => window.__NEMBROSA__.opener[f](a).then(() => "opened", (e) => `refused: ${e}`), fn, arg);
    const cases = [
      ["https://example.com/a?b=c", "opened"],
      ["mailto:someone@example.com", "opened"],
      ["file:///etc/passwd", "refused"],
      ["nembrosa://open", "refused"],
    ];
    for (const [url, outcome] of cases) {
      const r = await opener("openUrl", url);
      assert.ok(r.startsWith(outcome), `${url}: ${r}`);
      if (outcome === "refused") assert.match(r, /Not allowed to open url/);
    }
    await until(() => opened().length >= 2, "the fake opener");
    assert.deepEqual(opened(), ["https://example.com/a?b=c", "mailto:someone@example.com"]);

    // No file manager on this bus: the folder that holds the item opens instead.
    const item = path.join(h.dirs.home, "folder with space", "take.txt");
    fs.mkdirSync(path.dirname(item), { recursive: true });
    fs.writeFileSync(item, "x");
    assert.equal(await opener("revealItemInDir", item), "opened");
    await until(() => opened().length >= 3, "the folder to open");
    // GIO may hand a local folder over as a path or as a file URI.
    const folder = opened()[2];
    assert.equal(folder.startsWith("file:") ? decodeURIComponent(new URL(folder).pathname) : folder, path.dirname(item));
    assert.match(await opener("revealItemInDir", path.join(h.dirs.home, "missing.txt")), /does not exist/);
  });

  test("message dialogs are modal, visible and answer the pressed button", async () => {
    const cases = [
      { kind: "message", key: "Return", answer: null },
      { kind: "ask", key: "Return", answer: true },
      { kind: "confirm", key: "Escape", answer: false },
    ];
    for (const c of cases) {
      const title = `Plugins test ${c.kind}`;
      await s.execute((kind, t) => {
        window.__dialog = undefined;
        window.__NEMBROSA__.dialog[kind](`Press ${kind}`, { title: t, kind: "warning" }).then(
          (v) => (window.__dialog = { v }),
          (e) => (window.__dialog = { e: String(e) }),
        );
      }, c.kind, title);
      // The page keeps answering while the dialog waits: the main loop is not blocked.
      await until(() => x11("xdotool", ["search", "--onlyvisible", "--name", title]).trim(), `the ${c.kind} dialog`);
      assert.equal(await ok("plugin:os|os_type"), "linux");
      assert.equal(await s.execute(() => window.__dialog), null);
      const shot = path.join(artifactsDir(), `plugins-dialog-${c.kind}.png`);
      x11("import", ["-window", "root", shot]);
      assert.ok(fs.statSync(shot).size > 1000);
      const id = x11("xdotool", ["search", "--onlyvisible", "--name", title]).trim().split("\n")[0];
      x11("xdotool", ["windowactivate", "--sync", id]);
      // Real key events (XTEST) to the focused dialog; sent events are ignored by GTK.
      x11("xdotool", ["key", c.key]);
      const result = await until(() => s.execute(() => window.__dialog), `the ${c.kind} answer`);
      assert.deepEqual(result, { v: c.answer });
    }
  });

  test("file dialogs answer with the chosen path, or null when cancelled", async () => {
    const folder = path.join(h.dirs.home, "dialog files");
    fs.mkdirSync(folder, { recursive: true });
    const existing = path.join(folder, "take one.txt");
    fs.writeFileSync(existing, "x");
    const cases = [
      { fn: "save", options: { title: "Plugins save", defaultPath: path.join(folder, "new.txt") }, key: "Return",
        answer: path.join(folder, "new.txt") },
      { fn: "open", options: { title: "Plugins open", defaultPath: existing }, key: "Return", answer: existing },
      { fn: "open", options: { title: "Plugins cancel", defaultPath: folder, multiple: true }, key: "Escape",
        answer: null },
    ];
    for (const c of cases) {
      await s.execute((fn, options) => {
        window.__file = undefined;
        window.__NEMBROSA__.dialog[fn](options).then((v) => (window.__file = { v }), (e) => (window.__file = { e: String(e) }));
      }, c.fn, c.options);
      const id = await until(
        () => x11("xdotool", ["search", "--onlyvisible", "--name", c.options.title]).trim().split("\n")[0],
        `the ${c.options.title} dialog`,
      );
      await sleep(300);  // the chooser fills its list after it maps
      x11("xdotool", ["windowactivate", "--sync", id]);
      x11("xdotool", ["key", c.key]);
      assert.deepEqual(await until(() => s.execute(() => window.__file), `the ${c.options.title} answer`), { v: c.answer });
    }
  });

  test("main reopens at its saved size and position; meeting-prompt is not kept", async () => {
    const file = path.join(h.configDir, ".window-state.json");
    const wanted = { x: 123, y: 87, width: 1010, height: 690 };
    await s.cmd("POST", "/window/rect", wanted);
    const rect = await until(async () => {
      const r = await s.cmd("GET", "/window/rect");
      return r.width === wanted.width && r.height === wanted.height ? r : null;
    }, "the resized window");
    // Saved after a short delay, without an exit.
    const saved = await until(() => {
      const kept = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
      return kept.main?.width === wanted.width && kept.main?.height === wanted.height ? kept : null;
    }, "the saved geometry");
    // Every window but the meeting prompt is kept, the dictation indicator too.
    assert.deepEqual(Object.keys(saved).sort(), ["dictation-indicator", "main"]);
    assert.equal(saved.main.width, wanted.width);
    assert.equal(saved.main.height, wanted.height);

    // A change right before exit is saved at exit.
    const last = { x: 140, y: 100, width: 980, height: 660 };
    await s.cmd("POST", "/window/rect", last);
    const lastRect = await until(async () => {
      const r = await s.cmd("GET", "/window/rect");
      return r.width === last.width && r.height === last.height && r.x === last.x ? r : null;
    }, "the second resize");

    const promptSize = await ok("plugin:window|inner_size", { label: "meeting-prompt" });
    await s.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    await s.delete().catch(() => {});
    await until(() => h.programProcesses().every((p) => p.includes("openbox")), "the program to exit");

    // An entry for the prompt, as an older build might have left, is never
    // applied: it opens as its own code makes it.
    const atExit = JSON.parse(fs.readFileSync(file, "utf8"));
    assert.deepEqual(Object.keys(atExit).sort(), ["dictation-indicator", "main"]);
    atExit["meeting-prompt"] = { width: 640, height: 480, x: 5, y: 5, maximized: false, fullscreen: false,
                                 decorated: true };
    fs.writeFileSync(file, JSON.stringify(atExit));

    await startSession();
    // The window manager may settle the frame a moment after the page is up.
    const again = await until(async () => {
      const r = await s.cmd("GET", "/window/rect");
      return JSON.stringify(r) === JSON.stringify(lastRect) ? r : null;
    }, "the restored geometry", { timeoutMs: 5_000 }).catch(() => s.cmd("GET", "/window/rect"));
    assert.deepEqual(again, lastRect);
    assert.deepEqual(await ok("plugin:window|inner_size", { label: "meeting-prompt" }), promptSize);
  });

  test("a window started hidden stays hidden though its geometry is restored", async () => {
    await s.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    await s.delete().catch(() => {});
    await until(() => h.programProcesses().every((p) => p.includes("openbox")), "the program to exit");
    s = await h.newSession({ args: ["--automation", "--hidden"] });
    await s.waitForPage();
    await sleep(500);
    assert.equal(await ok("plugin:window|is_visible"), false);
    const saved = JSON.parse(fs.readFileSync(path.join(h.configDir, ".window-state.json"), "utf8")).main;
    assert.deepEqual(await ok("plugin:window|inner_size"), { width: saved.width, height: saved.height });
    await s.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    await s.delete().catch(() => {});
    await until(() => h.programProcesses().every((p) => p.includes("openbox")), "the program to exit");
    await startSession();
  });

  test("restart replaces the process with a new copy that owns the single instance", async () => {
    const running = (l) => JSON.stringify(l).includes("Nembrosa Daverizezi App Running");
    const before = h.logLines().filter(running).length;
    const [pid] = h.programProcesses().filter((p) => p.includes(path.basename(appPath())))[0].split(" ");
    await s.invoke("plugin:process|restart").catch(() => {});
    await until(() => h.logLines().filter(running).length > before, "the new copy to start", { timeoutMs: 15_000 });
    // The same process, now the new program, and the name is its: a launch is handed to it.
    assert.ok(fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").startsWith(appPath()));
    const r = await h.runApp({ args: ["--hidden"] });
    assert.equal(r.code, 0, r.stderr);
    await until(
      () => h.logLines().some((l) => JSON.stringify(l).includes(JSON.stringify(`["${appPath()}", "--hidden"]`).slice(1, -1))),
      "the hand-over to reach the new copy",
    );
    assert.equal(h.programProcesses().filter((p) => p.includes("--hidden")).length, 0, "the later launch stayed");
  });
});
