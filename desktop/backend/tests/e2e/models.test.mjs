// The model notices in the real program: with a generated catalog whose
// sources are loopback HTTPS servers, the no-model notice fetches the default
// model while the download notice follows the backend's progress.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { appPath, appUnderTest, builtPrograms, serverStandIn, until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { buildRoot, realServer } = builtPrograms();
const modelGen = process.env.NEMBROSA_E2E_MODELGEN;
for (const [what, p] of [["the recognition server", realServer], ["the model generator", modelGen]]) {
  if (!p || !fs.existsSync(p)) throw new Error(`${what} is not built: ${p}`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-models-"));
const certs = path.join(work, "certs");
const made = spawnSync("bash", [path.join(here, "..", "downloads", "make_test_certs.sh"), certs], { encoding: "utf8" });
assert.equal(made.status, 0, `certificates: ${made.stderr}`);
process.env.NEMBROSA_TEST_CA_BUNDLE = path.join(certs, "ca.pem");
const server = serverStandIn(work, { real: realServer, fake: realServer });
process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const models = path.join(work, "models");
fs.mkdirSync(models);
const generated = path.join(work, "generated.bin");
const g = spawnSync(modelGen, ["whisper", generated, "--seed", "1"], { encoding: "utf8" });
assert.equal(g.status, 0, `model generator: ${g.stderr}`);
const model = fs.readFileSync(generated);
const sha256 = (b) => spawnSync("sha256sum", { input: b }).stdout.toString().slice(0, 64);

// How the model is served: "good" (in slow pieces), "corrupt" (same size,
// other bytes) or "hold" (a first piece, then nothing until the client leaves).
let mode = "good";
const requests = [];
function route(req, res) {
  requests.push(req.url);
  if (!req.url.endsWith("/ggml-test.bin")) {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { "Content-Length": model.length });
  const body = mode === "corrupt" ? Buffer.concat([model.subarray(0, 64), Buffer.alloc(model.length - 64, 1)]) : model;
  const pieces = 25;
  const step = Math.ceil(body.length / pieces);
  let i = 0;
  const timer = setInterval(() => {
    if (res.destroyed) return clearInterval(timer);
    if (mode === "hold" && i === 1) return;
    res.write(body.subarray(i * step, (i + 1) * step));
    if (++i === pieces) {
      clearInterval(timer);
      res.end();
    }
  }, 200);
  res.on("close", () => clearInterval(timer));
}
const tls = { key: fs.readFileSync(path.join(certs, "server.key")), cert: fs.readFileSync(path.join(certs, "server.pem")) };
const hosts = [https.createServer(tls, route), https.createServer(tls, route)];
const ports = await Promise.all(hosts.map((s) => new Promise((r) => s.listen(0, "127.0.0.1", () => r(s.address().port)))));
const [primary, mirror] = ports.map((p) => `https://127.0.0.1:${p}`);

// The generated catalog: one default model on the first host, its mirror on the second.
const catalogFile = path.join(work, "catalog.json");
fs.writeFileSync(
  catalogFile,
  JSON.stringify({
    models: [
      {
        id: "test-default",
        name: "Test Default",
        languages: ["*"],
        tags: ["recommended"],
        publisher: { name: "Tests" },
        url: `${primary}/models/ggml-test.bin`,
        mirrors: [`${mirror}/models/ggml-test.bin`],
        size: model.length,
        sha256: sha256(model),
        description: { "en-US": "A generated model." },
      },
    ],
    helperModels: [],
    defaults: { "*": "test-default" },
  }),
);
// The harness hands this on to the program.
process.env.NEMBROSA_TEST_MODEL_CATALOG = catalogFile;

const app = appUnderTest("models", { before, after });
after(() => {
  for (const s of hosts) {
    s.closeAllConnections?.();
    s.close();
  }
  fs.rmSync(work, { recursive: true, force: true });
});

const text = () => app.s.execute(() => document.body.innerText);
const setting = (key) =>
  app.s.evaluate(async (k) => (await window.__NEMBROSA__.store.load("app_config.json")).get(k), key);
const put = (key, value) =>
  app.s.evaluate(
    async (k, v) => {
      const s = await window.__NEMBROSA__.store.load("app_config.json");
      await s.set(k, v);
      await s.save();
    },
    key,
    value,
  );
// Waits for a page condition; a time-out says what the page showed.
async function showing(fn, what, timeoutMs = 10_000) {
  try {
    return await app.s.waitFor(fn, { what, timeoutMs });
  } catch (e) {
    throw new Error(`${e.message}\n--- the page showed ---\n${await text()}\n--- served ---\n${requests.join("\n")}`);
  }
}
const click = async (css) => app.s.click(await app.s.find(css));
const listing = () => fs.readdirSync(models).sort();

describe("the model notices", () => {
  before(async () => {
    await put("models_folder", models);
  });

  test("the no-model notice downloads the default model while the download notice shows progress", async () => {
    await showing(() => document.body.innerText.includes("No models installed"), "the no-model notice");
    assert.match(await text(), /Download the default model to start transcribing\./);
    // One frame for the notice to be painted before the shot.
    await app.s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await app.s.screenshot("models-no-model-notice.png");
    await click('[data-notice="no-model"] button');
    await showing(() => /Downloading\.\.\. \d+%/.test(document.body.innerText), "the download notice's progress");
    assert.match(await text(), /Downloading Model\.\.\.\nTest\n+Downloading\.\.\. \d+%\n/);
    await app.s.screenshot("models-download-notice.png");
    const file = path.join(models, "ggml-test.bin");
    await until(async () => (await setting("model.path")) === file, "model.path to be the new file", { timeoutMs: 20_000 });
    assert.deepEqual(fs.readFileSync(file), model);
    assert.deepEqual(listing(), ["ggml-test.bin"]);
    assert.deepEqual(requests.splice(0), ["/models/ggml-test.bin"]);
    const meta = await app.s.invoke("get_model_metadata", { modelPath: file });
    assert.ok(meta.ok, JSON.stringify(meta.error));
    assert.equal(meta.value.capabilities.engine, "whisper.cpp");
    await showing(() => !document.body.innerText.includes("Downloading Model..."), "the download notice to close");
    assert.doesNotMatch(await text(), /No models installed/);
  });

  test("a checksum mismatch on every source shows the backend's text", async () => {
    fs.rmSync(path.join(models, "ggml-test.bin"));
    mode = "corrupt";
    await put("model.path", null);
    await showing(() => document.body.innerText.includes("No models installed"), "the no-model notice again");
    await click('[data-notice="no-model"] button');
    await showing(() => document.body.innerText.includes("The model could not be downloaded"), "the error notice", 20_000);
    const alert = await app.s.execute(() => Array.from(document.querySelectorAll('[role="alert"]'), (e) => e.innerText).join("\n"));
    assert.match(alert, /Corrupt download: expected sha256/);
    assert.deepEqual(requests.splice(0), ["/models/ggml-test.bin", "/models/ggml-test.bin"]);
    assert.deepEqual(listing(), []);
    assert.equal(await setting("model.path"), null);
  });

  test("the notice's Cancel stops the download and leaves no partial file", async () => {
    mode = "hold";
    await showing(() => !document.body.innerText.includes("could not be downloaded"), "the last error notice to time out");
    await showing(() => document.body.innerText.includes("No models installed"), "the no-model notice");
    await click('[data-notice="no-model"] button');
    await showing(() => document.body.innerText.includes("Downloading Model..."), "the download notice");
    await until(() => listing().some((n) => n.endsWith(".part")), "the partial file");
    await click('[data-notice="download"] button[aria-label="Cancel"]');
    await showing(() => !document.body.innerText.includes("Downloading Model..."), "the notice to close");
    await until(() => listing().length === 0, "the partial file to go");
    await showing(() => document.body.innerText.includes("No models installed"), "the offer after the cancel");
    // Cancelled ends the run: the mirror was not asked.
    assert.deepEqual(requests.splice(0), ["/models/ggml-test.bin"]);
    assert.doesNotMatch(await text(), /could not be downloaded/);
  });

  test("a partial file left behind is removed by the next main-view pass", async () => {
    fs.writeFileSync(path.join(models, "left.bin.part"), "half");
    await app.s.execute(() => location.reload());
    await app.s.waitForPage();
    await until(() => !fs.existsSync(path.join(models, "left.bin.part")), "the pass to remove the partial file");
  });
});
