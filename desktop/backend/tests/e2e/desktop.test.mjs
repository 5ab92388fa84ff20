// The desktop integration in the real program on a 3840 x 2160 screen at
// scale 2, with a window manager: the dictation indicator's window, typing
// into another application's window, and the permission and agent-skill commands.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, appPath, missingTools, startHarness, until } from "./harness.mjs";

let h;
let s;

const INDICATOR = "nembrosa_daverizezi::dictation_indicator";
const indicatorLines = () =>
  h.logLines().filter((l) => l.target === INDICATOR).map((l) => `${l.level} ${l.fields?.message}`);

async function ok(cmd, args = {}) {
  const r = await s.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
  return r.value;
}

const x11 = (tool, args) => h.x11(tool, args);

function geometry(id) {
  const out = x11("xdotool", ["getwindowgeometry", "--shell", id]);
  const v = Object.fromEntries(out.trim().split("\n").map((l) => l.split("=")));
  return { id, x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

// The program's mapped windows at the indicator's size (280 x 64 at scale 2).
function visibleIndicators() {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Nembrosa Daverizezi$"], {
    env: h.env(),
    encoding: "utf8",
  });
  const ids = r.stdout.split("\n").filter(Boolean);
  return ids.map(geometry).filter((g) => g.width === 560 && g.height === 128);
}

const focused = () => x11("xdotool", ["getwindowfocus"]).trim();

// Window labels the automation session knows (one browsing context each).
async function labels() {
  const current = await s.cmd("GET", "/window");
  const out = [];
  for (const handle of await s.windowHandles()) {
    await s.cmd("POST", "/window", { handle });
    out.push(await s.execute(() => window.__NEMBROSA__?.window.label));
  }
  await s.cmd("POST", "/window", { handle: current });
  return out.sort();
}

// Another application's window with a text view, focused; its text is read back from a file.
let target;
async function startTypeTarget() {
  const out = path.join(h.root, "typed.txt");
  // The target stalls on the first non-ASCII key, as a loaded machine makes it:
  // the keyboard map must not change before it has read the keys.
  const env = { ...h.env(), NEMBROSA_TYPE_TARGET_STALL_MS: "800" };
  const child = spawn(process.env.NEMBROSA_E2E_TYPE_TARGET, [out], { env, stdio: "ignore" });
  h.children.push(child);
  await until(() => fs.existsSync(out), "the typing target to start");
  const id = await until(() => {
    const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^type-target$"], { env: h.env(), encoding: "utf8" });
    return r.stdout.trim().split("\n").filter(Boolean)[0];
  }, "the typing target's window");
  target = { id, read: () => fs.readFileSync(out, "utf8") };
}
async function typed(want) {
  await until(() => target.read() === want, "the typed text", { timeoutMs: 3000 }).catch(() => {});
  assert.equal(target.read(), want);
}
async function focusTarget() {
  x11("xdotool", ["windowactivate", "--sync", target.id]);
  await until(() => focused() === target.id, "the typing target to have the focus");
}

