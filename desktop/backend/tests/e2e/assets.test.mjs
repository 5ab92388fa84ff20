// Local files through the asset scheme, as the interface plays and probes media.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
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
});
