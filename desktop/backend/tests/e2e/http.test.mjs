// The HTTP plugin from a page of the real program: requests leave from the
// program to loopback servers; bodies reach the page as its stream pulls them.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { appUnderTest, runProcesses, until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-e2e-http-"));
const certs = path.join(work, "certs");
const made = spawnSync("bash", [path.join(here, "..", "downloads", "make_test_certs.sh"), certs], { encoding: "utf8" });
assert.equal(made.status, 0, `certificates: ${made.stderr}`);
process.env.NEMBROSA_TEST_CA_BUNDLE = path.join(certs, "ca.pem");

const app = appUnderTest("http", { before, after });
after(() => fs.rmSync(work, { recursive: true, force: true }));

// What the servers saw: request headers by path, streams the client dropped,
// and how generated bodies go (bytes written, waiting for the socket to take
// more, closed, all of them written).
const seen = new Map();
const dropped = [];
const generated = new Map();
const block = Buffer.alloc(1 << 20, 0x61);
let release = null;
let otherBase = "";
function route(req, res) {
  seen.set(req.url, { headers: req.headers, method: req.method });
  if (req.url === "/pieces") {
    // Chunked: the first piece, the second only once the page asks for it.
    res.writeHead(200, { "Content-Type": "text/plain", "X-Reply": "yes" });
    res.write("first piece;");
    release = () => res.end("second piece");
    return;
  }
  if (req.url === "/release") {
    release?.();
    return res.end("released");
  }
  if (req.url === "/endless") {
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.write("start;");
    const timer = setInterval(() => res.write("."), 200);
    res.on("close", () => {
      clearInterval(timer);
      if (!res.writableEnded) dropped.push(req.url);
    });
    return;
  }
  if (req.url.startsWith("/bytes/")) {
    // /bytes/SIZE/TAG: SIZE bytes made as the socket takes them, no file behind.
    const total = Number(req.url.split("/")[2]);
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": total });
    const state = { sent: 0, waiting: false, closed: false, complete: false };
    generated.set(req.url, state);
    const pump = () => {
      state.waiting = false;
      while (state.sent < total && !res.destroyed) {
        const n = Math.min(block.length, total - state.sent);
        state.sent += n;
        if (!res.write(n === block.length ? block : block.subarray(0, n))) {
          state.waiting = true;
          return res.once("drain", pump);
        }
      }
      res.end();
    };
    res.on("close", () => Object.assign(state, { closed: true, complete: res.writableFinished }));
    return pump();
  }
  if (req.url === "/away") {
    res.writeHead(302, { Location: `${otherBase}/landed` });
    return res.end();
  }
  if (req.url === "/echo") {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => res.end(JSON.stringify({ method: req.method, body, key: req.headers["x-api-key"] ?? null })));
    return;
  }
  res.end("ok");
}
const tls = (name) => ({ key: fs.readFileSync(path.join(certs, `${name}.key`)), cert: fs.readFileSync(path.join(certs, `${name}.pem`)) });
const trusted = https.createServer(tls("server"), route);
const rogue = https.createServer(tls("rogue"), route);
const plain = http.createServer(route);
let base, rogueBase, plainBase;
async function listen(server) {
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server.address().port;
}
before(async () => {
  base = `https://127.0.0.1:${await listen(trusted)}`;
  rogueBase = `https://127.0.0.1:${await listen(rogue)}`;
  plainBase = `http://127.0.0.1:${await listen(plain)}`;
  // "localhost" is another host name for the same server.
  otherBase = plainBase.replace("127.0.0.1", "localhost");
});
after(() => {
  for (const s of [trusted, rogue, plain]) {
    s.closeAllConnections?.();
    s.close();
  }
});

// The resident memory (PSS) of the program's web processes, in bytes.
function webProcessMemory() {
  let total = 0;
  for (const p of runProcesses(app.h.token)) {
    if (p.state === "Z" || path.basename(p.exe ?? "") !== "WebKitWebProcess") continue;
    const rollup = fs.readFileSync(`/proc/${p.pid}/smaps_rollup`, "utf8");
    total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) * 1024;
  }
  assert.ok(total > 0, "the program has a web process");
  return total;
}

const MiB = 1024 * 1024;

