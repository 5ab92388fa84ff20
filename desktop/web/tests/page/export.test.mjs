// Exports in the built interface, in Debian's chromium behind the release page policy:
// the PDF renderer is fetched on the first PDF only, and the policy refuses nothing.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { artifacts, builtInterface } from "./support.mjs";

const built = builtInterface({ before, after });

const LINES = [
  { start: 6345, stop: 6500, text: "Welcome to the export check.", speaker: 0 },
  { start: 6500, stop: 7000, text: "A second line follows.", speaker: 1 },
];
const OPTIONS = {
  content: "both",
  showTimestamps: true,
  showSpeakers: true,
  speakerLabel: "Speaker",
  title: "Page export",
  direction: "ltr",
  theme: "light",
  labels: { transcript: "Transcript", summary: "Summary" },
};

describe("exports in the page", () => {
  test("the PDF chunk and its fonts load on the first PDF only, once, with nothing refused", async () => {
    const context = await built.browser.newContext({ viewport: { width: 1024, height: 640 } });
    const page = await context.newPage();
    const problems = [];
    const fetched = [];
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("console", (m) => {
      if (m.type() === "error") problems.push(`console: ${m.text()}`);
    });
    page.on("request", (r) => fetched.push(new URL(r.url()).pathname));
    await page.addInitScript((o) => {
      window.__NEMBROSA_MOCK_OPTIONS__ = o;
    }, { stores: { "app_config.json": {} } });
    await page.addInitScript({ content: built.mockScript });
    await page.goto(`${built.server.url}/`);
    await page.getByRole("navigation", { name: "Toolbar" }).waitFor();

    const pdfChunk = (p) => /^\/assets\/pdf-document-[\w-]+\.js$/.test(p);
    const ttf = (p) => p.endsWith(".ttf");
    assert.equal(fetched.filter((p) => p === "/assets/export.js" || pdfChunk(p) || ttf(p)).length, 0, fetched.join("\n"));

    const text = await page.evaluate(async (options) => {
      const m = await import("/assets/export.js");
      return m.renderExportText("srt", [{ start: 0, stop: 100, text: "x" }], "", options);
    }, { ...OPTIONS, content: "transcript", showSpeakers: false });
    assert.equal(text, "1\n00:00:00,000 --> 00:00:01,000\nx");
    assert.equal(fetched.filter((p) => pdfChunk(p) || ttf(p)).length, 0, "the text writers pulled in the PDF renderer");

    const result = await page.evaluate(
      async ({ lines, options }) => {
        const m = await import("/assets/export.js");
        const first = await m.renderPdf(lines, "It worked.", options);
        const again = await m.renderPdf(lines, "", { ...options, content: "transcript" });
        const docx = await m.renderDocx(options.title, lines, "ltr", "Speaker", { content: "both", summary: "It worked." });
        return {
          pdf: Array.from(first),
          again: new TextDecoder().decode(again.subarray(0, 5)),
          docx: new TextDecoder().decode(docx.subarray(0, 2)),
          violations: window.__cspViolations,
        };
      },
      { lines: LINES, options: OPTIONS },
    );
    assert.equal(result.again, "%PDF-");
    assert.equal(result.docx, "PK");
    assert.deepEqual(result.violations, []);
    assert.equal(fetched.filter(pdfChunk).length, 1, fetched.join("\n"));
    assert.deepEqual(fetched.filter(ttf).map((p) => path.basename(p).replace(/-[\w-]+\.ttf$/, "")).sort(), [
      "NotoKufiArabic_400Regular",
      "NotoKufiArabic_700Bold",
      "Rubik_400Regular",
      "Rubik_700Bold",
    ]);

    const file = path.join(artifacts, "export-page.pdf");
    writeFileSync(file, Buffer.from(result.pdf));
    const extracted = execFileSync("pdftotext", [file, "-"], { encoding: "utf8" }).replace(/\s+/g, " ");
    for (const s of ["Page export", "Transcript", "01:03.450 --> 01:05.000 · Speaker 1", "Welcome to the export check.", "It worked."])
      assert.ok(extracted.includes(s), `${s} not in: ${extracted}`);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
