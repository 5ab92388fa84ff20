// yt-dlp in the real program: the newest release and the install come from a
// loopback HTTPS release host (the test build's host override and authority);
// Debian's yt-dlp, installed that way, fetches a loopback link's audio, which
// then transcribes; a fake yt-dlp shows the cancel and the failure text.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { appPath, appUnderTest, builtPrograms, serverStandIn } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { buildRoot, realServer } = builtPrograms();
const modelGen = process.env.NEMBROSA_E2E_MODELGEN;
for (const [what, p] of [["the recognition server", realServer], ["the model generator", modelGen], ["Debian's yt-dlp", "/usr/bin/yt-dlp"]]) {
  if (!p || !fs.existsSync(p)) throw new Error(`${what} is missing: ${p} (run scripts/setup.sh)`);
}
for (const tool of ["openssl", "espeak-ng", "ffmpeg", "ffprobe"]) {
  if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) throw new Error(`${tool} is missing (run scripts/setup.sh)`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-ytdlp-"));
const certs = path.join(work, "certs");
const made = spawnSync("bash", [path.join(here, "..", "downloads", "make_test_certs.sh"), certs], { encoding: "utf8" });
assert.equal(made.status, 0, `certificates: ${made.stderr}`);
process.env.NEMBROSA_TEST_CA_BUNDLE = path.join(certs, "ca.pem");
const server = serverStandIn(work, { real: realServer, fake: realServer });
process.env.PATH = `${server.binDir}:${process.env.PATH}`;

const sha256 = (b) => spawnSync("sha256sum", { input: b }).stdout.toString().slice(0, 64);
const debianYtdlp = fs.readFileSync("/usr/bin/yt-dlp");
// Chooses by the link: "silent" says nothing for a long while, "fail" fails
// with three lines; its child keeps the output open after it is killed.
const fakeYtdlp = Buffer.from(`#!/bin/bash
url="\${@: -1}"
case "$url" in
  *silent*) echo '[generic] Extracting URL'; sleep 20 ;;
  *fail*) printf 'ERROR: [generic] Unable to download webpage\\nHTTP Error 404: Not Found\\nsee the log\\n' >&2; exit 1 ;;
esac
`);

// The release host: the newest release and two releases' files.
const release = { latest: { tag_name: "2025.10.22" }, agents: [], files: {} };
function publish(version, exe, sums) {
  release.files[`/yt-dlp/yt-dlp/releases/download/${version}/yt-dlp_linux`] = exe;
  release.files[`/yt-dlp/yt-dlp/releases/download/${version}/SHA2-256SUMS`] = Buffer.from(sums);
}
publish("2025.10.22", debianYtdlp, `${"f".repeat(64)}  yt-dlp.exe\n${sha256(debianYtdlp)} *yt-dlp_linux\n`);
publish("2025.10.23", fakeYtdlp, `${sha256(fakeYtdlp).toUpperCase()}  yt-dlp_linux\r\n`);
publish("2025.10.24", fakeYtdlp, `${sha256(debianYtdlp)}  yt-dlp_linux\n`);
const tls = { key: fs.readFileSync(path.join(certs, "server.key")), cert: fs.readFileSync(path.join(certs, "server.pem")) };
const releaseHost = https.createServer(tls, (req, res) => {
  if (req.url === "/repos/yt-dlp/yt-dlp/releases/latest") {
    release.agents.push(req.headers["user-agent"]);
    res.setHeader("Content-Type", "application/json");
    return res.end(JSON.stringify(release.latest));
  }
  const body = release.files[req.url];
  if (!body) {
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(200, { "Content-Length": body.length });
  res.end(body);
});
// The media link: plain HTTP on loopback, as a web page's file would be.
const wav = path.join(work, "speech.wav");
const media = http.createServer((req, res) => {
  if (req.url !== "/talk/speech.wav") {
    res.writeHead(404);
    return res.end();
  }
  const body = fs.readFileSync(wav);
  res.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": body.length });
  res.end(body);
});
let mediaBase;
// Before the program starts: its release host is this server's address.
before(async () => {
  for (const s of [releaseHost, media]) await new Promise((r) => s.listen(0, "127.0.0.1", r));
  process.env.NEMBROSA_TEST_YTDLP_HOST = `127.0.0.1:${releaseHost.address().port}`;
  mediaBase = `http://127.0.0.1:${media.address().port}`;
  assert.equal(spawnSync("espeak-ng", ["-w", wav, "Hello world. This is a short test of the transcription."]).status, 0);
});
const app = appUnderTest("ytdlp", { before, after });
after(() => {
  for (const s of [releaseHost, media]) s.close();
  fs.rmSync(work, { recursive: true, force: true });
});

const call = (cmd, args = {}) => app.s.invoke(cmd, args);
const message = (r) => (r.ok ? `resolved ${JSON.stringify(r.value)}` : String(r.error));
const installed = () => path.join(app.h.dirs.data, "com.nembrosa.daverizezi", "yt-dlp_linux");

// Every event of `names`, in order, into one list in the current page.
function collect(names) {
  return app.s.evaluate(async (list) => {
    for (const off of window.__ytUnlisten ?? []) off();
    window.__ytUnlisten = [];
    window.__ytEvents = [];
    for (const name of list) {
      window.__ytUnlisten.push(await window.__NEMBROSA__.event.listen(name, (e) => window.__ytEvents.push([e.event, e.payload])));
    }
    return true;
  }, names);
}
async function collected() {
  await new Promise((r) => setTimeout(r, 300));
  return app.s.execute(() => window.__ytEvents.splice(0));
}

describe("yt-dlp", () => {
  test("the newest release, and an install checked against the release's list", async () => {
    const latest = await call("get_latest_ytdlp_version");
    assert.deepEqual(latest.value, "2025.10.22", message(latest));
    assert.deepEqual(release.agents, ["nembrosa-transcribe"]);

    await collect(["download_started", "download_finished"]);
    const done = await call("download_ytdlp", { version: "2025.10.22" });
    assert.equal(done.ok, true, message(done));
    assert.equal(done.value, null);
    assert.ok(fs.readFileSync(installed()).equals(debianYtdlp));
    assert.deepEqual(await collected(), [
      ["download_started", { filename: "yt-dlp_linux", total: 0 }],
      ["download_finished", { filename: "yt-dlp_linux", outcome: "completed" }],
    ]);

    const wrong = await call("download_ytdlp", { version: "2025.10.24" });
    assert.ok(message(wrong).startsWith(`Corrupt download: expected sha256 ${sha256(debianYtdlp)}, got ${sha256(fakeYtdlp)}`), message(wrong));
    const invalid = await call("download_ytdlp", { version: "2025.10.22." });
    assert.ok(message(invalid).startsWith("Invalid yt-dlp version: 2025.10.22."), message(invalid));
    assert.ok(fs.readFileSync(installed()).equals(debianYtdlp), "the installed copy is untouched");
    assert.deepEqual(fs.readdirSync(path.dirname(installed())).filter((f) => f.startsWith("yt-dlp")), ["yt-dlp_linux"]);

    release.latest = { name: "no tag" };
    const missing = await call("get_latest_ytdlp_version");
    assert.ok(message(missing).startsWith("missing tag_name in latest release response"), message(missing));
  });

  test("Debian's yt-dlp fetches a link's audio into the staging folder as m4a, which transcribes", async () => {
    const out = (await call("get_temp_path", { ext: "m4a" })).value;
    await collect(["ytdlp-progress"]);
    const r = await call("download_audio", { url: `${mediaBase}/talk/speech.wav`, outPath: out });
    assert.equal(r.ok, true, message(r));
    assert.equal(r.value, null);
    const progress = (await collected()).map(([, p]) => p);
    assert.ok(progress.length > 0 && progress.at(-1) === 100, JSON.stringify(progress));
    assert.ok(progress.every((p) => typeof p === "number" && p >= 0 && p <= 100), JSON.stringify(progress));
    assert.ok((fs.statSync(installed()).mode & 0o777) === 0o755, "made executable before the run");

    const probe = spawnSync("ffprobe", ["-v", "error", "-show_entries", "format=format_name:stream=codec_name", "-of", "json", out], {
      encoding: "utf8",
    });
    const info = JSON.parse(probe.stdout);
    assert.equal(info.streams[0].codec_name, "aac");
    assert.match(info.format.format_name, /m4a/);
    assert.deepEqual(fs.readdirSync(path.dirname(out)).filter((f) => f.startsWith(path.basename(out, ".m4a"))), [path.basename(out)]);

    const model = path.join(work, "generated.bin");
    const g = spawnSync(modelGen, ["whisper", model, "--seed", "1"], { encoding: "utf8" });
    assert.equal(g.status, 0, g.stderr);
    const load = await call("load_model", { modelPath: model, gpuDevice: null, unloadTimeoutMinutes: 5, noGpu: true });
    assert.equal(load.ok, true, message(load));
    const t = await call("daverizezi", { options: { path: out }, transcriptionId: "link" });
    assert.equal(t.ok, true, message(t));
    assert.ok(t.value.segments.length > 0, "segments from the fetched audio");
    assert.equal((await call("stop_api_server")).ok, true);
  });

  test("a name that reads as a yt-dlp output template lands exactly where it was checked", async () => {
    const staging = path.dirname((await call("get_temp_path", { ext: "m4a" })).value);
    const out = path.join(staging, "%(title)s.m4a");
    const r = await call("download_audio", { url: `${mediaBase}/talk/speech.wav`, outPath: out });
    assert.equal(r.ok, true, message(r));
    assert.ok(fs.statSync(out).size > 0, "the audio is under the checked name");
    assert.deepEqual(fs.readdirSync(staging).filter((f) => f.startsWith("speech")), [], "not under the link's title");
  });

  test("refusals come before yt-dlp runs", async () => {
    const staging = path.dirname((await call("get_temp_path", { ext: "m4a" })).value);
    fs.mkdirSync(path.join(staging, "sub"), { recursive: true });
    for (const [url, outPath, text] of [
      ["ftp://127.0.0.1/a.mp3", `${staging}/a.m4a`, "Not a valid http or https link: ftp://127.0.0.1/a.mp3"],
      [`${mediaBase}/fail`, "a.m4a", "Download path a.m4a is not inside the staging folder"],
      [`${mediaBase}/fail`, `${staging}/sub/a.m4a`, `Download path ${staging}/sub/a.m4a is not inside the staging folder`],
    ]) {
      const r = await call("download_audio", { url, outPath });
      assert.ok(message(r).startsWith(text), message(r));
    }
  });

  test("with a fake yt-dlp: ytdlp-cancel stops a silent run, and a failure comes whole", async () => {
    const done = await call("download_ytdlp", { version: "2025.10.23" });
    assert.equal(done.ok, true, message(done));
    const out = (await call("get_temp_path", { ext: "m4a" })).value;
    await app.s.execute((url, outPath) => {
      window.__yt = null;
      window.__NEMBROSA__.invoke("download_audio", { url, outPath }).then(
        (value) => (window.__yt = { ok: true, value }),
        (error) => (window.__yt = { ok: false, error: String(error) }),
      );
      return true;
    }, `${mediaBase}/silent`, out);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await app.s.execute(() => window.__yt), null, "still running");
    const sent = Date.now();
    await app.s.execute(() => window.__NEMBROSA__.event.emit("ytdlp-cancel", null));
    const result = await app.s.waitFor(() => window.__yt, { what: "the cancelled run to end", timeoutMs: 5000 });
    assert.deepEqual(result, { ok: true, value: null });
    assert.ok(Date.now() - sent < 5000);

    const failed = await call("download_audio", { url: `${mediaBase}/fail`, outPath: out });
    assert.ok(
      message(failed).startsWith("Failed to download audio: ERROR: [generic] Unable to download webpage\nHTTP Error 404: Not Found\nsee the log"),
      message(failed),
    );
  });
});