describe("the HTTP plugin", () => {
  test("a chunked response arrives in pieces, with its status and headers", async () => {
    const got = await app.s.evaluate(async (url, releaseUrl) => {
      const r = await window.__NEMBROSA__.http.fetch(url, { headers: { "X-Api-Key": "page-key" } });
      const reader = r.body.getReader();
      const dec = new TextDecoder();
      const first = dec.decode((await reader.read()).value);
      // The server holds the rest until this second request arrives.
      await (await window.__NEMBROSA__.http.fetch(releaseUrl)).text();
      let rest = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        rest += dec.decode(value);
      }
      return { status: r.status, reply: r.headers.get("x-reply"), type: r.headers.get("content-type"), first, rest };
    }, `${base}/pieces`, `${base}/release`);
    assert.deepEqual(got, { status: 200, reply: "yes", type: "text/plain", first: "first piece;", rest: "second piece" });
    assert.equal(seen.get("/pieces").headers["x-api-key"], "page-key");
  });

  test("a cancel mid-way ends the stream and the server sees the disconnect", async () => {
    const outcome = await app.s.evaluate(async (url) => {
      const abort = new AbortController();
      const r = await window.__NEMBROSA__.http.fetch(url, { signal: abort.signal });
      const reader = r.body.getReader();
      const first = new TextDecoder().decode((await reader.read()).value);
      abort.abort();
      try {
        for (;;) if ((await reader.read()).done) return { first, ended: "done" };
      } catch (e) {
        return { first, ended: e.name };
      }
    }, `${base}/endless`);
    // On a loaded machine the first read may already hold a few of the dots that follow.
    assert.match(outcome.first, /^start;\.*$/);
    assert.equal(outcome.ended, "AbortError");
    await until(() => dropped.includes("/endless"), "the server to see the client leave");
  });

  test("a body and a method go out; a redirect to another host drops the page's headers", async () => {
    const echoed = await app.s.evaluate(async (url) => {
      const r = await window.__NEMBROSA__.http.fetch(url, { method: "POST", body: "hello", headers: { "X-Api-Key": "k" } });
      return r.json();
    }, `${plainBase}/echo`);
    assert.deepEqual(echoed, { method: "POST", body: "hello", key: "k" });
    const landed = await app.s.evaluate(async (url) => {
      const r = await window.__NEMBROSA__.http.fetch(url, { headers: { "X-Api-Key": "secret" } });
      return { status: r.status, url: r.url, text: await r.text() };
    }, `${base}/away`);
    assert.deepEqual(landed, { status: 200, url: `${otherBase}/landed`, text: "ok" });
    assert.equal(seen.get("/away").headers["x-api-key"], "secret");
    assert.equal(seen.get("/landed").headers["x-api-key"], undefined);
  });

  test("a loopback certificate from an untrusted authority fails", async () => {
    const before = seen.size;
    const failed = await app.s.evaluate(async (url) => {
      try {
        await window.__NEMBROSA__.http.fetch(url);
        return "answered";
      } catch (e) {
        return String(e);
      }
    }, `${rogueBase}/secret`);
    assert.match(failed, /^the request failed: .*(certificate|SSL)/i);
    assert.equal(seen.size, before, "no request reached the server");
  });

  // Reads the body at `url` in the page, discarding it, while sampling the web
  // processes' memory: what the page read and the highest sample.
  async function readAndDiscard(url) {
    await app.s.execute((u) => {
      const state = (window.__bigRead = { bytes: 0, done: false, error: null });
      (async () => {
        const r = await window.__NEMBROSA__.http.fetch(u);
        const reader = r.body.getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          state.bytes += value.length;
        }
        state.done = true;
      })().catch((e) => (state.error = String(e)));
    }, url);
    let peak = 0;
    const read = await until(
      async () => {
        peak = Math.max(peak, webProcessMemory());
        const state = await app.s.execute(() => window.__bigRead);
        return state.done || state.error ? state : null;
      },
      `the page to read ${url}`,
      { timeoutMs: 150_000, intervalMs: 200 },
    );
    return { read, peak };
  }

  test("a page reading a gigabyte body keeps the web process's memory flat", async () => {
    const idle = webProcessMemory();
    // The page's collector lets garbage pile up in a sawtooth whatever the
    // body: the start is where a short read of the same kind peaks.
    const warm = await readAndDiscard(`${plainBase}/bytes/${128 * MiB}/warm`);
    assert.deepEqual(warm.read, { bytes: 128 * MiB, done: true, error: null });
    const size = 1024 * MiB;
    const big = await readAndDiscard(`${plainBase}/bytes/${size}/whole`);
    assert.deepEqual(big.read, { bytes: size, done: true, error: null });
    assert.deepEqual(generated.get(`/bytes/${size}/whole`), { sent: size, waiting: false, closed: true, complete: true });
    const mib = (n) => `${(n / MiB).toFixed(1)} MiB`;
    console.log(`web process PSS: ${mib(idle)} idle, ${mib(warm.peak)} at most over 128 MiB, ${mib(big.peak)} at most over 1 GiB`);
    assert.ok(big.peak - warm.peak < 100 * MiB, `the web process grew by ${mib(big.peak - warm.peak)} over the gigabyte`);
  });

  test("a body nobody reads on holds the server, and cancelling its stream ends the transfer", async () => {
    const size = 1024 * MiB;
    const url = `${plainBase}/bytes/${size}/held`;
    const first = await app.s.evaluate(async (u) => {
      const r = await window.__NEMBROSA__.http.fetch(u);
      window.__heldReader = r.body.getReader();
      return (await window.__heldReader.read()).value.length;
    }, url);
    assert.ok(first > 0);
    const state = await until(() => {
      const s = generated.get(`/bytes/${size}/held`);
      return s?.waiting && s;
    }, "the server to wait for the client to take more");
    await app.s.evaluate(() => window.__heldReader.cancel());
    await until(() => state.closed, "the server to see the client leave");
    assert.equal(state.complete, false);
    // What the sockets' buffers and the chunks read ahead hold, far from the whole body.
    assert.ok(state.sent < 64 * MiB, `the server wrote ${(state.sent / MiB).toFixed(1)} MiB`);
  });
});
