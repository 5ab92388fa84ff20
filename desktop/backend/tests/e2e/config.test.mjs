// The settings file: the shared store in every window, the watcher's handling
// of outside edits, and the configuration commands.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, appUnderTest, until } from "./harness.mjs";

// A settings file 70,000 levels deep (140 KB): copying or writing it would
// overflow the stack, so it must count as malformed.
const DEEP = `{"k":${"[".repeat(69_999)}${"]".repeat(69_999)}}`;

// The program starts with that file as its settings.
const app = appUnderTest("config", {
  before,
  after,
  prepare: (h) => {
    fs.mkdirSync(path.join(h.dirs.data, APP_ID), { recursive: true });
    fs.writeFileSync(path.join(h.dirs.data, APP_ID, "app_config.json"), DEEP, { mode: 0o644 });
  },
});

// Longer than the watcher's 200 ms quiet period plus the event's way to the page.
const SETTLE_MS = 800;
const WATCHER = "nembrosa_daverizezi::config_watcher";
const APPLY_WARN = "could not apply external config change: ";
const RELOADED = "reloaded app_config.json after an external edit";

const dataDir = () => path.join(app.h.dirs.data, APP_ID);
const configFile = () => path.join(dataDir(), "app_config.json");
const readConfig = () => JSON.parse(fs.readFileSync(configFile(), "utf8"));
const modeOf = (file) => fs.statSync(file).mode & 0o777;

// As an editor saves: a new file beside it, written in pieces, renamed over it.
function outsideEdit(content) {
  const text = typeof content === "string" ? content : JSON.stringify(content, null, 2);
  const tmp = path.join(dataDir(), ".app_config.json.e2e-edit");
  fs.writeFileSync(tmp, text.slice(0, Math.floor(text.length / 2)));
  fs.appendFileSync(tmp, text.slice(Math.floor(text.length / 2)));
  fs.renameSync(tmp, configFile());
}

// How long the watcher and the auto-save get to show their work on disk or in the log.
const SOON = { timeoutMs: 5000 };

const watcherLines = () => app.h.logLines().filter((l) => l.target === WATCHER);
const messages = (lines) => lines.map((l) => `${l.level} ${l.fields?.message}`);

// In the current window: a store handle as window.__cfg, and what it hears.
function openInPage() {
  return app.s.evaluate(async () => {
    if (window.__cfg) return window.__cfg.rid;
    const api = window.__NEMBROSA__;
    window.__configChanged = [];
    window.__notices = [];
    await api.event.listen("config-changed", (e) => window.__configChanged.push(e.payload));
    window.__cfg = await api.store.load("app_config.json");
    await window.__cfg.onChange((key, value) => window.__notices.push({ key, value: value ?? "<none>" }));
    return window.__cfg.rid;
  });
}

const configChanged = () => app.s.execute(() => window.__configChanged);
const pageGet = (key) => app.s.evaluate(async (k) => (await window.__cfg.get(k)) ?? "<absent>", key);
const pageSet = (key, value) => app.s.evaluate((k, v) => window.__cfg.set(k, v), key, value);