describe("desktop integration", () => {
  before(async () => {
    const missing = missingTools().concat(
      ["openbox", "xdotool"].filter((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0),
    );
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    if (!process.env.NEMBROSA_E2E_TYPE_TARGET) throw new Error("NEMBROSA_E2E_TYPE_TARGET is not set (CTest sets it)");
    h = await startHarness("desktop", { screen: "3840x2160", env: { GDK_SCALE: "2" } });
    const wm = spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" });
    h.children.push(wm);
    await sleep(300);
    s = await h.newSession();
    await s.waitForPage();
    await startTypeTarget();
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("start-up creates the indicator window hidden", async () => {
    await until(() => indicatorLines().some((l) => l.startsWith("INFO Dictation indicator page loaded: ")), "the indicator page");
    const lines = indicatorLines();
    assert.ok(lines.includes("INFO Initializing dictation indicator (enabled=true)"), lines.join("\n"));
    assert.ok(lines.some((l) => /^INFO Dictation indicator page loaded: .*index\.html\?window=dictation-indicator$/.test(l)), lines.join("\n"));
    assert.deepEqual(await labels(), ["dictation-indicator", "main", "meeting-prompt"]);
    await until(() => visibleIndicators().length === 0, "the indicator to hide itself");
    assert.equal(await ok("get_dictation_indicator_state"), null);
    assert.equal(await ok("get_dictation_indicator_enabled"), true);

    // The indicator's page says it is ready: the line names the calling window.
    const main = await s.cmd("GET", "/window");
    for (const handle of await s.windowHandles()) {
      await s.cmd("POST", "/window", { handle });
      if ((await s.execute(() => window.__NEMBROSA__?.window.label)) !== "dictation-indicator") continue;
      const r = await s.invoke("dictation_indicator_ready");
      assert.deepEqual([r.ok, r.value], [true, null], JSON.stringify(r.error));
    }
    await s.cmd("POST", "/window", { handle: main });
    assert.ok(indicatorLines().some((l) =>
      /^INFO Dictation indicator webview ready: label=dictation-indicator, url=app:\/\/localhost\/index\.html\?window=dictation-indicator$/.test(l)),
      indicatorLines().join("\n"));
  });

  test("a show places it at the bottom centre of the pointer's monitor, takes no focus and lets clicks through", async () => {
    await focusTarget();
    x11("xdotool", ["mousemove", "3000", "200"]);
    await s.evaluate(async () => {
      window.__indicatorEvents = [];
      await window.__NEMBROSA__.event.listen("dictation-indicator-state", (e) => window.__indicatorEvents.push(e.payload));
    });
    assert.equal(await ok("show_dictation_indicator", { state: { sessionId: 1, status: "recording" } }), null);
    const [shown] = await until(() => {
      const v = visibleIndicators();
      return v.length === 1 && v;
    }, "the indicator on screen");
    // (3840 - 280 * 2) / 2 and 2160 - 64 * 2 - 48 * 2, in physical pixels.
    assert.deepEqual({ x: shown.x, y: shown.y }, { x: 1640, y: 1936 });
    assert.equal(focused(), target.id, "the indicator took the focus");
    // Pointer events go to what is below: X does not count the indicator as under the pointer.
    x11("xdotool", ["mousemove", String(shown.x + 280), String(shown.y + 64)]);
    const under = x11("xdotool", ["getmouselocation", "--shell"]).match(/^WINDOW=(\d+)$/m)[1];
    assert.notEqual(under, shown.id);
    assert.deepEqual(await s.waitFor(() => window.__indicatorEvents.length && window.__indicatorEvents),
      [{ sessionId: 1, status: "recording", output: null, message: null }]);
    const line = indicatorLines().find((l) => l.startsWith("INFO Dictation indicator shown"));
    assert.match(line, /^INFO Dictation indicator shown \(visible=Ok\(true\), position=Ok\(\(1640, 1936\)\), size=Ok\(\(560, 128\)\), title=Ok\(Nembrosa Daverizezi\), url=Ok\(.*window=dictation-indicator\)\)$/);
    assert.ok(indicatorLines().includes("INFO Showing dictation indicator: status=recording, session=1"));
  });

  test("the session rules: the latest show wins, another session's hide changes nothing", async () => {
    await ok("show_dictation_indicator", { state: { sessionId: 1, status: "completed", output: "typed" } });
    assert.deepEqual(await ok("get_dictation_indicator_state"),
      { sessionId: 1, status: "completed", output: "typed", message: null });
    assert.equal(visibleIndicators().length, 1);
    assert.deepEqual(await labels(), ["dictation-indicator", "main", "meeting-prompt"]);

    assert.equal(await ok("hide_dictation_indicator", { sessionId: 2 }), null);
    await sleep(300);
    assert.equal(visibleIndicators().length, 1);
    assert.equal((await ok("get_dictation_indicator_state")).sessionId, 1);

    assert.equal(await ok("hide_dictation_indicator", { sessionId: 1 }), null);
    await until(() => visibleIndicators().length === 0, "the indicator to hide");
    assert.equal(await ok("get_dictation_indicator_state"), null);
    assert.equal(focused(), target.id);
  });

  test("disabling clears and closes it, a show then does nothing, enabling recreates it hidden", async () => {
    await ok("show_dictation_indicator", { state: { sessionId: 3, status: "recording" } });
    await until(() => visibleIndicators().length === 1, "the indicator on screen");
    assert.equal(await ok("set_dictation_indicator_enabled", { enabled: false }), null);
    await until(async () => (await labels()).length === 2, "the indicator window to close");
    assert.equal(await ok("get_dictation_indicator_state"), null);
    assert.equal(await ok("get_dictation_indicator_enabled"), false);
    const config = JSON.parse(fs.readFileSync(path.join(h.dirs.data, APP_ID, "app_config.json"), "utf8"));
    assert.equal(config.dictation_indicator_enabled, false);

    assert.equal(await ok("show_dictation_indicator", { state: { sessionId: 4, status: "recording" } }), null);
    assert.ok(indicatorLines().includes("INFO Dictation indicator show skipped because it is disabled"));
    assert.equal(await ok("get_dictation_indicator_state"), null);
    assert.deepEqual(await labels(), ["main", "meeting-prompt"]);

    const loadsBefore = indicatorLines().filter((l) => l.includes("page loaded")).length;
    assert.equal(await ok("set_dictation_indicator_enabled", { enabled: true }), null);
    await until(() => indicatorLines().filter((l) => l.includes("page loaded")).length > loadsBefore, "the new indicator's page");
    await until(() => visibleIndicators().length === 0, "the new indicator to hide itself");
    assert.deepEqual(await labels(), ["dictation-indicator", "main", "meeting-prompt"]);
    assert.equal(focused(), target.id);
  });

  test("type_text types the filtered text into the focused window, off the main thread", async () => {
    await focusTarget();
    await ok("test_dictation_finished");
    // Upper-case non-ASCII letters and CJK are what plain libxdo typing gets wrong.
    const text = "Grüße ÄÖÜ ÉÇ 中文字符測試 ok\r\nline2\x07\tend";
    const r = await s.evaluate(async (t) => {
      const api = window.__NEMBROSA__;
      const order = [];
      const typing = api.invoke("type_text", { text: t }).then((v) => order.push(["typed", v]));
      // The main thread answers other commands while the text is being typed.
      await api.invoke("test_echo", { value: "echo" }).then((v) => order.push(["echo", v]));
      await typing;
      return order;
    }, text);
    assert.deepEqual(r, [["echo", "echo"], ["typed", null]]);
    // The reply comes once the keys are sent; the target reads them a moment later.
    await typed("Grüße ÄÖÜ ÉÇ 中文字符測試 ok\nline2\tend");

    // The finished recording allowed one typing.
    const again = await s.invoke("type_text", { text: "more" });
    assert.equal(again.ok, false);
    assert.match(again.error, /^Refusing to type: no dictation recording finished recently/);
    await ok("test_dictation_finished", { secondsAgo: 1801 });
    assert.equal((await s.invoke("type_text", { text: "late" })).ok, false);
    await ok("test_dictation_finished", { secondsAgo: 1799 });
    assert.equal(await ok("type_text", { text: " \u4e2dX" }), null);
    await typed("Grüße ÄÖÜ ÉÇ 中文字符測試 ok\nline2\tend \u4e2dX");
  });

  test("two typings in a row come out one after the other, never interleaved", async () => {
    await focusTarget();
    const before = target.read();
    const r = await s.evaluate(async () => {
      const api = window.__NEMBROSA__;
      await api.invoke("test_dictation_finished", {});
      const first = api.invoke("type_text", { text: "[AAAA ÄÄÄÄ]" });
      await api.invoke("test_dictation_finished", {});
      const second = api.invoke("type_text", { text: "[bbbb ßßßß]" });
      return Promise.all([first, second]);
    });
    assert.deepEqual(r, [null, null]);
    await typed(`${before}[AAAA ÄÄÄÄ][bbbb ßßßß]`);
  });

  test("keepawake answers null even when the desktop has no screen saver to ask", async () => {
    const errors = () => h.logLines().filter((l) => l.target === "nembrosa_daverizezi::keepawake" && l.level === "ERROR");
    assert.equal(errors().length, 0);
    // Only the display: the run's bus has no screen saver (the idle flag would reach for the system bus).
    assert.equal(await ok("keepawake_start", { tag: "job", flags: { display: true } }), null);
    const [line] = await until(() => errors().length === 1 && errors(), "the worker's error line");
    assert.match(line.fields.message, /^could not keep the machine awake: /);
    assert.equal(await ok("keepawake_stop", { tag: "job" }), null);
    assert.equal(await ok("keepawake_stop", { tag: "never-started" }), null);
    const bad = await s.invoke("keepawake_start", { tag: "job", flags: [true, false, true] });
    assert.equal(bad.ok, false);
    assert.match(bad.error, /invalid args `flags` for command `keepawake_start`/);
    assert.equal(errors().length, 1);
  });

  test("the permission commands have nothing to ask on this system", async () => {
    for (const kind of ["microphone", "screen_recording", "system_audio"]) {
      assert.equal(await ok(`get_${kind}_permission_status`), "not_applicable");
      assert.equal(await ok(`request_${kind}_permission`), "not_applicable");
      assert.equal(await ok(`open_${kind}_settings`), null);
    }
  });

  test("the agent skill is written under the home folder and replaced; the paths name the program", async () => {
    const file = path.join(h.dirs.home, ".claude", "skills", "nembrosa-transcribe", "SKILL.md");
    assert.equal(await ok("install_agent_skill", { target: "claude", contents: "# one\n" }), file);
    assert.equal(fs.readFileSync(file, "utf8"), "# one\n");
    assert.equal(await ok("install_agent_skill", { target: "claude", contents: "# two\n" }), file);
    assert.equal(fs.readFileSync(file, "utf8"), "# two\n");
    const wrong = await s.invoke("install_agent_skill", { target: "Claude", contents: "x" });
    assert.equal(wrong.ok, false);
    assert.match(wrong.error, /^unknown agent target: Claude/);

    // The page sees the members in their order (the driver's own reply would not keep it).
    const [keys, paths] = await s.evaluate(async () => {
      const p = await window.__NEMBROSA__.invoke("get_agent_paths", {});
      return [Object.keys(p), p];
    });
    assert.deepEqual(keys, ["server", "app"]);
    assert.equal(paths.app, appPath());
    assert.ok(paths.server === null || path.basename(paths.server) === "nembrosa-transcribe-server", paths.server);
  });
});
