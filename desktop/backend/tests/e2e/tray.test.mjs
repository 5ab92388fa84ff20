// The tray icon in the real program, seen the way a tray host sees it: a
// fake StatusNotifierWatcher on the run's session bus learns of the item, and
// the test reads the item and its menu and clicks menu entries over D-Bus.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { APP_ID, appPath, missingTools, startHarness, until } from "./harness.mjs";
import { startTrayHost } from "./tray_host.mjs";

let h;
let s;
let tray;
let exitCodeFile;

async function ok(cmd, args = {}) {
  const r = await s.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
  return r.value;
}

const registered = () => tray.registered();
const onBus = (item) => tray.onBus(item);
const itemProperties = (item) => tray.itemProperties(item);
const property = (text, name) => tray.property(text, name);
const menuEntries = (item) => tray.menuEntries(item);
const click = (item, label) => tray.click(item, label);

const TRAY_TARGET = "nembrosa_daverizezi::tray";
const LABELS = { show: "Show window", hide: "Hide window", quit: "Quit" };

describe("tray", () => {
  before(async () => {
    const missing = missingTools();
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("tray");
    tray = await startTrayHost(h);
    // A published API address that only the exit handler removes.
    fs.mkdirSync(path.join(h.dirs.data, APP_ID), { recursive: true });
    fs.writeFileSync(path.join(h.dirs.data, APP_ID, "app_config.json"), JSON.stringify({ "api.baseUrl": "http://127.0.0.1:9" }));
    // The program runs under a shell that writes down its exit status.
    exitCodeFile = path.join(h.root, "exit-code");
    const wrapper = path.join(h.root, "run-app.sh");
    fs.writeFileSync(wrapper, `#!/bin/sh\n'${appPath()}' "$@"\necho $? > '${exitCodeFile}'\n`, { mode: 0o755 });
    s = await h.newSession({ binary: wrapper });
    await s.waitForPage();
    // The interface syncs the tray itself once it is up (off here): that call
    // must land before the tests' own, or it takes their item away.
    await s.waitFor(() => document.querySelector("nav[aria-label]") !== null, { what: "the interface", timeoutMs: 20_000 });
    await until(
      () => h.logLines().some((l) => l.target === TRAY_TARGET && l.fields?.message === "tray off requested"),
      "the interface's own set_tray call",
      { timeoutMs: 20_000 },
    );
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
    // The watcher may hear of the item a moment before the item answers on the bus.
    const [item] = await until(() => registered().length === 1 && onBus(registered()[0]) && registered(), "the item to register");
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
