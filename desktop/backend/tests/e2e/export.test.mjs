// Exports in the real program: a page script loads the export entry and the PDF chunk
// from the embedded assets under the program's own page policy, and the files it makes
// are read back with the usual tools.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { appUnderTest, artifactsDir } from "./harness.mjs";

const app = appUnderTest("export", { before, after });

const OPTIONS = {
  content: "both",
  showTimestamps: true,
  showSpeakers: true,
  speakerLabel: "Speaker",
  title: "Quarterly review",
  direction: "ltr",
  theme: "light",
  labels: { transcript: "Transcript", summary: "Summary" },
};

const ENGLISH = Array.from({ length: 36 }, (_, i) => ({
  start: i * 1000,
  stop: i * 1000 + 800,
  text: `Line ${i + 1}: the team goes through the numbers of the quarter and what they mean for the plans.`,
  speaker: i % 2,
}));

const ARABIC = [
  { start: 372345, stop: 372500, text: "مرحبا بكم في الجلسة", speaker: 0 },
  { start: 372500, stop: 373000, text: "شكرا لكم جميعا" },
];

// Runs the exports in the page; returns each file's bytes as base64.
function exportInPage(jobs) {
  return app.s.evaluate(async (jobs) => {
    const toBase64 = (bytes) => {
      let s = "";
      for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(s);
    };
    // What the page itself asked for at start: no export code, no PDF renderer.
    const before = [...document.querySelectorAll("script[src], link[href]")].map((e) => new URL(e.src || e.href).pathname);
    const m = await import("/assets/export.js");
    const files = {};
    for (const job of jobs) {
      const bytes =
        job.kind === "pdf"
          ? await m.renderPdf(job.lines, job.summary, job.options)
          : await m.renderDocx(job.options.title, job.lines, job.options.direction, job.options.speakerLabel, {
              content: job.options.content,
              summary: job.summary,
            });
      files[job.name] = toBase64(bytes);
    }
    // The chunk the entry loads (named by the entry or by a chunk it imports),
    // as the embedded assets serve it.
    let chunk = "";
    const seen = new Set();
    const queue = ["export.js"];
    while (queue.length && !chunk && seen.size < 64) {
      const name = queue.shift();
      if (seen.has(name)) continue;
      seen.add(name);
      const text = await (await fetch(`/assets/${name}`)).text();
      chunk = /pdf-document-[\w-]+\.js/.exec(text)?.[0] ?? "";
      for (const m of text.matchAll(/["']\.\/([\w-]+\.js)["']/g)) queue.push(m[1]);
    }
    const served = await fetch(`/assets/${chunk}`);
    return {
      files,
      before,
      chunk,
      chunkType: served.headers.get("Content-Type"),
      chunkStatus: served.status,
      violations: window.__cspViolations ?? null,
      origin: location.origin,
    };
  }, jobs);
}

const run = (cmd, ...args) => execFileSync(cmd, args, { encoding: "utf8" });

describe("exports in the program", () => {
  const dir = path.join(artifactsDir(), "export");
  const files = {};

  before(async () => {
    fs.mkdirSync(dir, { recursive: true });
    const rtl = { ...OPTIONS, direction: "rtl", title: "اجتماع المجلس", speakerLabel: "المتحدث", content: "transcript" };
    const r = await exportInPage([
      { name: "english.pdf", kind: "pdf", lines: ENGLISH, summary: "Numbers are up.\n\nPlans hold.", options: OPTIONS },
      { name: "arabic.pdf", kind: "pdf", lines: ARABIC, summary: "", options: rtl },
      { name: "arabic.docx", kind: "docx", lines: ARABIC, summary: "ملخص", options: { ...rtl, content: "both" } },
    ]);
    files.result = r;
    for (const [name, b64] of Object.entries(r.files)) {
      files[name] = path.join(dir, name);
      fs.writeFileSync(files[name], Buffer.from(b64, "base64"));
      if (name.endsWith(".pdf")) run("pdftoppm", "-r", "70", "-png", files[name], path.join(dir, name.replace(".pdf", "")));
    }
  });

  test("the chunk comes from the embedded assets, loaded by the export alone, with nothing refused", () => {
    const r = files.result;
    assert.equal(r.origin, "app://localhost");
    assert.match(r.chunk, /^pdf-document-[\w-]+\.js$/);
    assert.deepEqual([r.chunkStatus, r.chunkType], [200, "text/javascript"]);
    assert.ok(r.before.length > 0);
    assert.deepEqual(r.before.filter((p) => p.includes("export") || p.includes("pdf-document") || p.endsWith(".ttf")), []);
    assert.deepEqual(r.violations, []);
  });

  test("the English PDF: title, headings, headers, lines and a footer on every page", () => {
    const pages = Number(/^Pages:\s+(\d+)/m.exec(run("pdfinfo", files["english.pdf"]))[1]);
    assert.ok(pages >= 2, `pages: ${pages}`);
    const text = run("pdftotext", "-layout", files["english.pdf"], "-");
    const flat = text.replace(/\s+/g, " ");
    for (const s of [
      "Quarterly review",
      "Transcript",
      "00:00.000 --> 00:08.000 · Speaker 1",
      "Line 1: the team goes through the numbers",
      "05:50.000 --> 05:58.000 · Speaker 2",
      "Line 36:",
      "Summary",
      "Numbers are up.",
      "Plans hold.",
    ])
      assert.ok(flat.includes(s), `missing ${s}`);
    const texts = text.split("\f").filter((p) => p.trim() !== "");
    assert.equal(texts.length, pages);
    texts.forEach((p, i) => assert.equal(p.trim().split("\n").at(-1).replace(/\s/g, ""), `${i + 1}/${pages}`));
  });

  test("the Arabic PDF: the words, right to left", () => {
    const text = run("pdftotext", files["arabic.pdf"], "-").normalize("NFKC");
    for (const w of ["اجتماع", "المجلس", "مرحبا", "بكم", "الجلسة", "شكرا", "جميعا", "01:02:03.450"]) assert.ok(text.includes(w), w);
    const words = [...run("pdftotext", "-bbox", files["arabic.pdf"], "-").matchAll(/<word xMin="([\d.]+)"[^>]*>([^<]*)<\/word>/g)].map(
      (m) => ({ x: Number(m[1]), text: [...m[2].normalize("NFKC")].reverse().join("") }),
    );
    const x = (w) => words.find((e) => e.text === w)?.x;
    assert.ok(x("مرحبا") > x("بكم") && x("بكم") > x("في"), JSON.stringify(words));
    assert.match(run("pdffonts", files["arabic.pdf"]), /Rubik-Regular/);
  });

  test("the Arabic DOCX: its paragraphs in order, bidirectional bodies, captions left to right", () => {
    const xml = run("unzip", "-p", files["arabic.docx"], "word/document.xml");
    const paras = [...xml.matchAll(/<w:p(?:\s[^>]*)?>([\s\S]*?)<\/w:p>/g)].map(([, inner]) => ({
      text: [...inner.matchAll(/<w:t(?:\s[^>]*)?>([^<]*)<\/w:t>/g)].map((m) => m[1].replaceAll("&gt;", ">")).join(""),
      bidi: /<w:bidi\/>/.test(inner),
      rtl: /<w:rtl\/>/.test(inner),
    }));
    assert.deepEqual(paras, [
      { text: "اجتماع المجلس", bidi: true, rtl: true },
      { text: "Transcript", bidi: true, rtl: true },
      { text: "01:02:03 --> 01:02:05   المتحدث 1", bidi: false, rtl: false },
      { text: "مرحبا بكم في الجلسة", bidi: true, rtl: true },
      { text: "01:02:05 --> 01:02:10", bidi: false, rtl: false },
      { text: "شكرا لكم جميعا", bidi: true, rtl: true },
      { text: "Summary", bidi: true, rtl: true },
      { text: "ملخص", bidi: true, rtl: true },
    ]);
  });
});
