// Model downloads in the real program against loopback HTTPS servers (Node's
// https module) whose certificates come from an authority made for this run.
// The test build trusts that authority through NEMBROSA_TEST_CA_BUNDLE; the
// shipped program, at the end, must not.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { appPath, appUnderTest, builtPrograms, runProcesses, serverStandIn, until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { buildRoot, realServer } = builtPrograms();
const modelGen = process.env.NEMBROSA_E2E_MODELGEN;
const shipped = process.env.NEMBROSA_E2E_SHIPPED_APP;
for (const [what, p] of [["the recognition server", realServer], ["the model generator", modelGen], ["the shipped program", shipped]]) {
  if (!p || !fs.existsSync(p)) throw new Error(`${what} is not built: ${p}`);
}
for (const tool of ["openssl", "espeak-ng", "dbus-monitor"]) {
  if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) throw new Error(`${tool} is missing (run scripts/setup.sh)`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-dl-"));
const certs = path.join(work, "certs");
const made = spawnSync("bash", [path.join(here, "..", "downloads", "make_test_certs.sh"), certs], { encoding: "utf8" });
assert.equal(made.status, 0, `certificates: ${made.stderr}`);
// The test build trusts this authority; OpenSSL's own variable must not make anything trust it.
process.env.NEMBROSA_TEST_CA_BUNDLE = path.join(certs, "ca.pem");
process.env.SSL_CERT_FILE = path.join(certs, "ca.pem");
// One case goes on after "main" is closed, which otherwise ends the program.
process.env.NEMBROSA_TEST_MAIN_CLOSE_KEEPS_RUNNING = "1";
const server = serverStandIn(work, { real: realServer, fake: realServer });
process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const models = path.join(work, "models");
fs.mkdirSync(path.join(models, "sub"), { recursive: true });
const canonModels = fs.realpathSync(models);

const app = appUnderTest("downloads", { before, after });
after(() => fs.rmSync(work, { recursive: true, force: true }));

// Bytes that pass the model test: the GGML magic, then filler.
function modelBytes(size, fill = 7) {
  const b = Buffer.alloc(size, fill);
  b.write("lmgg", 0, "latin1");
  return b;
}
const sha256 = (b) => spawnSync("sha256sum", { input: b }).stdout.toString().slice(0, 64);

// Loopback HTTPS servers: the trusted one, one whose certificate names
// another host, one from an authority nobody trusts; and plain HTTP.
const requests = [];
const held = [];
let files = {};
function route(req, res) {
  requests.push(req.url);
  const hop = /^\/hop\/(\d+)$/.exec(req.url);
  if (hop) {
    const n = Number(hop[1]);
    if (n === 0) return res.end("landed");
    res.writeHead(302, { Location: `/hop/${n - 1}` });
    return res.end();
  }
  if (req.url === "/to-http") {
    res.writeHead(301, { Location: `http://127.0.0.1:${plainPort}/model.bin` });
    return res.end();
  }
  if (req.url.startsWith("/slow/")) {
    // The start of a model, then silence until the run ends.
    res.writeHead(200, { "Content-Length": 4_000_000 });
    res.write(modelBytes(300_000));
    held.push(res);
    return;
  }
  const nolength = /^\/nolength(\/.*)$/.exec(req.url);
  const body = files[nolength ? nolength[1] : req.url];
  if (!body) {
    res.writeHead(404);
    return res.end("not here");
  }
  if (nolength) {
    res.writeHead(200);  // chunked: no length
    res.write(body.subarray(0, 1000));
    return res.end(body.subarray(1000));
  }
  res.writeHead(200, { "Content-Length": body.length });
  res.end(body);
}
async function listen(server) {
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server.address().port;
}
const tls = (name) => ({ key: fs.readFileSync(path.join(certs, `${name}.key`)), cert: fs.readFileSync(path.join(certs, `${name}.pem`)) });
const servers = [https.createServer(tls("server"), route), https.createServer(tls("other"), route), https.createServer(tls("rogue"), route)];
let plainRequests = 0;
const plain = http.createServer((req, res) => {
  plainRequests++;
  res.end("plain");
});
let base, otherBase, rogueBase, plainPort;
before(async () => {
  const [a, b, c] = await Promise.all(servers.map(listen));
  [base, otherBase, rogueBase] = [a, b, c].map((p) => `https://127.0.0.1:${p}`);
  plainPort = await listen(plain);
});
after(() => {
  for (const res of held) res.destroy();
  for (const s of [...servers, plain]) s.close();
});

const call = (cmd, args = {}) => app.s.invoke(cmd, args);
const download = (url, file, integrity = null) => call("download_model", { url, path: file, integrity });
// The first line of a rejection (the message; causes and location follow).
const message = (r) => (r.ok ? `resolved ${JSON.stringify(r.value)}` : String(r.error));

// Every event of `names`, in order, into one list in the current page.
function collect(names) {
  return app.s.evaluate(async (list) => {
    for (const off of window.__dlUnlisten ?? []) off();
    window.__dlUnlisten = [];
    window.__dlEvents = [];
    for (const name of list) {
      window.__dlUnlisten.push(await window.__NEMBROSA__.event.listen(name, (e) => window.__dlEvents.push([e.event, e.payload])));
    }
    return true;
  }, names);
}
// What arrived so far, after a moment for late deliveries.
async function collected() {
  await new Promise((r) => setTimeout(r, 300));
  return app.s.execute(() => window.__dlEvents.splice(0));
}
const EVENTS = ["download_started", "download_progress", "download_finished", "daverizezi_progress"];

function logLines(level, prefix) {
  return app.h
    .logLines()
    .filter((l) => l.level === level && String(l.fields?.message ?? "").startsWith(prefix))
    .map((l) => l.fields.message);
}
const listing = () => fs.readdirSync(models).sort();

describe("model downloads", () => {
  before(async () => {
    // The main view's models-folder pass runs once the view is drawn; the folder
    // reads counted below begin after it, with the folder set.
    await app.s.waitFor(() => document.querySelector('[data-notice="no-model"]') !== null, { what: "the main view" });
    await new Promise((r) => setTimeout(r, 1000));
    await app.s.evaluate(async (folder) => {
      const store = await window.__NEMBROSA__.store.load("app_config.json");
      await store.set("models_folder", folder);
      await store.save();
    }, models);
  });

  test("refusals come in order, before anything is fetched or written", async () => {
    fs.symlinkSync(path.join(work, "elsewhere.bin"), path.join(models, "link.bin"));
    fs.symlinkSync(path.join(work, "elsewhere.bin"), path.join(models, "p.bin.part"));
    const before = listing();
    const asked = requests.length;
    const readsOfTheFolder = () => app.h.logLines().filter((l) => String(l.fields?.message).startsWith("models folder: ")).length;
    const reads = readsOfTheFolder();
    const http = await download(`http://127.0.0.1:${plainPort}/model.bin`, "not even a path");
    assert.ok(message(http).startsWith("Model downloads must use https, got http"), message(http));
    assert.equal(readsOfTheFolder(), reads, "the models folder is not read for an http link");

    const url = `${base}/model.bin`;
    const cases = [
      [`${models}/m.txt`, `${models}/m.txt is not a .bin or .gguf model file`],
      ["model.bin", "model.bin is not an absolute path"],
      [`${models}/sub/../m.bin`, `${models}/sub/../m.bin must not contain '..'`],
      [`${models}/sub/m.bin`, `${models}/sub/m.bin is outside the models folder ${canonModels}`],
      [`${work}/m.bin`, `${work}/m.bin is outside the models folder ${canonModels}`],
      [`${models}/link.bin`, `${models}/link.bin is a symlink`],
      [`${models}/p.bin`, `${models}/p.bin is a symlink`],
    ];
    for (const [file, text] of cases) {
      const r = await download(url, file);
      assert.ok(message(r).startsWith(text), `${file}: ${message(r)}`);
    }
    assert.ok(readsOfTheFolder() > reads);
    assert.equal(requests.length, asked, "no request was sent");
    assert.deepEqual(listing(), before);
    assert.deepEqual(fs.readdirSync(path.join(models, "sub")), []);
    const bad = await download(url, `${models}/m.bin`, { size: "12" });
    assert.match(message(bad), /^invalid args `integrity` for command `download_model`: .*expected u64/);
    const wrongKind = await download(url, `${models}/m.bin`, "big");
    assert.match(message(wrongKind), /expected struct DownloadIntegrity/);
    fs.unlinkSync(path.join(models, "link.bin"));
    fs.unlinkSync(path.join(models, "p.bin.part"));

    // A folder linked to the models folder is the models folder; the reply repeats the path.
    fs.symlinkSync(models, path.join(work, "linked"));
    files["/model.bin"] = modelBytes(300_000);
    const linked = await download(url, `${work}/linked/viaLink.bin`);
    assert.deepEqual(linked, { ok: true, value: { status: "completed", path: `${work}/linked/viaLink.bin` }, ms: linked.ms });
    assert.ok(fs.statSync(path.join(models, "viaLink.bin")).isFile());
  });

  test("TLS: an untrusted authority or another host's certificate fails and leaves nothing", async () => {
    files["/model.bin"] = modelBytes(300_000);
    for (const [url, text] of [
      [`${rogueBase}/model.bin`, "SSL certificate problem"],
      [`${otherBase}/model.bin`, "no alternative certificate subject name matches"],
    ]) {
      const r = await download(url, `${models}/tls.bin`);
      assert.equal(r.ok, false);
      assert.ok(message(r).includes(text), message(r));
      assert.ok(message(r).startsWith(`error sending request for url (${url})`), message(r));
      assert.ok(!listing().some((f) => f.startsWith("tls.bin")), listing().join());
    }
  });

  test("events, progress and the taskbar of a download", async () => {
    const body = modelBytes(9 * 1024 * 1024 + 5);
    files["/big.bin"] = body;
    const monitor = spawn("dbus-monitor", ["--session", "interface='com.canonical.Unity.LauncherEntry'"], {
      stdio: ["ignore", "pipe", "ignore"],
    });
    let out = "";
    monitor.stdout.on("data", (d) => (out += d));
    const shown = () =>
      [...out.matchAll(/"progress"\s+variant\s+double ([\d.e+-]+)\s+\)\s+dict entry\(\s+string "progress-visible"\s+variant\s+boolean (\w+)/g)]
        .map((m) => [Number(m[1]), m[2]]);
    let events;
    try {
      await until(() => /member=NameLost/.test(out), "dbus-monitor to become a monitor", { timeoutMs: 5000 });
      await collect(EVENTS);
      const r = await download(`${base}/big.bin`, `${models}/big.bin`, { size: body.length, sha256: sha256(body).toUpperCase() });
      assert.deepEqual(r.value, { status: "completed", path: `${models}/big.bin` }, message(r));
      await until(() => shown().some(([, v]) => v === "false"), "the signal that hides the bar", { timeoutMs: 5000 });
      events = await collected();
    } finally {
      monitor.kill();
    }
    assert.ok(fs.readFileSync(path.join(models, "big.bin")).equals(body));
    assert.deepEqual(events[0], ["download_started", { filename: "big.bin", total: 0 }]);
    assert.deepEqual(events.at(-1), ["download_finished", { filename: "big.bin", outcome: "completed" }]);
    const progress = events.filter(([n]) => n === "download_progress").map(([, p]) => p);
    assert.ok(progress.length >= 3 && progress.length <= 4, JSON.stringify(progress));
    let last = 0;
    for (const [got, total] of progress) {
      assert.equal(total, body.length);
      assert.ok(got > last + 2 * 1024 * 1024, `at most one report per 2 MiB: ${JSON.stringify(progress)}`);
      last = got;
    }
    const percents = events.filter(([n]) => n === "daverizezi_progress").map(([, p]) => p);
    assert.deepEqual(percents, progress.map(([got, total]) => (got / total) * 100));
    const bar = shown();
    assert.deepEqual(bar.at(-1), [0, "false"], out);
    assert.deepEqual(bar.slice(0, -1).map(([v, visible]) => [v, visible]), percents.map((p) => [Math.trunc(p) / 100, "true"]));
  });

  test("a failed check gives its text and keeps the previous model", async () => {
    const body = modelBytes(400_000);
    files["/m2.bin"] = body;
    files["/page.bin"] = Buffer.from("<!DOCTYPE html>" + " ".repeat(300_000));
    const target = path.join(models, "keep.bin");
    const part = path.join(canonModels, "keep.bin.part");
    const cases = [
      ["/m2.bin", { size: 400_001, sha256: null }, "Incomplete download: expected 400001 bytes, the file holds 400000"],
      ["/m2.bin", { size: null, sha256: "0".repeat(64) }, `Corrupt download: expected sha256 ${"0".repeat(64)}, got ${sha256(body)}`],
      ["/page.bin", null, `The model file ${part} does not start with the GGML or GGUF magic ([3c, 21, 44, 4f]), so it is corrupt or not a model`],
      ["/absent.bin", null, `HTTP status 404 for url (${base}/absent.bin)`],
    ];
    for (const [p, integrity, text] of cases) {
      fs.writeFileSync(target, "the previous model");
      await collect(EVENTS);
      const r = await download(`${base}${p}`, target, integrity);
      assert.ok(message(r).startsWith(text), message(r));
      assert.equal(fs.readFileSync(target, "utf8"), "the previous model");
      assert.ok(!fs.existsSync(part) && !fs.existsSync(`${target}.backup`));
      assert.deepEqual((await collected()).at(-1), ["download_finished", { filename: "keep.bin", outcome: "failed" }]);
    }
  });

  test("without a length: the warning, no progress, and verification decides", async () => {
    const body = modelBytes(3 * 1024 * 1024);
    files["/nolen.bin"] = body;
    await collect(EVENTS);
    const warned = logLines("WARN", "no Content-Length for ").length;
    const r = await download(`${base}/nolength/nolen.bin`, `${models}/nolen.bin`, { size: body.length, sha256: null });
    assert.equal(r.ok, true, message(r));
    assert.deepEqual(logLines("WARN", "no Content-Length for ").slice(warned), [
      `no Content-Length for ${base}/nolength/nolen.bin, falling back to content verification`,
    ]);
    assert.deepEqual((await collected()).map(([n]) => n), ["download_started", "download_finished"]);
    const bad = await download(`${base}/nolength/nolen.bin`, `${models}/nolen2.bin`, { size: null, sha256: "ab".repeat(32) });
    assert.ok(message(bad).startsWith(`Corrupt download: expected sha256 ${"ab".repeat(32)}, got ${sha256(body)}`), message(bad));
  });

  test("a leftover partial file: published unasked when it verifies, else fetched again", async () => {
    files["/left.bin"] = modelBytes(300_000, 1);
    const leftover = modelBytes(280_000, 2);
    const part = path.join(models, "left.bin.part");
    const target = path.join(models, "left.bin");

    fs.writeFileSync(part, leftover);
    await collect(EVENTS);
    const asked = requests.length;
    const r = await download(`${base}/left.bin`, target, { size: 280_000, sha256: sha256(leftover) });
    assert.deepEqual(r.value, { status: "completed", path: target }, message(r));
    assert.equal(requests.length, asked, "no request");
    assert.deepEqual((await collected()).map(([n]) => n), ["download_started"]);
    assert.ok(fs.readFileSync(target).equals(leftover));

    fs.writeFileSync(part, leftover);
    const again = await download(`${base}/left.bin`, target, { size: 300_000, sha256: null });
    assert.equal(again.ok, true, message(again));
    assert.equal(requests.length, asked + 1);
    assert.ok(fs.readFileSync(target).equals(files["/left.bin"]));
    assert.ok(!fs.existsSync(part));
    assert.equal(logLines("WARN", `discarding the leftover download of ${path.join(canonModels, "left.bin")}: `).length, 1);
  });

  test("nine https redirects are followed, not ten, and none to http", async () => {
    files["/hop/0"] = undefined;
    const cases = [
      ["/hop/9", null],
      ["/hop/10", "too many redirects"],
      ["/to-http", "refusing to follow a redirect to a non-https URL"],
    ];
    for (const [p, text] of cases) {
      const target = path.join(models, "hop.bin");
      const r = await download(`${base}${p}`, target, { size: 6, sha256: null });
      if (text === null) {
        // The chain lands on a six-byte answer, which is no model: the fetch itself went through.
        assert.ok(message(r).startsWith(`The model file ${path.join(canonModels, "hop.bin.part")} is only 6 bytes`), message(r));
      } else {
        assert.ok(message(r).startsWith(`error following redirect for url (${base}${p})`), message(r));
        assert.ok(message(r).includes(text), message(r));
      }
    }
    assert.equal(plainRequests, 0, "nothing went to the plain-http server");
  });

  test("one abort_download cancels two downloads waiting on a silent server", async () => {
    await collect(["download_finished"]);
    await app.s.execute((a, b) => {
      window.__dl = {};
      for (const [k, url, p] of [["a", a[0], a[1]], ["b", b[0], b[1]]]) {
        window.__NEMBROSA__.invoke("download_model", { url, path: p, integrity: null }).then(
          (value) => (window.__dl[k] = { ok: true, value }),
          (error) => (window.__dl[k] = { ok: false, error: String(error) }),
        );
      }
      return true;
    }, [`${base}/slow/a`, `${models}/slowA.bin`], [`${base}/slow/b`, `${models}/slowB.bin`]);
    const size = (f) => (fs.existsSync(path.join(models, f)) ? fs.statSync(path.join(models, f)).size : 0);
    await until(() => size("slowA.bin.part") > 0 && size("slowB.bin.part") > 0, "both downloads to be under way");
    await app.s.execute(() => window.__NEMBROSA__.event.emit("abort_download", null));
    const done = await app.s.waitFor(() => (window.__dl.a && window.__dl.b ? window.__dl : false), {
      what: "both downloads to end",
      timeoutMs: 3000,
    });
    assert.deepEqual(done, { a: { ok: true, value: { status: "cancelled" } }, b: { ok: true, value: { status: "cancelled" } } });
    assert.ok(!listing().some((f) => f.startsWith("slow")), listing().join());
    assert.deepEqual((await collected()).map(([, p]) => p.outcome), ["cancelled", "cancelled"]);
  });

  test("the model folder commands", async () => {
    for (const f of ["old.bin.part", "other.PART"]) fs.writeFileSync(path.join(models, f), "x");
    const cleaned = await call("cleanup_partial_downloads", { folder: models });
    assert.deepEqual(cleaned.value, [path.join(canonModels, "old.bin.part")], message(cleaned));
    assert.ok(fs.existsSync(path.join(models, "other.PART")));
    assert.deepEqual((await call("cleanup_partial_downloads", { folder: path.join(work, "absent") })).value, []);
    const sub = await call("cleanup_partial_downloads", { folder: path.join(models, "sub") });
    assert.ok(message(sub).startsWith(`${path.join(models, "sub")} is not the models folder`), message(sub));

    fs.writeFileSync(path.join(models, "g.gguf"), Buffer.concat([Buffer.from("GGUF"), Buffer.alloc(299_996)]));
    const checked = await call("check_model_files", { paths: [path.join(models, "g.gguf"), path.join(models, "none.bin")] });
    assert.deepEqual(checked.value, [
      { path: path.join(models, "g.gguf"), valid: true, size: 300_000, reason: null },
      { path: path.join(models, "none.bin"), valid: false, size: 0, reason: `Failed to read the size of ${path.join(models, "none.bin")}` },
    ]);
    assert.deepEqual((await call("check_model_files", { paths: [] })).value, []);
  });

  test("a page downloads a generated model, loads it and transcribes with it", async () => {
    const generated = path.join(work, "generated.bin");
    const g = spawnSync(modelGen, ["whisper", generated, "--seed", "1"], { encoding: "utf8" });
    assert.equal(g.status, 0, g.stderr);
    files["/whisper.bin"] = fs.readFileSync(generated);
    const wav = path.join(work, "speech.wav");
    assert.equal(spawnSync("espeak-ng", ["-w", wav, "Hello world. This is a short test of the transcription."]).status, 0);
    const r = await app.s.evaluate(async (url, target, size, digest, audio) => {
      const api = window.__NEMBROSA__;
      const got = await api.invoke("download_model", { url, path: target, integrity: { size, sha256: digest } });
      await api.invoke("load_model", { modelPath: got.path, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: true });
      const reply = await api.invoke("daverizezi", { options: { path: audio }, transcriptionId: "dl" });
      return { got, segments: reply.segments.length };
    }, `${base}/whisper.bin`, path.join(models, "whisper.bin"), files["/whisper.bin"].length, sha256(files["/whisper.bin"]), wav);
    assert.deepEqual(r.got, { status: "completed", path: path.join(models, "whisper.bin") });
    assert.ok(r.segments > 0, "segments from the downloaded model");
    assert.equal((await call("stop_api_server")).ok, true);
  });

  test("with no main window nothing is sent, and the taskbar failure is only logged", async () => {
    files["/quiet.bin"] = modelBytes(5 * 1024 * 1024);
    await app.s.invoke("plugin:window|close", { label: "main" }).catch(() => {});
    await until(async () => {
      try {
        await app.s.inWindow("meeting-prompt");
        return true;
      } catch {
        return false;
      }
    }, "the meeting-prompt window after main closed");
    assert.ok(!(await app.s.execute(() => window.__NEMBROSA__.window.label === "main")));
    await collect(EVENTS);
    const errors = logLines("ERROR", "Error: get window").length;
    const r = await download(`${base}/quiet.bin`, `${models}/quiet.bin`);
    assert.deepEqual(r.value, { status: "completed", path: `${models}/quiet.bin` }, message(r));
    assert.deepEqual(await collected(), []);
    assert.ok(logLines("ERROR", "Error: get window").length >= errors + 2, "each report and the final clear are logged");

    // A transcription's progress goes the same way: logged, not fatal.
    await collect(["daverizezi_progress", "new_segment"]);
    const model = path.join(models, "whisper.bin");
    const load = await call("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: true });
    assert.equal(load.ok, true, message(load));
    const before = logLines("ERROR", "Error: get window").length;
    const t = await call("daverizezi", { options: { path: path.join(work, "speech.wav") }, transcriptionId: "quiet" });
    assert.equal(t.ok, true, message(t));
    assert.ok(t.value.segments.length > 0);
    assert.deepEqual((await collected()).filter(([n]) => n === "daverizezi_progress"), []);
    assert.ok(logLines("ERROR", "Error: get window").length > before);
    await call("stop_api_server");
  });

  test("the shipped program refuses the test authority", async () => {
    await app.s.invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    await app.s.delete().catch(() => {});
    await until(() => app.h.programProcesses().every((p) => !p.includes(path.basename(appPath()))), "the test build to exit");
    app.s = await app.h.newSession({ binary: shipped });
    await app.s.waitForPage();
    assert.ok(runProcesses(app.h.token).some((p) => p.exe === shipped && p.state !== "Z"), "the shipped program runs");
    files["/model.bin"] = modelBytes(300_000);
    const r = await download(`${base}/model.bin`, `${models}/shipped.bin`);
    assert.equal(r.ok, false);
    assert.ok(message(r).startsWith(`error sending request for url (${base}/model.bin)`), message(r));
    assert.ok(message(r).includes("SSL certificate problem"), message(r));
    assert.ok(!listing().some((f) => f.startsWith("shipped")), listing().join());
  });
});
