// Local files through the asset scheme, as the interface plays and probes media.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { after, before, describe, test } from "node:test";
import { appUnderTest } from "./harness.mjs";

const app = appUnderTest("assets", { before, after });

describe("asset scheme", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa asset "));
  const file = path.join(dir, "clip ü.wav");
  const bytes = Buffer.from(Array.from({ length: 1000 }, (_, i) => i % 251));
  fs.writeFileSync(file, bytes);
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  test("serves whole files, ranges and HEAD; refuses folders and missing files", async () => {
    const r = await app.s.evaluate(
      async (file, dir) => {
        const api = window.__NEMBROSA__;
        const url = api.convertFileSrc(file);
        const probe = async (target, init) => {
          const res = await fetch(target, init);
          const body = new Uint8Array(await res.arrayBuffer());
          return {
            status: res.status,
            length: body.length,
            first: body[0] ?? null,
            range: res.headers.get("Content-Range"),
            type: res.headers.get("Content-Type"),
          };
        };
        return {
          url,
          whole: await probe(url),
          part: await probe(url, { headers: { Range: "bytes=10-19" } }),
          tail: await probe(url, { headers: { Range: "bytes=-5" } }),
          beyond: await probe(url, { headers: { Range: "bytes=5000-" } }),
          head: await probe(url, { method: "HEAD" }),
          folder: await probe(api.convertFileSrc(dir)).catch((e) => ({ error: String(e) })),
          missing: await probe(api.convertFileSrc(dir + "/nope.wav")).catch((e) => ({ error: String(e) })),
        };
      },
      file,
      dir,
    );
    assert.ok(r.url.startsWith("asset://localhost/%2F"), r.url);
    const cases = [
      ["whole", 200, 1000, 0, null],
      ["part", 206, 10, 10, "bytes 10-19/1000"],
      ["tail", 206, 5, 995 % 251, "bytes 995-999/1000"],
      ["beyond", 416, 0, null, "bytes */1000"],
      ["head", 200, 0, null, null],
    ];
    for (const [name, status, length, first, range] of cases) {
      assert.equal(r[name].status, status, name);
      assert.equal(r[name].length, length, name);
      assert.equal(r[name].first, first, name);
      assert.equal(r[name].range, range, name);
    }
    assert.equal(r.whole.type, "audio/wav");
    for (const name of ["folder", "missing"]) {
      assert.ok(r[name].error || r[name].status === 404, `${name}: ${JSON.stringify(r[name])}`);
    }
  });

  test("a file swapped while it is served: each reply is one file whole, and a FIFO never stalls", async () => {
    // Two files of different sizes and a FIFO take turns at one path, each
    // renamed into place, while the page asks for it over and over.
    const target = path.join(dir, "swapped.wav");
    const small = Buffer.from(Array.from({ length: 1000 }, (_, i) => i % 251));
    const large = Buffer.from(Array.from({ length: 3000 }, (_, i) => 250 - (i % 251)));
    fs.writeFileSync(path.join(dir, "small"), small);
    fs.writeFileSync(path.join(dir, "large"), large);
    assert.equal(spawnSync("mkfifo", [path.join(dir, "fifo")]).status, 0);
    fs.copyFileSync(path.join(dir, "small"), target);
    // Killed with this process too, should the test never reach its end.
    const swapper = spawn(
      "setpriv",
      [
        "--pdeathsig",
        "KILL",
        "--",
        process.execPath,
        "-e",
        `const fs = require("fs"), p = require("path"), [dir, target] = process.argv.slice(1);
         for (;;) for (const name of ["small", "fifo", "large"]) {
           fs.linkSync(p.join(dir, name), p.join(dir, "next"));
           fs.renameSync(p.join(dir, "next"), target);
         }`,
        dir,
        target,
      ],
      { stdio: "ignore" },
    );
    try {
      const r = await app.s.evaluate(async (url) => {
        const seen = { small: 0, large: 0, refused: 0, other: [] };
        const deadline = performance.now() + 20_000;
        for (let i = 0; i < 300 && performance.now() < deadline; i++) {
          const res = await fetch(url);
          const body = new Uint8Array(await res.arrayBuffer());
          if (res.status === 404) {
            seen.refused++;
            continue;
          }
          const isSmall = body.length === 1000 && body.every((b, j) => b === j % 251);
          const isLarge = body.length === 3000 && body.every((b, j) => b === 250 - (j % 251));
          if (res.status === 200 && isSmall) seen.small++;
          else if (res.status === 200 && isLarge) seen.large++;
          else seen.other.push({ status: res.status, length: body.length, first: body[0] });
        }
        return seen;
      }, (await app.s.evaluate((f) => window.__NEMBROSA__.convertFileSrc(f), target)));
      assert.deepEqual(r.other, []);
      assert.equal(r.small + r.large + r.refused, 300, JSON.stringify(r));
      assert.ok(r.small > 0 && r.large > 0, JSON.stringify(r));
    } finally {
      swapper.kill("SIGKILL");
    }
  });
});
