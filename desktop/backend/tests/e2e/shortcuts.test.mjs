// Global shortcuts in the real program: key grabs on the X root window that
// reach the registering page as "Pressed" and "Released", driven by xdotool,
// with another X client holding a key, a page reload and a window closing.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { missingTools, startHarness, until } from "./harness.mjs";

const GRAB_KEY = process.env.NEMBROSA_E2E_GRAB_KEY;

let h;
let s;

const x11 = (tool, args) => h.x11(tool, args);
const messages = () => h.logLines().map((l) => l?.fields?.message ?? "");
const cleared = () => messages().filter((m) => m.startsWith("global shortcuts cleared")).length;

// Registers in the page; the page keeps every message of every handler in
// one list, in the order they came.
async function register(shortcut) {
  return s.evaluate(async (shortcut) => {
    window.__keys = window.__keys || [];
    try {
      await window.__NEMBROSA__.globalShortcut.register([shortcut], (m) => window.__keys.push(m));
      return { ok: true };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  }, shortcut);
}
async function mustRegister(shortcut) {
  const r = await register(shortcut);
  assert.equal(r.ok, true, `register ${shortcut}: ${r.error}`);
}
const isRegistered = (shortcut) =>
  s.evaluate((shortcut) => window.__NEMBROSA__.globalShortcut.isRegistered(shortcut), shortcut);
const keys = () => s.execute(() => window.__keys || []);
const clearKeys = () => s.execute(() => { window.__keys = []; });
const waitForKeys = (n, what) => until(async () => (await keys()).length >= n && keys(), what);

// A shortcut of its own, pressed and let go after the keys under test: once
// its release is in, anything the earlier keys sent is in too.
const MARKER = "Alt+F12";
async function pressMarker(count) {
  x11("xdotool", ["key", "alt+F12"]);
  await until(async () => {
    const k = await keys();
    return k.filter((m) => m.shortcut === MARKER && m.state === "Released").length >= count;
  }, "the marker shortcut's release");
}
const marker = [{ shortcut: MARKER, state: "Pressed" }, { shortcut: MARKER, state: "Released" }];

// Another X client holding a key until `release()`.
async function holdKey(keysym, ...modifiers) {
  const child = spawn(GRAB_KEY, [keysym, ...modifiers], { env: h.env(), stdio: ["pipe", "pipe", "pipe"] });
  h.children.push(child);
  let out = "";
  let err = "";
  child.stdout.on("data", (c) => (out += c));
  child.stderr.on("data", (c) => (err += c));
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  const result = await Promise.race([
    until(() => out.includes("grabbed"), `${keysym} grabbed by the helper`).then(() => "grabbed"),
    exited.then((code) => `exited ${code}: ${err}`),
  ]);
  return {
    result,
    release: async () => {
      child.stdin.end();
      return exited;
    },
  };
}

describe("global shortcuts", () => {
  before(async () => {
    const missing = missingTools().concat(
      ["xdotool"].filter((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0),
    );
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    if (!GRAB_KEY) throw new Error("NEMBROSA_E2E_GRAB_KEY is not set (run through ctest)");
    // Debug lines tell when a held key repeated.
    h = await startHarness("shortcuts", { env: { NEMBROSA_LOG: "nembrosa_daverizezi=debug" } });
    s = await h.newSession();
    await s.waitForPage();
    // The page's start-up clears shortcuts once; after that it cannot clear ours.
    await until(() => cleared() >= 1, "the page's start-up to clear shortcuts");
    await mustRegister(MARKER);
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("a press and a release give one Pressed and one Released, for any spelling of the shortcut", async () => {
    await mustRegister("CmdOrCtrl+Shift+F7");
    assert.equal(await isRegistered("CmdOrCtrl+Shift+F7"), true);
    assert.equal(await isRegistered("shift+control+f7"), true);
    assert.equal(await isRegistered("CmdOrCtrl+F7"), false);
    await clearKeys();
    x11("xdotool", ["keydown", "ctrl+shift+F7"]);
    await waitForKeys(1, "the press");
    x11("xdotool", ["keyup", "ctrl+shift+F7"]);
    await waitForKeys(2, "the release");
    // With Caps Lock and Num Lock on the grab still takes the key.
    x11("xdotool", ["key", "Caps_Lock", "Num_Lock"]);
    x11("xdotool", ["key", "ctrl+shift+F7"]);
    x11("xdotool", ["key", "Caps_Lock", "Num_Lock"]);
    await pressMarker(1);
    const press = { shortcut: "CmdOrCtrl+Shift+F7", state: "Pressed" };
    const release = { shortcut: "CmdOrCtrl+Shift+F7", state: "Released" };
    assert.deepEqual(await keys(), [press, release, press, release, ...marker]);
  });

  test("a held key gives one Pressed, and one Released when let go", async () => {
    await mustRegister("Super+F6");
    await clearKeys();
    const repeatsBefore = messages().filter((m) => m.includes("Super+F6: key repeat not delivered")).length;
    x11("xdotool", ["keydown", "super+F6"]);
    await waitForKeys(1, "the press");
    // The X server repeats the held key; the program drops the repeats.
    await until(
      () => messages().filter((m) => m.includes("Super+F6: key repeat not delivered")).length >= repeatsBefore + 3,
      "repeats of the held key",
    );
    x11("xdotool", ["keyup", "super+F6"]);
    await pressMarker(1);
    assert.deepEqual(await keys(), [
      { shortcut: "Super+F6", state: "Pressed" },
      { shortcut: "Super+F6", state: "Released" },
      ...marker,
    ]);
  });

  test("registration is refused with the reason: a key another client holds, a bad or repeated shortcut", async () => {
    const held = await holdKey("F9", "ctrl", "alt");
    assert.equal(held.result, "grabbed");
    try {
      await mustRegister("Ctrl+Shift+F5");
      const cases = [
        ["Ctrl+Alt+F9", "shortcut \"Ctrl+Alt+F9\" is already taken by another application"],
        ["Ctrl+Hyper+F9", "invalid shortcut \"Ctrl+Hyper+F9\": unknown key \"Hyper\""],
        ["Ctrl+Shift", "invalid shortcut \"Ctrl+Shift\": no key, only modifiers"],
        ["Shift+CmdOrCtrl+F5", "shortcut \"Shift+CmdOrCtrl+F5\" is already registered"],
      ];
      for (const [shortcut, error] of cases) {
        assert.deepEqual(await register(shortcut), { ok: false, error }, shortcut);
      }
      assert.equal(await isRegistered("Ctrl+Alt+F9"), false);
      // The lock-key combinations grabbed before the refusal were let go again.
      const withCaps = await holdKey("F9", "ctrl", "alt", "caps");
      assert.equal(withCaps.result, "grabbed");
      assert.equal(await withCaps.release(), 0);
    } finally {
      assert.equal(await held.release(), 0);
    }
    // Once the other client has let go, the same key registers.
    await mustRegister("Ctrl+Alt+F9");
    assert.equal(await isRegistered("Ctrl+Alt+F9"), true);
  });

  test("unregister and unregister_all let the keys go: nothing more is delivered and others may grab them", async () => {
    await mustRegister("Ctrl+Shift+F3");
    await mustRegister("Ctrl+Shift+F4");
    await s.evaluate(() => window.__NEMBROSA__.globalShortcut.unregister(["Ctrl+Shift+F3"]));
    assert.equal(await isRegistered("Ctrl+Shift+F3"), false);
    assert.equal(await isRegistered("Ctrl+Shift+F4"), true);
    await s.evaluate(() => window.__NEMBROSA__.globalShortcut.unregisterAll());
    for (const k of ["Ctrl+Shift+F4", MARKER]) assert.equal(await isRegistered(k), false, k);
    await mustRegister(MARKER);
    await clearKeys();
    x11("xdotool", ["key", "ctrl+shift+F3", "ctrl+shift+F4"]);
    await pressMarker(1);
    assert.deepEqual(await keys(), marker);
    for (const key of ["F3", "F4"]) {
      const other = await holdKey(key, "ctrl", "shift");
      assert.equal(other.result, "grabbed", key);
      assert.equal(await other.release(), 0);
    }
  });

  test("a reload leaves no shortcut of the old page, and the new page registers afresh", async () => {
    await mustRegister("Ctrl+Shift+F2");
    const before = cleared();
    await s.execute(() => location.reload());
    await s.waitForPage();
    // The new page's start-up clears what the old one left.
    await until(() => cleared() > before, "the new page's start-up to clear shortcuts");
    assert.equal(await isRegistered("Ctrl+Shift+F2"), false);
    const other = await holdKey("F2", "ctrl", "shift");
    assert.equal(other.result, "grabbed");
    assert.equal(await other.release(), 0);
    await mustRegister(MARKER);
    await mustRegister("Ctrl+Shift+F2");
    await clearKeys();
    x11("xdotool", ["key", "ctrl+shift+F2"]);
    await pressMarker(1);
    assert.deepEqual(await keys(), [
      { shortcut: "Ctrl+Shift+F2", state: "Pressed" },
      { shortcut: "Ctrl+Shift+F2", state: "Released" },
      ...marker,
    ]);
  });

  test("a window that closes takes its shortcuts along", async () => {
    await s.inWindow("meeting-prompt");
    await mustRegister("Ctrl+Shift+F1");
    await s.inWindow("main");
    assert.equal(await isRegistered("Ctrl+Shift+F1"), true);
    await s.evaluate(() => window.__NEMBROSA__.invoke("plugin:window|destroy", { label: "meeting-prompt" }));
    await until(async () => !(await isRegistered("Ctrl+Shift+F1")), "the closed window's shortcut to go");
    const other = await holdKey("F1", "ctrl", "shift");
    assert.equal(other.result, "grabbed");
    assert.equal(await other.release(), 0);
  });
});
