// A tray host for the suites: the fake StatusNotifierWatcher on the run's
// session bus learns of each tray item, and the suite reads an item and its
// dbusmenu and clicks its entries over D-Bus, the way a desktop's tray does.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { until } from "./harness.mjs";

const property = (text, name) => text.match(new RegExp(`'${name}': <(?:objectpath )?'([^']*)'>`))?.[1];

// Starts the fake watcher for the harness `h` (it dies with the harness).
export async function startTrayHost(h) {
  if (!process.env.NEMBROSA_E2E_STATUS_WATCHER) throw new Error("NEMBROSA_E2E_STATUS_WATCHER is not set (CTest sets it)");
  if (spawnSync("sh", ["-c", "command -v gdbus"]).status !== 0) throw new Error("missing tool: gdbus (run scripts/setup.sh)");
  const log = path.join(h.root, "watcher.log");
  fs.writeFileSync(log, "");
  const watcher = spawn(process.env.NEMBROSA_E2E_STATUS_WATCHER, [log], { env: h.env(), stdio: "ignore" });
  h.children.push(watcher);
  await until(() => fs.readFileSync(log, "utf8").includes("ready"), "the fake tray host");

  const gdbus = (args) => spawnSync("gdbus", ["call", "--session", ...args], { env: h.env(), encoding: "utf8", timeout: 10_000 });
  const gdbusOk = (args) => {
    const r = gdbus(args);
    if (r.status !== 0) throw new Error(`gdbus ${args.join(" ")}: ${r.status} ${r.stderr}`);
    return r.stdout;
  };
  const getAll = (item) => ["--dest", item.name, "--object-path", item.path, "--method",
    "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"];

  const host = {
    // Items as the watcher heard of them: [{name, path}], each once, in registration order
    // (an item may register again when its status changes).
    registered() {
      const lines = fs.readFileSync(log, "utf8").split("\n").filter((l) => l && l !== "ready");
      return [...new Set(lines)].map((l) => { const [name, p] = l.split(" "); return { name, path: p }; });
    },
    onBus: (item) => gdbus(getAll(item)).status === 0,
    // The newest item still on the bus: the running program's.
    liveItem: () => host.registered().filter(host.onBus).at(-1),
    itemProperties: (item) => gdbusOk(getAll(item)),
    property,
    // The menu's top-level entries: [{id, label}].
    menuEntries(item) {
      const menuPath = property(host.itemProperties(item), "Menu");
      const layout = gdbusOk(["--dest", item.name, "--object-path", menuPath, "--method",
        "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"]);
      return [...layout.matchAll(/<\((\d+), \{[^}]*'label': <'([^']*)'>/g)].map((m) => ({ id: Number(m[1]), label: m[2] }));
    },
    labels: (item) => host.menuEntries(item).map((e) => e.label),
    click(item, label) {
      const entry = host.menuEntries(item).find((e) => e.label === label);
      assert.ok(entry, `no menu entry ${label} in ${JSON.stringify(host.labels(item))}`);
      const menuPath = property(host.itemProperties(item), "Menu");
      gdbusOk(["--dest", item.name, "--object-path", menuPath, "--method", "com.canonical.dbusmenu.Event",
        String(entry.id), "clicked", "<0>", "0"]);
    },
  };
  return host;
}
