// Download links in the real program: a cold start with a link argument, and
// later links opened through the desktop (`gio open`) with the scheme handler
// the program registered in the test's own data folder. Sources are loopback
// HTTPS servers named by the test catalog.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { APP_ID, artifactsDir, builtPrograms, missingTools, serverStandIn, startHarness, until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { realServer } = builtPrograms();
const modelGen = process.env.NEMBROSA_E2E_MODELGEN;
for (const [what, p] of [["the recognition server", realServer], ["the model generator", modelGen]]) {
  if (!p || !fs.existsSync(p)) throw new Error(`${what} is not built: ${p}`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-deep-links-"));
const certs = path.join(work, "certs");
const made = spawnSync("bash", [path.join(here, "..", "downloads", "make_test_certs.sh"), certs], { encoding: "utf8" });
assert.equal(made.status, 0, `certificates: ${made.stderr}`);
process.env.NEMBROSA_TEST_CA_BUNDLE = path.join(certs, "ca.pem");
const server = serverStandIn(work, { real: realServer, fake: realServer });
process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const generated = path.join(work, "generated.bin");
const g = spawnSync(modelGen, ["whisper", generated, "--seed", "3"], { encoding: "utf8" });
assert.equal(g.status, 0, `model generator: ${g.stderr}`);
const model = fs.readFileSync(generated);
const sha256 = (b) => spawnSync("sha256sum", { input: b }).stdout.toString().slice(0, 64);

// Every host serves the model under any name ending in ".bin" or ".gguf".
const requests = [];
function route(req, res) {
  if (!/\.(bin|gguf)$/.test(req.url)) {
    res.writeHead(404);
    return res.end();
  }
  requests.push(`${req.socket.localPort}${req.url}`);
  res.writeHead(200, { "Content-Length": model.length });
  res.end(model);
}
const tls = { key: fs.readFileSync(path.join(certs, "server.key")), cert: fs.readFileSync(path.join(certs, "server.pem")) };
// The catalog's host, its mirror, and a third host the catalog does not name.
const hosts = [https.createServer(tls, route), https.createServer(tls, route), https.createServer(tls, route)];
const ports = await Promise.all(hosts.map((s) => new Promise((r) => s.listen(0, "127.0.0.1", () => r(s.address().port)))));
const [primary, mirror, third] = ports.map((p) => `https://127.0.0.1:${p}`);
// The installs' online check reaches the catalog's host instead of the internet.
process.env.NEMBROSA_TEST_ONLINE_PROBES = `127.0.0.1:${ports[0]}`;

const catalogFile = path.join(work, "catalog.json");
const entry = (id, name, url, mirrors = []) => ({
  id, name, languages: ["*"], tags: [], publisher: { name: "Tests" }, url, mirrors,
  size: model.length, sha256: sha256(model), description: { "en-US": "A generated model." },
});
fs.writeFileSync(
  catalogFile,
  JSON.stringify({
    models: [
      entry("test-default", "Test Default", `${primary}/models/ggml-test.bin`, [`${mirror}/models/ggml-test.bin`]),
      entry("test-gguf", "Test Gguf", `${primary}/models/test-q8_0.gguf`),
    ],
    helperModels: [],
    defaults: { "*": "test-default" },
  }),
);
process.env.NEMBROSA_TEST_MODEL_CATALOG = catalogFile;

const link = (target) => `nembrosa://download?url=${target}`;

describe("download links", () => {
  let h;
  let s;
  let models;
  before(async () => {
    const missing = missingTools(["Xvfb", "WebKitWebDriver", "setpriv", "gio", "xdotool", "xprop", "openbox", "import"]);
    if (missing.length) throw new Error(`missing tools: ${missing.join(", ")} (run scripts/setup.sh)`);
    h = await startHarness("deep-links");
    // Focus for the dialogs needs a window manager; it dies with the harness.
    h.children.push(spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" }));
    await until(() => {
      try {
        return h.x11("xprop", ["-root", "_NET_SUPPORTED"]).includes("_NET_ACTIVE_WINDOW");
      } catch {
        return false;
      }
    }, "the window manager");
  });
  after(async () => {
    if (h) await h.teardown();
    for (const x of hosts) {
      x.closeAllConnections?.();
      x.close();
    }
    fs.rmSync(work, { recursive: true, force: true });
  });

  const messages = () => h.logLines().map((l) => l?.fields?.message ?? "");
  const text = () => s.execute(() => document.body.innerText);
  const dialogLines = () => messages().filter((m) => /^(ask|message) dialog "Download model"/.test(m));
  const visible = (name) => {
    try {
      return h.x11("xdotool", ["search", "--onlyvisible", "--name", name]).trim().split("\n").filter(Boolean);
    } catch {
      return [];
    }
  };

  // Waits for the next "Download model" dialog, checks what it is, and answers it with `key`.
  async function answerDialog(seen, want, key, shot) {
    const lines = await until(() => (dialogLines().length > seen ? dialogLines() : null), `the ${want} dialog`, { timeoutMs: 20_000 });
    assert.equal(lines[seen], want);
    const id = await until(() => visible("Download model")[0], "the dialog's window");
    if (shot) {
      // Two frames for the window behind, just brought forward, to be painted before the shot.
      await s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      h.x11("import", ["-window", "root", path.join(artifactsDir(), shot)]);
    }
    h.x11("xdotool", ["windowactivate", "--sync", id]);
    // Real key events (XTEST) to the focused dialog; sent events are ignored by GTK.
    h.x11("xdotool", ["key", key]);
    await until(() => visible("Download model").length === 0, "the dialog to close");
    return seen + 1;
  }

  test("a cold start with a catalog link asks about the model and installs it with its checksum", async () => {
    s = await h.newSession({ args: ["--automation", link(`${primary}/models/ggml-test.bin?from=page`)] });
    await s.waitForPage();
    models = (await s.invoke("get_models_folder", {})).value;
    await answerDialog(0, 'ask dialog "Download model" (info)', "Return", "deep-links-catalog-question.png");
    await until(() => fs.existsSync(path.join(models, "test-default.bin")), "the installed model", { timeoutMs: 20_000 });
    assert.deepEqual(fs.readFileSync(path.join(models, "test-default.bin")), model);
    await s.waitFor(() => document.body.innerText.includes("Test Default installed"), { what: "the installed notice" });
    // The first model is taken into use: the home stops saying that none is installed.
    await s.waitFor(() => !document.body.innerText.includes("No models installed"), { what: "the no-model notice to go" });
    const current = await s.evaluate(async () => (await window.__NEMBROSA__.store.load("app_config.json")).get("model.path"));
    assert.equal(current, path.join(models, "test-default.bin"));
  });

  test("the start registered the program as this user's handler of its links", () => {
    const file = path.join(h.dirs.data, "applications", `${APP_ID}.desktop`);
    const entryText = fs.readFileSync(file, "utf8");
    assert.match(entryText, /^MimeType=x-scheme-handler\/nembrosa;$/m);
    assert.match(entryText, /^Exec=.*nembrosa-daverizezi-testbuild %u$/m);
    const list = fs.readFileSync(path.join(h.dirs.config, "mimeapps.list"), "utf8");
    assert.match(list, new RegExp(`^x-scheme-handler/nembrosa=${APP_ID.replace(/\./g, "\\.")}\\.desktop;?$`, "m"));
  });

  test("links opened through the desktop reach the running window and open the dialog of their verdict", async () => {
    const gioOpen = (url) => {
      const r = spawnSync("gio", ["open", url], { env: h.env(), encoding: "utf8", timeout: 20_000 });
      assert.equal(r.status, 0, `gio open ${url}: ${r.stderr}`);
    };
    const cases = [
      // The mirror's address names the catalog model; no starts nothing.
      { url: link(`${mirror}/models/ggml-test.bin`), want: 'ask dialog "Download model" (info)', key: "Escape", fetched: null },
      // An allowed host's file that the catalog lacks: the warning, then a download under its own name.
      { url: link(`${primary}/shared/ggml-extra.bin`), want: 'ask dialog "Download model" (warning)', key: "Return", fetched: "ggml-extra.bin",
        shot: "deep-links-unverified-question.png" },
      // Refused: a third host, plain http, an encoded target with a broken escape.
      { url: link(`${third}/models/ggml-test.bin`), want: 'message dialog "Download model" (error)', key: "Return", fetched: null,
        shot: "deep-links-blocked.png" },
      { url: link(`http://127.0.0.1:${ports[0]}/models/ggml-test.bin`), want: 'message dialog "Download model" (error)', key: "Return", fetched: null },
      { url: link(`https%3A%2F%2F127.0.0.1%3A${ports[0]}%2F%.bin`), want: 'message dialog "Download model" (error)', key: "Return", fetched: null },
      // A catalog .gguf model does not run in this build: a message, no download.
      { url: link(`${primary}/models/test-q8_0.gguf`), want: 'message dialog "Download model" (info)', key: "Return", fetched: null },
    ];
    let seen = dialogLines().length;
    for (const c of cases) {
      const before = requests.length;
      const listed = fs.readdirSync(models).sort();
      gioOpen(c.url);
      seen = await answerDialog(seen, c.want, c.key, c.shot);
      if (c.fetched) {
        await until(() => fs.existsSync(path.join(models, c.fetched)), `${c.fetched} downloaded`, { timeoutMs: 20_000 });
        await s.waitFor(() => document.body.innerText.includes("Extra installed"), { what: "the installed notice" });
      } else {
        // The page answers first, so anything the answer started would have been asked for by now.
        assert.equal((await s.invoke("get_models_folder", {})).ok, true);
        assert.deepEqual(requests.slice(before), [], `${c.url} fetched something`);
        assert.deepEqual(fs.readdirSync(models).sort(), listed, `${c.url} changed the models folder`);
      }
    }
    assert.ok(!(await text()).includes("Link blocked"), "the dialogs are native, not in the page");
  });
});
