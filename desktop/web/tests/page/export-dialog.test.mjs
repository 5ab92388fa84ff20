// The export dialog in the built interface, in Debian's chromium behind the release
// page policy: a page script opens it for a job of its own through its entry.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { artifacts, builtInterface } from "./support.mjs";

const built = builtInterface({ before, after });

const OPTIONS = { format: "pdf", content: "transcript", theme: "light", showTimestamps: false, showSpeakers: true };

function job(fields = {}) {
  return {
    id: "p1",
    name: "Board meeting",
    path: "/media/Board meeting.wav",
    source: "file",
    status: "done",
    progress: 100,
    segments: Array.from({ length: 400 }, (_, i) => ({
      start: 6345 + i * 300,
      stop: 6345 + i * 300 + 250,
      text: i === 0 ? "Welcome, see [notes](https://example.org/notes) or [this](javascript:alert(1))." : `Line ${i + 1} of the meeting.`,
      speaker: i % 2,
    })),
    ...fields,
  };
}

// The main window with the mock program; the save dialog answers `saveAs`, writes
// are kept in window.__written (or fail with `writeError`).
async function openDialog({ locale = "en-US", stored = {}, the = job(), saveAs = null, writeError = null } = {}) {
  const context = await built.browser.newContext({ locale, viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript((o) => {
    window.__NEMBROSA_MOCK_OPTIONS__ = o;
  }, { stores: { "app_config.json": { "general.displayLanguage": locale, "transcript.exportOptions": OPTIONS, ...stored } } });
  await page.addInitScript({ content: built.mockScript });
  await page.goto(`${built.server.url}/`);
  await page.getByRole("navigation").first().waitFor();
  await page.evaluate(
    async ({ the, saveAs, writeError }) => {
      const mock = window.__nembrosaMock;
      window.__written = {};
      mock.handle("plugin:path|resolve_directory", (a) => (a.directory === 7 ? "/home/user/Downloads" : "/home/user/Documents"));
      mock.handle("plugin:path|join", (a) => a.paths.join("/"));
      mock.handle("plugin:path|dirname", (a) => a.path.slice(0, a.path.lastIndexOf("/")));
      mock.handle("plugin:dialog|save", () => saveAs);
      mock.handle("open_path", () => null);
      const write = (a) => {
        if (writeError) throw writeError;
        window.__written[a.path] = a.data;
        return null;
      };
      mock.handle("plugin:fs|write_text_file", write);
      mock.handle("plugin:fs|write_file", write);
      const m = await import("/assets/export-dialog.js");
      window.__closed = false;
      void m.openExportDialog(the).then(() => (window.__closed = true));
    },
    { the, saveAs, writeError },
  );
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  return { page, context, problems, dialog };
}

const previewRows = (page) =>
  page.evaluate(() => [...document.querySelectorAll("[data-export-preview] [data-preview-row]")].map((r) => r.textContent));

describe("the export dialog in the page", () => {
  test("each format's preview; SRT and WebVTT lock the timestamps on; long previews stay virtualized", async () => {
    const { page, context, problems, dialog } = await openDialog();
    const timestamps = dialog.getByRole("switch", { name: "Show timestamps" });
    const cases = [
      ["Plain text", "normal", "Speaker 1", false],
      ["Markdown", "md", "**Speaker 1**", false],
      ["SRT", "srt", "00:01:03,450 --> 00:01:05,950", true],
      ["WebVTT", "vtt", "01:03.450 --> 01:05.950", true],
      ["HTML", "html", "Board meeting", false],
      ["JSON", "json", '  "direction": "ltr",', false],
      ["CSV", "csv", "content,speaker,text", false],
      ["DOCX", "docx", "Speaker 1Welcome, see [notes](https://example.org/notes) or [this](javascript:alert(1)).", false],
      ["PDF", "pdf", "Board meeting", false],
    ];
    for (const [label, format, expected, locked] of cases) {
      await dialog.getByRole("radio", { name: label, exact: true }).click();
      await page.locator(`[data-export-preview="${format}"]`).waitFor();
      const rows = await previewRows(page);
      // Markdown renders its bold header; its source shows only in the other formats.
      const wanted = format === "md" ? "Speaker 1" : expected;
      assert.ok(rows.includes(wanted), `${format}: ${JSON.stringify(rows.slice(0, 6))}`);
      assert.ok(rows.length < 80, `${format}: ${rows.length} rows drawn`);
      assert.deepEqual([await timestamps.isChecked(), await timestamps.isDisabled()], [locked, locked], format);
    }
    const stored = await page.evaluate(() => window.__nembrosaMock.storeContents()["transcript.exportOptions"]);
    assert.deepEqual(stored, { ...OPTIONS, format: "pdf" });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a Markdown link opens only a web address", async () => {
    const { page, context, dialog } = await openDialog({ stored: { "transcript.exportOptions": { ...OPTIONS, format: "md" } } });
    const box = dialog.getByRole("region", { name: "Export preview" });
    await box.getByRole("link", { name: "this" }).click();
    await box.getByRole("link", { name: "notes" }).click();
    assert.deepEqual(await page.evaluate(() => window.__nembrosaMock.opened), ["https://example.org/notes"]);
    assert.equal(new URL(page.url()).pathname, "/");
    await context.close();
  });

  test("CON.wav proposes _CON.txt in the downloads folder; the text lands where the dialog says", async () => {
    const { page, context, problems, dialog } = await openDialog({
      the: job({ name: "CON.wav", segments: [{ start: 0, stop: 150, text: "Short.", speaker: 0 }] }),
      stored: { "transcript.exportOptions": { ...OPTIONS, format: "normal" } },
      saveAs: "/home/user/Desktop/notes.txt",
    });
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Saved Successfully!").waitFor();
    const calls = await page.evaluate(() => window.__nembrosaMock.callsOf("plugin:dialog|save").map((c) => c.args));
    assert.deepEqual(calls, [{ title: "Export", defaultPath: "/home/user/Downloads/_CON.txt", filters: [{ name: "Plain text", extensions: ["txt"] }], canCreateDirectories: true }]);
    assert.deepEqual(await page.evaluate(() => window.__written), { "/home/user/Desktop/notes.txt": "Speaker 1\nShort." });
    await page.waitForFunction(() => window.__closed === true);
    assert.equal(await page.getByRole("dialog").count(), 0);
    await page.getByRole("button", { name: "Show in folder" }).click();
    assert.deepEqual(await page.evaluate(() => window.__nembrosaMock.callsOf("open_path").map((c) => c.args)), [{ path: "/home/user/Desktop/notes.txt" }]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test("a PDF is written as its bytes", async () => {
    const { page, context, dialog } = await openDialog({ saveAs: "/home/user/Desktop/board.pdf" });
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Saved Successfully!").waitFor({ timeout: 30_000 });
    const head = await page.evaluate(() => {
      const bytes = window.__written["/home/user/Desktop/board.pdf"];
      return new TextDecoder().decode(new Uint8Array(bytes).subarray(0, 5));
    });
    assert.equal(head, "%PDF-");
    await context.close();
  });

  test("a failed write keeps the dialog open with the error notice", async () => {
    const { page, context, dialog } = await openDialog({ saveAs: "/readonly/out.docx", writeError: "Permission denied (os error 13)",
      stored: { "transcript.exportOptions": { ...OPTIONS, format: "docx" } } });
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.match(await alert.textContent(), /The export failed.*Permission denied \(os error 13\)/);
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await page.evaluate(() => window.__closed), false);
    await context.close();
  });

  for (const [locale, dir, title] of [["en-US", "ltr", "Export"], ["ar-SA", "rtl", "تصدير"]]) {
    test(`the dialog in ${locale}`, async () => {
      const { page, context, problems, dialog } = await openDialog({
        locale,
        the: job({ summary: "Plans hold." }),
        stored: { "transcript.exportOptions": { ...OPTIONS, format: "html", showTimestamps: true }, "transcript.textDirection": dir },
      });
      await dialog.getByRole("heading", { name: title }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dir), dir);
      assert.equal(await page.locator("[data-export-preview] [data-preview-row]").first().getAttribute("dir"), dir);
      await page.screenshot({ path: path.join(artifacts, `export-dialog-${locale}.png`) });
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});
