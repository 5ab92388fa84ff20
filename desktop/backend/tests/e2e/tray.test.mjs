// The tray icon in the real program, seen the way a tray host sees it: a
// fake StatusNotifierWatcher on the run's session bus learns of the item, and
// the test reads the item and its menu and clicks menu entries over D-Bus.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, appPath, missingTools, startHarness, until } from "./harness.mjs";

let h;
let s;
let watcherLog;
let exitCodeFile;

async function ok(cmd, args = {}) {
  const r = await s.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
  return r.value;
}

function gdbus(args) {
  return spawnSync("gdbus", ["call", "--session", ...args], { env: h.env(), encoding: "utf8", timeout: 10_000 });
}
function gdbusOk(args) {
  const r = gdbus(args);
  if (r.status !== 0) throw new Error(`gdbus ${args.join(" ")}: ${r.status} ${r.stderr}`);
  return r.stdout;
}

// Items as the watcher heard of them: [{name, path}], each once, in registration order
// (an item may register again when its status changes).
function registered() {
  const lines = fs.readFileSync(watcherLog, "utf8").split("\n").filter((l) => l && l !== "ready");
  return [...new Set(lines)].map((l) => { const [name, p] = l.split(" "); return { name, path: p }; });
}
const onBus = (item) => gdbus(["--dest", item.name, "--object-path", item.path, "--method",
  "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"]).status === 0;

function itemProperties(item) {
  return gdbusOk(["--dest", item.name, "--object-path", item.path, "--method",
    "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"]);
}
const property = (text, name) => text.match(new RegExp(`'${name}': <(?:objectpath )?'([^']*)'>`))?.[1];

// The menu's top-level entries: [{id, label}].
function menuEntries(item) {
  const menuPath = property(itemProperties(item), "Menu");
  const layout = gdbusOk(["--dest", item.name, "--object-path", menuPath, "--method",
    "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"]);
  return [...layout.matchAll(/<\((\d+), \{[^}]*'label': <'([^']*)'>/g)].map((m) => ({ id: Number(m[1]), label: m[2] }));
}

function click(item, label) {
  const entry = menuEntries(item).find((e) => e.label === label);
  assert.ok(entry, `no menu entry ${label}`);
  const menuPath = property(itemProperties(item), "Menu");
  gdbusOk(["--dest", item.name, "--object-path", menuPath, "--method", "com.canonical.dbusmenu.Event",
    String(entry.id), "clicked", "<0>", "0"]);
}

const LABELS = { show: "Show window", hide: "Hide window", quit: "Quit" };

describe("tray", () => {
  before(async () => {
    const missing = missingTools().concat(["gdbus"].filter((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0));
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    if (!process.env.NEMBROSA_E2E_STATUS_WATCHER) throw new Error("NEMBROSA_E2E_STATUS_WATCHER is not set (CTest sets it)");
    h = await startHarness("tray");
    watcherLog = path.join(h.root, "watcher.log");
    fs.writeFileSync(watcherLog, "");
    const watcher = spawn(process.env.NEMBROSA_E2E_STATUS_WATCHER, [watcherLog], { env: h.env(), stdio: "ignore" });
    h.children.push(watcher);
    await until(() => fs.readFileSync(watcherLog, "utf8").includes("ready"), "the fake tray host");
    // A published API address that only the exit handler removes.
    fs.mkdirSync(path.join(h.dirs.data, APP_ID), { recursive: true });
    fs.writeFileSync(path.join(h.dirs.data, APP_ID, "app_config.json"), JSON.stringify({ "api.baseUrl": "http://127.0.0.1:9" }));
    // The program runs under a shell that writes down its exit status.
    exitCodeFile = path.join(h.root, "exit-code");
    const wrapper = path.join(h.root, "run-app.sh");
    fs.writeFileSync(wrapper, `#!/bin/sh\n'${appPath()}' "$@"\necho $? > '${exitCodeFile}'\n`, { mode: 0o755 });
    s = await h.newSession({ binary: wrapper });
    await s.waitForPage();
  });
  after(async () => {
    if (h) await h.teardown();
  });

  test("set_tray false without an icon changes nothing", async () => {
    assert.equal(await ok("set_tray", { enabled: false, labels: LABELS }), null);
    assert.deepEqual(registered(), []);
  });

  test("set_tray puts one item in the tray with the icon, the product name and the three entries", async () => {
    assert.equal(await ok("set_tray", { enabled: true, labels: LABELS }), null);
    const [item] = await until(() => registered().length === 1 && registered(), "the item to register");
    const props = itemProperties(item);
    assert.equal(property(props, "Id"), "main");
    assert.equal(property(props, "Status"), "Active");
    assert.equal(property(props, "Title"), "Nembrosa Daverizezi");
    const icon = property(props, "IconName");
    assert.ok(icon && path.isAbsolute(icon), props);
    assert.deepEqual([...fs.readFileSync(icon).subarray(1, 4)], [0x50, 0x4e, 0x47]); // "PNG"
    assert.deepEqual(menuEntries(item).map((e) => e.label), ["Show window", "Hide window", "Quit"]);
  });

  test("a second set_tray only relabels the one item", async () => {
    await ok("set_tray", { enabled: true, labels: { show: "Zeigen", hide: "Verbergen", quit: "Beenden" } });
    assert.equal(registered().length, 1);
    const [item] = registered();
    await until(() => menuEntries(item)[0]?.label === "Zeigen", "the new labels");
    assert.deepEqual(menuEntries(item).map((e) => e.label), ["Zeigen", "Verbergen", "Beenden"]);
  });

  test("hide and show from the menu", async () => {
    const [item] = registered();
    click(item, "Verbergen");
    await until(async () => (await ok("plugin:window|is_visible")) === false, "main hidden");
    click(item, "Zeigen");
    await until(() => ok("plugin:window|is_visible"), "main shown");
  });

  test("set_tray false takes the item away; true brings a new one", async () => {
    const [item] = registered();
    assert.equal(await ok("set_tray", { enabled: false, labels: LABELS }), null);
    await until(() => !onBus(item), "the item to leave the bus");
    await ok("set_tray", { enabled: true, labels: LABELS });
    await until(() => onBus(item), "the new item on the bus");
    await until(() => menuEntries(item).length === 3, "the new item's menu");
    assert.deepEqual(menuEntries(item).map((e) => e.label), ["Show window", "Hide window", "Quit"]);
  });

  test("quit ends the program with code 0 through the exit handler", async () => {
    click(registered()[0], "Quit");
    await until(() => fs.existsSync(exitCodeFile), "the program to exit", { timeoutMs: 15_000 });
    assert.equal(fs.readFileSync(exitCodeFile, "utf8").trim(), "0");
    // The exit handler removes the published address.
    const config = JSON.parse(fs.readFileSync(path.join(h.dirs.data, APP_ID, "app_config.json"), "utf8"));
    assert.equal(config["api.baseUrl"], undefined);
    await s.delete().catch(() => {});
  });
});