describe("configuration", () => {
  before(async () => {
    await app.s.inWindow("main");
    await openInPage();
  });

  test("an unusable settings file at start is kept aside, named in a WARN, and the store starts empty", async () => {
    const aside = fs.readdirSync(dataDir()).filter((n) => n.startsWith("app_config.json."));
    assert.equal(aside.length, 1, aside.join(", "));
    assert.match(aside[0], /^app_config\.json\.bad-\d{8}T\d{6}Z$/);
    const kept = path.join(dataDir(), aside[0]);
    assert.equal(fs.readFileSync(kept, "utf8"), DEEP);
    assert.equal(modeOf(kept), 0o600);
    const warnings = app.h
      .logLines()
      .filter((l) => l.target === "nembrosa_daverizezi::config_store" && l.level === "WARN");
    assert.equal(warnings.length, 1, JSON.stringify(warnings));
    assert.ok(
      warnings[0].fields.message.startsWith(`${configFile()} is not a JSON object, moved it to ${kept} and started empty: `),
      warnings[0].fields.message,
    );
    assert.match(warnings[0].fields.message, /recursion limit exceeded/);
    // Empty but for what the interface itself sets at its first start.
    assert.equal(await pageGet("k"), "<absent>");
  });

  test("every window's handle shares the one store and hears every change", async () => {
    await app.s.inWindow("meeting-prompt");
    const promptRid = await openInPage();
    await app.s.inWindow("main");
    const mainRid = await openInPage();
    assert.notEqual(promptRid, mainRid);

    await pageSet("e2e.shared", { n: 1, text: "é 🎤" });
    await app.s.inWindow("meeting-prompt");
    await app.s.waitFor(() => window.__notices.some((n) => n.key === "e2e.shared"), {
      what: "the change notice in meeting-prompt",
    });
    assert.deepEqual(await pageGet("e2e.shared"), { n: 1, text: "é 🎤" });
    // A handle is its window's own: the main window's id is refused here.
    const foreign = await app.s.evaluate(
      (rid) => window.__NEMBROSA__.invoke("plugin:store|get", { rid, key: "e2e.shared" }).then(
        () => "accepted",
        (e) => String(e),
      ),
      mainRid,
    );
    assert.equal(foreign, `store handle ${mainRid} not found`);

    await app.s.evaluate(() => window.__cfg.delete("e2e.shared"));
    await app.s.inWindow("main");
    await app.s.waitFor(
      () => window.__notices.some((n) => n.key === "e2e.shared" && n.value === "<none>"),
      { what: "the removal notice in main" },
    );
    assert.equal(await pageGet("e2e.shared"), "<absent>");
    const notices = await app.s.execute(() => window.__notices.filter((n) => n.key === "e2e.shared"));
    assert.deepEqual(notices, [
      { key: "e2e.shared", value: { n: 1, text: "é 🎤" } },
      { key: "e2e.shared", value: "<none>" },
    ]);
  });

  test("a page store answers every operation and keeps its own file", async () => {
    const file = path.join(dataDir(), "e2e", "other.json");
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, JSON.stringify({ kept: "from disk", nul: null }));
    const r = await app.s.evaluate(async () => {
      const api = window.__NEMBROSA__;
      const s = await api.store.load("e2e/other.json", { autoSave: false });
      const again = await api.store.getStore("./e2e/other.json");
      const seen = [];
      await s.onKeyChange("b", (v) => seen.push(v === undefined ? "<none>" : v));
      const out = { sameHandle: again.rid === s.rid, missing: await api.store.getStore("e2e/never.json") };
      out.loaded = await s.entries();
      await s.set("b", [1, { two: 2 }]);
      await s.set("c", undefined);
      out.getNull = await s.get("nul");
      out.getAbsent = (await s.get("absent")) === undefined;
      out.has = [await s.has("b"), await s.has("nul"), await s.has("absent")];
      out.keys = await s.keys();
      out.values = await s.values();
      out.entries = await s.entries();
      out.length = await s.length();
      out.deleted = [await s.delete("b"), await s.delete("b")];
      await s.save();
      await s.clear();
      out.afterClear = await s.length();
      await s.reload();
      out.afterReload = await s.entries();
      await s.reset();
      out.afterReset = await s.keys();
      await new Promise((r) => setTimeout(r, 300));
      out.seen = seen;
      return out;
    });
    assert.deepEqual(r, {
      sameHandle: true,
      missing: null,
      loaded: [["kept", "from disk"], ["nul", null]],
      getNull: null,
      getAbsent: true,
      has: [true, true, false],
      keys: ["b", "c", "kept", "nul"],
      values: [[1, { two: 2 }], null, "from disk", null],
      entries: [["b", [1, { two: 2 }]], ["c", null], ["kept", "from disk"], ["nul", null]],
      length: 4,
      deleted: [true, false],
      afterClear: 0,
      afterReload: [["c", null], ["kept", "from disk"], ["nul", null]],
      afterReset: [],
      seen: [[1, { two: 2 }], "<none>"],
    });
    // Without auto-save only the explicit save wrote the file.
    assert.deepEqual(JSON.parse(fs.readFileSync(file, "utf8")), { c: null, kept: "from disk", nul: null });
    assert.equal(modeOf(file), 0o600);
  });

  test("a page can only open stores inside the application data folder", async () => {
    for (const name of ["../escape.json", "/etc/passwd", "sub/../../escape.json", ""]) {
      const r = await app.s.evaluate(
        (n) => window.__NEMBROSA__.store.load(n).then(() => "accepted", (e) => String(e)),
        name,
      );
      assert.notEqual(r, "accepted", `store ${JSON.stringify(name)} was opened`);
    }
    assert.equal(fs.existsSync(path.join(app.h.dirs.data, "escape.json")), false);
  });

  test("the app's own saves change the file but give no event", async () => {
    const before = watcherLines().length;
    await pageSet("e2e.own", 1);
    await until(() => fs.existsSync(configFile()) && readConfig()["e2e.own"] === 1, "the auto-save", SOON);
    await app.s.evaluate(async () => {
      await window.__cfg.set("e2e.own", 2);
      await window.__cfg.save();
    });
    assert.equal(readConfig()["e2e.own"], 2);
    await sleep(SETTLE_MS);
    assert.deepEqual(await configChanged(), []);
    assert.deepEqual(messages(watcherLines().slice(before)), []);
    assert.equal(modeOf(configFile()), 0o600);
  });

  test("an outside edit is applied once and announced once", async () => {
    const reloadsBefore = watcherLines().filter((l) => l.fields?.message === RELOADED).length;
    const eventsBefore = (await configChanged()).length;
    const edited = { ...readConfig(), "e2e.outside": "yes", "e2e.list": [1, null, { deep: true }] };
    delete edited["e2e.own"];
    outsideEdit(edited);
    await app.s.waitFor((n) => window.__configChanged.length > n, { what: "config-changed" }, eventsBefore);
    await sleep(SETTLE_MS);
    const events = (await configChanged()).slice(eventsBefore);
    assert.deepEqual(events, [edited]);
    const reloads = watcherLines().filter((l) => l.fields?.message === RELOADED);
    assert.equal(reloads.length, reloadsBefore + 1);
    assert.equal(reloads.at(-1).level, "INFO");
    assert.equal(await pageGet("e2e.outside"), "yes");
    assert.equal(await pageGet("e2e.own"), "<absent>");
  });

  test("an edit into an array, null or nesting too deep is refused with a warning and no event", async () => {
    const eventsBefore = (await configChanged()).length;
    const kept = readConfig();
    const cases = [
      ["[]", /expected a map/],
      ["null", /expected a map/],
      // Renamed over the live file, the deep one must not bring the program down.
      [DEEP, /recursion limit exceeded/],
    ];
    for (const [text, cause] of cases) {
      const warnings = () => watcherLines().filter((l) => l.fields?.message?.startsWith(APPLY_WARN));
      const before = warnings().length;
      outsideEdit(text);
      await until(() => warnings().length > before, `the warning for ${text.slice(0, 10)}`, SOON);
      const line = warnings().at(-1);
      assert.equal(line.level, "WARN");
      // The full form: the message, its cause and where it was made.
      assert.match(line.fields.message, /is not a JSON object\n\nCaused by:\n[\s\S]*\n\nLocation:\n/);
      assert.match(line.fields.message, cause);
      assert.equal(await pageGet("e2e.outside"), "yes");
    }
    await sleep(SETTLE_MS);
    assert.equal((await configChanged()).length, eventsBefore);
    // The next save puts the store's entries back.
    await app.s.evaluate(() => window.__cfg.save());
    assert.deepEqual(readConfig(), kept);
  });

  test("a deleted file is dropped silently and written again at the next change", async () => {
    const before = watcherLines().length;
    const eventsBefore = (await configChanged()).length;
    fs.unlinkSync(configFile());
    await sleep(SETTLE_MS);
    assert.deepEqual(messages(watcherLines().slice(before)), []);
    assert.equal((await configChanged()).length, eventsBefore);
    assert.equal(await pageGet("e2e.outside"), "yes");

    await pageSet("e2e.after-delete", true);
    await until(() => fs.existsSync(configFile()), "the file to be written again", SOON);
    assert.equal(readConfig()["e2e.outside"], "yes");
    assert.equal(readConfig()["e2e.after-delete"], true);
    assert.equal(modeOf(configFile()), 0o600);
  });

  test("a change made just after a save is kept, alone or beside an outside edit", async () => {
    // Alone: the watcher wakes for the save while memory is already newer.
    const eventsBefore = (await configChanged()).length;
    await app.s.evaluate(async () => {
      await window.__cfg.save();
      await new Promise((r) => setTimeout(r, 150));
      await window.__cfg.set("e2e.late", "kept");
    });
    await sleep(SETTLE_MS);
    assert.equal((await configChanged()).length, eventsBefore, "the app's own save was taken for an edit");
    assert.equal(await pageGet("e2e.late"), "kept");
    await until(() => readConfig()["e2e.late"] === "kept", "the late change on disk", SOON);

    // Beside an outside edit: both survive, and the event carries both.
    await app.s.evaluate(() => window.__cfg.save());
    const edited = { ...readConfig(), "e2e.edit2": 2 };
    outsideEdit(edited);
    await pageSet("e2e.late2", "kept too");
    await app.s.waitFor((n) => window.__configChanged.length > n, { what: "config-changed" }, eventsBefore);
    await sleep(SETTLE_MS);
    const events = (await configChanged()).slice(eventsBefore);
    assert.deepEqual(events, [{ ...edited, "e2e.late2": "kept too" }]);
    assert.equal(await pageGet("e2e.edit2"), 2);
    assert.equal(await pageGet("e2e.late2"), "kept too");
    await until(
      () => readConfig()["e2e.edit2"] === 2 && readConfig()["e2e.late2"] === "kept too",
      "both on disk",
      SOON,
    );
  });

  test("write_config_atomically replaces the file with an object only", async () => {
    const path1 = await app.s.invoke("get_config_path", {});
    assert.deepEqual(path1, { ok: true, value: configFile(), ms: path1.ms });

    await app.s.evaluate(() => window.__cfg.save());
    const original = fs.readFileSync(configFile());
    const refused = [
      [{ contents: "[1]" }, /^config contents are not a JSON object\n\nCaused by:\n    invalid type: sequence, expected a map\n\nLocation:\n/],
      [{ contents: "null" }, /^config contents are not a JSON object\n/],
      [{ contents: "{not json" }, /^config contents are not valid JSON\n\nCaused by:\n/],
      [{}, /^invalid args `contents` for command `write_config_atomically`: /],
      [{ contents: 7 }, /^invalid args `contents` for command `write_config_atomically`: /],
    ];
    for (const [args, wanted] of refused) {
      const r = await app.s.invoke("write_config_atomically", args);
      assert.equal(r.ok, false, JSON.stringify(args));
      assert.match(r.error, wanted);
      assert.ok(original.equals(fs.readFileSync(configFile())), `${JSON.stringify(args)} changed the file`);
    }
    assert.equal(fs.existsSync(path.join(dataDir(), "app_config.json.tmp")), false);

    // A temporary file left by an earlier failure, readable by anyone, is not reused as it is.
    fs.writeFileSync(path.join(dataDir(), "app_config.json.tmp"), "old", { mode: 0o644 });
    const eventsBefore = (await configChanged()).length;
    const contents = '{\n  "e2e.written": true,\n  "e2e.n": 5\n}\n';
    const r = await app.s.invoke("write_config_atomically", { contents });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    assert.equal(r.value, null);
    assert.equal(fs.readFileSync(configFile(), "utf8"), contents);
    assert.equal(modeOf(configFile()), 0o600);
    assert.equal(fs.existsSync(path.join(dataDir(), "app_config.json.tmp")), false);
    // The store now holds exactly the file's keys; the watcher finds nothing new.
    assert.equal(await pageGet("e2e.written"), true);
    assert.equal(await pageGet("e2e.outside"), "<absent>");
    assert.deepEqual(await app.s.evaluate(() => window.__cfg.keys()), ["e2e.n", "e2e.written"]);
    await sleep(SETTLE_MS);
    assert.equal((await configChanged()).length, eventsBefore);
    assert.equal(fs.readFileSync(configFile(), "utf8"), contents);
  });
});
