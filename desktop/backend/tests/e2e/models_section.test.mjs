// The models section and its catalog page in the real program, as a new user
// without internet meets them: a fresh home, the section reached from the gear
// and from More Options, a model copied into the folder that "Models Folder"
// shows (a file manager on the private bus records it) picked up on focus,
// "Change Models Folder" through the shell's folder dialog, a file from the home
// transcribed with the chosen model, and catalog installs from loopback HTTPS
// servers through the test build's catalog override.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { APP_ID, appUnderTest, artifactsDir, builtPrograms, missingTools, serverStandIn, until } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { realServer } = builtPrograms();
const modelGen = process.env.NEMBROSA_E2E_MODELGEN;
for (const [what, p] of [["the recognition server", realServer], ["the model generator", modelGen]]) {
  if (!p || !fs.existsSync(p)) throw new Error(`${what} is not built: ${p}`);
}
const tools = missingTools(["openbox", "xdotool", "xmessage", "import", "espeak-ng", "openssl"]);
if (tools.length) throw new Error(`missing tools: ${tools.join(", ")} (run scripts/setup.sh)`);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-models-section-"));
const certs = path.join(work, "certs");
const made = spawnSync("bash", [path.join(here, "..", "downloads", "make_test_certs.sh"), certs], { encoding: "utf8" });
assert.equal(made.status, 0, `certificates: ${made.stderr}`);
process.env.NEMBROSA_TEST_CA_BUNDLE = path.join(certs, "ca.pem");
const server = serverStandIn(work, { real: realServer, fake: realServer });
process.env.PATH = `${server.binDir}:${process.env.PATH}`;

function generate(file, seed) {
  const g = spawnSync(modelGen, ["whisper", file, "--seed", String(seed)], { encoding: "utf8" });
  assert.equal(g.status, 0, `model generator: ${g.stderr}`);
  return fs.readFileSync(file);
}
const first = generate(path.join(work, "first.bin"), 1);
const other = generate(path.join(work, "other.bin"), 2);
const served = generate(path.join(work, "served.bin"), 3);
const sha256 = (b) => spawnSync("sha256sum", { input: b }).stdout.toString().slice(0, 64);
const wav = path.join(work, "speech.wav");
assert.equal(spawnSync("espeak-ng", ["-w", wav, "Good morning. The meeting starts at nine."]).status, 0);

// The catalog's files, sent in slow pieces so the progress shows.
const requests = [];
function route(req, res) {
  requests.push(req.url);
  if (req.url !== "/models/ggml-served.bin") {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { "Content-Length": served.length });
  const pieces = 20;
  const step = Math.ceil(served.length / pieces);
  let i = 0;
  const timer = setInterval(() => {
    if (res.destroyed) return clearInterval(timer);
    res.write(served.subarray(i * step, (i + 1) * step));
    if (++i === pieces) {
      clearInterval(timer);
      res.end();
    }
  }, 150);
  res.on("close", () => clearInterval(timer));
}
const tls = { key: fs.readFileSync(path.join(certs, "server.key")), cert: fs.readFileSync(path.join(certs, "server.pem")) };
const host = https.createServer(tls, route);
const port = await new Promise((r) => host.listen(0, "127.0.0.1", () => r(host.address().port)));
const base = `https://127.0.0.1:${port}`;
// The installs' online check reaches this server instead of the internet.
process.env.NEMBROSA_TEST_ONLINE_PROBES = `127.0.0.1:${port}`;

const entry = (id, name, extra) => ({
  id,
  name,
  languages: ["*"],
  tags: [],
  publisher: { name: "Tests" },
  url: `${base}/models/ggml-served.bin`,
  size: served.length,
  sha256: sha256(served),
  description: { "en-US": `${name}, generated for the tests.` },
  ...extra,
});
const catalogFile = path.join(work, "catalog.json");
fs.writeFileSync(
  catalogFile,
  JSON.stringify({
    models: [
      entry("test-served", "Test Served", { tags: ["recommended"] }),
      // The same bytes under a checksum they do not have.
      entry("test-mismatch", "Test Mismatch", { sha256: "0".repeat(64) }),
      entry("test-gguf", "Test GGUF", { url: `${base}/models/test.gguf` }),
    ],
    helperModels: [],
    defaults: { "*": "test-served" },
  }),
);
process.env.NEMBROSA_TEST_MODEL_CATALOG = catalogFile;

