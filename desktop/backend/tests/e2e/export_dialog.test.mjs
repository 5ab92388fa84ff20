// The export dialog in the real program: a page script opens it for a job of its
// own through the dialog's entry in the embedded assets; the system's save dialog
// is answered with real key events, and the files are read back from disk.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { appUnderTest, artifactsDir, until } from "./harness.mjs";

const app = appUnderTest("export_dialog", {
  before,
  after,
  prepare: (h) => {
    fs.mkdirSync(path.join(h.dirs.home, "Downloads"), { recursive: true });
    // Focus for the save dialog needs a window manager; it dies with the harness.
    h.children.push(spawn("openbox", ["--sm-disable"], { env: h.env(), stdio: "ignore" }));
  },
});

const JOB = {
  id: "e2e-export",
  name: "Board meeting",
  path: "/nowhere/Board meeting.wav",
  source: "file",
  status: "done",
  progress: 100,
  summary: "Numbers are up.",
  segments: [
    { start: 6345, stop: 6500, text: "Welcome to the board.", speaker: 0 },
    { start: 6500, stop: 7210, text: "The numbers --> are up.", speaker: 1 },
    { start: 372345, stop: 372500, text: "Closing words." },
  ],
};

const x11 = (tool, args) => spawnSync(tool, args, { env: app.h.env(), encoding: "utf8", timeout: 10_000 });
const shot = (name) => {
  const file = path.join(artifactsDir(), name);
  x11("import", ["-window", "root", file]);
  assert.ok(fs.statSync(file).size > 1000, `${name} is empty`);
};

// Opens the dialog and picks `format` as a user would.
async function openDialog(format) {
  await app.s.evaluate(async (job) => {
    const m = await import("/assets/export-dialog.js");
    window.__exportClosed = false;
    void m.openExportDialog(job).then(() => (window.__exportClosed = true));
  }, JOB);
  await app.s.waitFor(() => document.querySelector("[data-export-preview]") !== null, { what: "the export dialog" });
  await app.s.click(await app.s.find(`[data-format="${format}"]`));
  await app.s.waitFor((f) => document.querySelector(`[data-export-preview="${f}"]`) !== null, { what: `the ${format} preview` }, format);
}

// Presses "Save", answers the save dialog (Return alone takes the proposed name),
// and waits for the dialog to close after the success notice.
async function save({ typed = null, screenshot = null } = {}) {
  await app.s.execute(() => [...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent === "Save").click());
  const id = await until(() => x11("xdotool", ["search", "--onlyvisible", "--name", "^Export$"]).stdout.trim().split("\n")[0], "the save dialog");
  await sleep(500); // the chooser fills its list after it maps
  x11("xdotool", ["windowactivate", "--sync", id]);
  if (screenshot) shot(screenshot);
  if (typed !== null) {
    // The name field has the focus; a full path there picks the folder too.
    x11("xdotool", ["key", "ctrl+a"]);
    x11("xdotool", ["type", "--delay", "20", typed]);
  }
  x11("xdotool", ["key", "Return"]);
  await app.s.waitFor(() => window.__exportClosed === true, { what: "the dialog to close", timeoutMs: 30_000 });
  assert.match(await app.s.execute(() => document.body.textContent), /Saved Successfully!/);
}

describe("the export dialog in the program", () => {
  const out = () => path.join(app.h.dirs.home, "exports");

  before(() => fs.mkdirSync(out(), { recursive: true }));

  test("a PDF saved under the proposed name in the downloads folder", async () => {
    await openDialog("pdf");
    await app.s.screenshot("export-dialog-en-US.png");
    await save({ screenshot: "export-dialog-save-en-US.png" });
    const file = path.join(app.h.dirs.home, "Downloads", "Board meeting.pdf");
    await until(() => fs.existsSync(file) && fs.statSync(file).size > 0, "the PDF on disk");
    const text = execFileSync("pdftotext", [file, "-"], { encoding: "utf8" }).replace(/\s+/g, " ");
    for (const s of ["Board meeting", "Speaker 1", "Welcome to the board.", "The numbers --> are up.", "Closing words."])
      assert.ok(text.includes(s), `${s} not in: ${text}`);
    assert.match(text, /1 ?\/ ?1/);
  });

  test("a DOCX saved where the save dialog says", async () => {
    await openDialog("docx");
    const file = path.join(out(), "minutes.docx");
    await save({ typed: file });
    await until(() => fs.existsSync(file) && fs.statSync(file).size > 0, "the DOCX on disk");
    const xml = execFileSync("unzip", ["-p", file, "word/document.xml"], { encoding: "utf8" });
    const texts = [...xml.matchAll(/<w:t(?:\s[^>]*)?>([^<]*)<\/w:t>/g)].map((m) => m[1]);
    assert.deepEqual(texts, ["Board meeting", "Speaker 1", "Welcome to the board.", "Speaker 2", "The numbers --&gt; are up.", "Closing words."]);
  });

  test("an SRT saved where the save dialog says, its cues timed whatever the stored switch", async () => {
    await openDialog("srt");
    const file = path.join(out(), "subtitles.srt");
    await save({ typed: file });
    await until(() => fs.existsSync(file), "the SRT on disk");
    assert.equal(
      fs.readFileSync(file, "utf8"),
      "1\n00:01:03,450 --> 00:01:05,000\n[Speaker 1] Welcome to the board.\n\n" +
        "2\n00:01:05,000 --> 00:01:12,100\n[Speaker 2] The numbers -> are up.\n\n" +
        "3\n01:02:03,450 --> 01:02:05,000\nClosing words.",
    );
    const stored = await app.s.evaluate(async () => (await window.__NEMBROSA__.store.load("app_config.json")).get("transcript.exportOptions"));
    assert.deepEqual(stored, { format: "srt", content: "transcript", theme: "light", showTimestamps: false, showSpeakers: true });
  });

  test("the dialog in Arabic", async () => {
    await app.s.evaluate(async () => {
      const store = await window.__NEMBROSA__.store.load("app_config.json");
      await store.set("general.displayLanguage", "ar-SA");
      await store.set("transcript.textDirection", "rtl");
      await store.save();
    });
    await app.s.execute(() => location.reload());
    await app.s.waitForPage();
    await app.s.waitFor(() => document.documentElement.dir === "rtl", { what: "the Arabic page" });
    await openDialog("html");
    assert.match(await app.s.execute(() => document.querySelector("[role=dialog] h2").textContent), /^تصدير$/);
    assert.equal(await app.s.execute(() => document.querySelector("[data-preview-row]").getAttribute("dir")), "rtl");
    await app.s.screenshot("export-dialog-ar-SA.png");
    shot("export-dialog-screen-ar-SA.png");
  });
});