let shown;
let mainId;
const app = appUnderTest("models_section", {
  before,
  after,
  prepare: async (h) => {
    // Focus changes and the file dialogs need a window manager.
    h.children.push(spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" }));
    shown = path.join(h.dirs.home, "shown.jsonl");
    const fake = spawn("/usr/bin/python3", [path.join(here, "fake_file_manager.py"), shown], { env: h.env(), stdio: ["ignore", "pipe", "pipe"] });
    h.children.push(fake);
    await new Promise((resolve, reject) => {
      fake.stdout.once("data", resolve);
      fake.once("exit", (code) => reject(new Error(`the fake file manager exited with ${code}`)));
    });
  },
});
after(() => {
  host.closeAllConnections?.();
  host.close();
  fs.rmSync(work, { recursive: true, force: true });
});

const s = () => app.s;
const x11 = (tool, args) => app.h.x11(tool, args);
const visible = (args) =>
  spawnSync("xdotool", ["search", "--onlyvisible", ...args], { env: app.h.env(), encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);
const text = () => s().execute(() => document.body.innerText);
const dialogText = () => s().execute(() => document.querySelector('[role="dialog"]')?.innerText ?? "");
const setting = (key) => s().evaluate(async (k) => (await window.__NEMBROSA__.store.load("app_config.json")).get(k), key);
const painted = () => s().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function showing(fn, what, timeoutMs = 10_000, ...args) {
  try {
    return await s().waitFor(fn, { what, timeoutMs }, ...args);
  } catch (e) {
    throw new Error(`${e.message}\n--- the page showed ---\n${await text()}\n--- served ---\n${requests.join("\n")}`);
  }
}
async function screenshot(name) {
  await s().evaluate(() => document.fonts.ready);
  await painted();
  const file = path.join(artifactsDir(), name);
  x11("import", ["-window", "root", file]);
  const stats = imageStats(decodePng(fs.readFileSync(file)));
  assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot ${name}: ${JSON.stringify(stats)}`);
}
// A button of the page by its first line of text, pressed from the page (a
// click without a pointer, as the keyboard gives: the rows that act on the
// mouse press take it too).
async function press(label, within = "body") {
  const done = await s().execute(
    (l, w) => {
      const b = [...document.querySelectorAll(`${w} button`)].find((x) => x.innerText.trim().split("\n")[0] === l && !x.disabled);
      b?.click();
      return Boolean(b);
    },
    label,
    within,
  );
  assert.ok(done, `no enabled button "${label}" in ${within}:\n${await text()}`);
}
// A settings row that acts on the mouse press, pressed as the settings suite does.
async function pressRow(label) {
  const done = await s().execute((l) => {
    const b = [...document.querySelectorAll("[role=dialog] button")].find((x) => x.innerText.trim().split("\n")[0] === l && !x.disabled);
    b?.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
    return Boolean(b);
  }, label);
  assert.ok(done, `no row "${label}":\n${await text()}`);
}
const section = () => s().execute(() => document.querySelector("[data-settings-section]")?.getAttribute("data-settings-section") ?? null);
const selectLabels = () =>
  s().execute(() => {
    const el = document.querySelector("[data-models-section] select");
    return el ? [...el.options].map((o) => o.textContent) : null;
  });
async function closeSettings() {
  await s().evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
  await showing(() => document.querySelector("[data-settings-section]") === null, "the dialog to close");
}
// A window of ours takes the focus and gives it back.
async function refocus() {
  const before = visible(["--name", "^elsewhere$"]);
  const away = spawn("xmessage", ["-name", "elsewhere", "-title", "elsewhere", "elsewhere"], { env: app.h.env(), stdio: "ignore" });
  try {
    const id = await until(() => visible(["--name", "^elsewhere$"]).find((w) => !before.includes(w)), "the other window");
    await until(() => {
      x11("xdotool", ["windowactivate", "--sync", id]);
      return true;
    }, "the other window active", { intervalMs: 200 });
  } finally {
    away.kill();
  }
  await until(() => {
    x11("xdotool", ["windowactivate", "--sync", mainId]);
    return true;
  }, "main active again", { intervalMs: 200 });
  await showing(() => document.hasFocus(), "the page to have the focus again");
}
// The new visible window of the program (a file dialog has no title of ours).
// The pointer moves while it is awaited, as a user's would: the file dialogs
// have been seen to wait for an event of the window before they show or close.
async function newWindow(open, what) {
  const pid = x11("xdotool", ["getwindowpid", mainId]).trim();
  const beforeIds = visible(["--pid", pid]);
  await open();
  let step = 0;
  let id;
  try {
    id = await until(() => {
      x11("xdotool", ["mousemove", String(600 + (step++ % 2) * 20), "400"]);
      return visible(["--pid", pid]).find((w) => !beforeIds.includes(w));
    }, what, { timeoutMs: 15_000, intervalMs: 200 });
  } catch (e) {
    x11("import", ["-window", "root", path.join(artifactsDir(), "models-section.no-window.png")]);
    throw e;
  }
  await until(() => {
    x11("xdotool", ["windowactivate", "--sync", id]);
    return true;
  }, `${what} active`, { intervalMs: 200 });
  return { id, pid };
}
// Answers a GTK file dialog by typing a path into its location field.
async function answerFileDialog(open, typed, what) {
  const { id, pid } = await newWindow(open, what);
  // Real key events (XTEST) to the active dialog: GTK ignores sent ones. Its location field takes the path.
  await until(() => x11("xdotool", ["getactivewindow"]).trim() === id, `${what} to have the focus`);
  x11("xdotool", ["key", "ctrl+l"]);
  x11("xdotool", ["type", "--delay", "15", typed]);
  x11("xdotool", ["key", "Return"]);
  try {
    let step = 0;
    await until(() => {
      x11("xdotool", ["mousemove", String(600 + (step % 2) * 20), "400"]);
      if (!visible(["--pid", pid]).includes(id)) return true;
      // A Return taken by the field's completion leaves the dialog open: the path is whole, so again.
      if (++step % 10 === 0 && x11("xdotool", ["getactivewindow"]).trim() === id) x11("xdotool", ["key", "Return"]);
      return false;
    }, `${what} to close`, { timeoutMs: 15_000, intervalMs: 200 });
  } catch (e) {
    x11("import", ["-window", "root", path.join(artifactsDir(), "models-section.dialog-open.png")]);
    throw e;
  }
}

function findProject(root, source) {
  for (const entry of fs.readdirSync(root, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile() || entry.name !== "transcript.json") continue;
    const record = JSON.parse(fs.readFileSync(path.join(entry.parentPath ?? entry.path, entry.name), "utf8"));
    if (record.sourcePath === source) return record;
  }
  return null;
}

describe("the models section and the catalog page", () => {
  let dataFolder;
  let otherFolder;
  before(async () => {
    dataFolder = path.join(app.h.dirs.data, APP_ID);
    otherFolder = path.join(app.h.dirs.home, "usb models");
    fs.mkdirSync(otherFolder, { recursive: true });
    fs.writeFileSync(path.join(otherFolder, "ggml-other.bin"), other);
    // The meeting prompt has the same title: main is the one of main's size.
    const r = await s().invoke("test_window_geometry", { label: "main" });
    assert.equal(r.ok, true, JSON.stringify(r.error));
    const g = r.value;
    mainId = await until(
      () => visible(["--name", "^Nembrosa Daverizezi$"]).find((w) => x11("xdotool", ["getwindowgeometry", w]).includes(`Geometry: ${g.width}x${g.height}`)),
      "the main window",
      { timeoutMs: 20_000 },
    );
    await showing(() => document.querySelector('[data-notice="no-model"]') !== null, "the main view without a model");
  });

  test("the gear and More Options → Select Model both reach the section", async () => {
    // Pressed again while the dialog has not come: a request while it is open is ignored.
    await until(async () => {
      await s().execute(() => document.querySelector('button[aria-label="Open settings"]').click());
      return s().waitFor(() => document.querySelector("[data-settings-section]") !== null, { what: "the settings", timeoutMs: 2000 }).then(() => true, () => false);
    }, "the settings from the gear");
    await press("Models", "nav");
    assert.equal(await section(), "models");
    await closeSettings();
    await press("More Options");
    await press("Select Model", "#more-options");
    await showing(() => document.querySelector('[data-settings-section="models"]') !== null, "the models section");
    for (const t of ["Select Model", "Hardware", "Daverizezi on the CPU", "GPU Device number", "Model library", "Get models", "Models Folder", "Change Models Folder"]) {
      assert.ok((await dialogText()).includes(t), `missing ${t}`);
    }
    assert.deepEqual(await selectLabels(), ["Select Model"]);
  });

  test("a model copied into the folder Models Folder shows appears on focus and is selected", async () => {
    await pressRow("Models Folder");
    await until(() => fs.existsSync(shown) && fs.readFileSync(shown, "utf8").trim(), "the file manager's ShowItems");
    const [items] = fs.readFileSync(shown, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const folder = decodeURIComponent(new URL(items[0]).pathname);
    assert.equal(folder, dataFolder);
    fs.writeFileSync(path.join(folder, "ggml-first.bin"), first);
    await refocus();
    await showing(() => document.querySelector("[data-models-section] select")?.selectedOptions[0]?.textContent === "First", "the copied model selected");
    assert.equal(await setting("model.path"), path.join(dataFolder, "ggml-first.bin"));
    await screenshot("models-section.png");
  });

  test("the folder dialog maps and goes away again with no pointer motion", async (t) => {
    // Nothing but the program's own work may bring the dialog up or take it down.
    const pid = x11("xdotool", ["getwindowpid", mainId]).trim();
    const beforeIds = visible(["--pid", pid]);
    const folder = await setting("models_folder");
    for (let round = 0; round < 3; round++) {
      const started = Date.now();
      await pressRow("Change Models Folder");
      const id = await until(() => visible(["--pid", pid]).find((w) => !beforeIds.includes(w)), `the folder dialog, round ${round}`, {
        timeoutMs: 15_000,
      });
      const mapped = Date.now() - started;
      await until(() => {
        x11("xdotool", ["windowactivate", "--sync", id]);
        return x11("xdotool", ["getactivewindow"]).trim() === id;
      }, "the folder dialog active", { intervalMs: 200 });
      x11("xdotool", ["key", "Escape"]);
      const closing = Date.now();
      await until(() => !visible(["--pid", pid]).includes(id), `the folder dialog to close, round ${round}`, { timeoutMs: 15_000 });
      t.diagnostic(`round ${round}: mapped after ${mapped} ms, gone ${Date.now() - closing} ms after Escape`);
    }
    // Cancelled each time: the folder stays as it was.
    assert.equal(await setting("models_folder"), folder);
  });

  test("Change Models Folder switches to another folder with its own model", async () => {
    await answerFileDialog(() => pressRow("Change Models Folder"), `${otherFolder}/`, "the folder dialog");
    await showing(() => document.querySelector("[data-models-section] select")?.selectedOptions[0]?.textContent === "Other", "the other folder's model");
    assert.deepEqual(await selectLabels(), ["Other"]);
    assert.equal(await setting("models_folder"), otherFolder);
    assert.equal(await setting("model.path"), path.join(otherFolder, "ggml-other.bin"));
    await closeSettings();
  });

  test("a WAV chosen from the home transcribes with that model", async () => {
    await answerFileDialog(() => s().execute(() => document.querySelector("#drop-zone").click()), wav, "the file dialog");
    // One file: the session shows its transcript, and the finished job is saved as a project.
    await showing(() => document.querySelectorAll("[data-sentence]").length > 0, "the transcript", 60_000);
    const record = await until(() => findProject(app.h.dirs.home, wav), "the saved project", { timeoutMs: 60_000 });
    assert.equal(record.modelPath, path.join(otherFolder, "ggml-other.bin"));
    assert.ok(record.segments.length > 0);
    await screenshot("models-transcribed.png");
  });

  test("the catalog page installs with progress in its row and the download notice, then Use selects it", async () => {
    await s().execute(() => window.dispatchEvent(new CustomEvent("nembrosa:open-settings", { detail: { scrollTo: "models" } })));
    await showing(() => document.querySelector('[data-settings-section="models"]') !== null, "the models section");
    await press("Get models");
    await showing(() => document.querySelector('[data-settings-page="model-catalog"]') !== null, "the catalog page");
    const page = await dialogText();
    assert.deepEqual(await s().execute(() => [...document.querySelector("[data-model-catalog] select").options].map((o) => o.textContent)), ["Any language"]);
    for (const t of ["Get models", "Test Served", "Recommended", "Test Mismatch", "This .gguf model does not run in this build.", "Have your own model file or link?"]) {
      assert.ok(page.includes(t), `missing ${t} in ${page}`);
    }
    assert.equal(await s().execute(() => document.querySelectorAll('[data-catalog-model="test-gguf"] button').length), 0);
    await screenshot("models-catalog.png");

    await press("Install", '[data-catalog-model="test-served"]');
    await showing(
      () => {
        const bar = document.querySelector('[data-catalog-model="test-served"] [role="progressbar"]');
        const notice = document.querySelector('[data-notice="download"]');
        return Number(bar?.getAttribute("aria-valuenow")) > 0 && /Downloading\.\.\. \d+%/.test(notice?.innerText ?? "");
      },
      "progress in the row and in the download notice",
      20_000,
    );
    assert.equal(await s().execute(() => document.querySelector('[data-catalog-model="test-mismatch"] button').disabled), true);
    await screenshot("models-catalog-installing.png");
    const installed = path.join(otherFolder, "test-served.bin");
    await showing(() => document.querySelector('[data-catalog-model="test-served"]').innerText.includes("In use"), "the installed model in use", 30_000);
    assert.deepEqual(fs.readFileSync(installed), served);
    assert.equal(await setting("model.path"), installed);
    await showing(() => document.body.innerText.includes("Test Served installed"), "the installed notice");

    // Another model in the section, then Use on the catalog row.
    await press("Back");
    await showing(() => document.querySelector("[data-models-section] select") !== null, "the section");
    await s().execute((p) => {
      const el = document.querySelector("[data-models-section] select");
      el.value = p;
      el.dispatchEvent(new Event("change", { bubbles: true }));
    }, path.join(otherFolder, "ggml-other.bin"));
    await until(async () => (await setting("model.path")) === path.join(otherFolder, "ggml-other.bin"), "the other model chosen");
    assert.deepEqual((await selectLabels()).sort(), ["Other", "Test Served"]);
    await press("Get models");
    await showing(() => document.querySelector('[data-catalog-model="test-served"]')?.innerText.includes("Installed"), "the row installed, not in use");
    await press("Use", '[data-catalog-model="test-served"]');
    await until(async () => (await setting("model.path")) === installed, "Use to select it");
    await showing(() => document.querySelector('[data-catalog-model="test-served"]').innerText.includes("In use"), "the row in use");
  });

  test("a checksum mismatch shows the verification text and Try Again", async () => {
    await press("Install", '[data-catalog-model="test-mismatch"]');
    await showing(
      () => document.querySelector('[data-catalog-model="test-mismatch"]')?.innerText.includes("The download did not match the published file, so it was deleted. Try again."),
      "the verification text",
      30_000,
    );
    const row = await s().execute(() => document.querySelector('[data-catalog-model="test-mismatch"]').innerText);
    assert.match(row, /Try Again/);
    assert.ok(!fs.readdirSync(otherFolder).some((n) => n.startsWith("test-mismatch")), fs.readdirSync(otherFolder).join());
    await screenshot("models-catalog-mismatch.png");
    await press("Back");
  });

  test("a damaged file shows its row, and Re-download replaces it", async () => {
    const broken = path.join(otherFolder, "ggml-broken.bin");
    fs.writeFileSync(broken, Buffer.alloc(4096, 7));
    await refocus();
    await showing(() => document.querySelector('[data-corrupt-model="ggml-broken.bin"]') !== null, "the damaged file's row");
    assert.ok((await dialogText()).includes("ggml-broken.bin failed its integrity check. Re-download to replace it."));
    await s().execute(() => document.querySelector('[data-corrupt-model="ggml-broken.bin"]').scrollIntoView());
    await screenshot("models-damaged-file.png");
    await press("Re-download", '[data-corrupt-model="ggml-broken.bin"]');
    await showing(() => document.querySelector("[data-corrupt-model]") === null, "the row gone after the download", 30_000);
    assert.deepEqual(fs.readFileSync(broken), served);
    assert.equal(await setting("model.path"), broken);
  });
});
