// Projects and auto-export in the real program: the page's store and export run
// go through the shell's fs and path plugins into the temporary home, and the
// auto-export settings page is drawn in English and Arabic.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { appUnderTest } from "./harness.mjs";
import { decodePng, imageStats } from "./png.mjs";

const ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";
const SEGMENTS = [
  { start: 0, stop: 180, text: "Welcome to the weekly call.", speaker: 0 },
  { start: 180, stop: 420, text: "Let us go through the plan.", speaker: 1 },
];

let media;
let exportsDir;
const app = appUnderTest("projects", {
  before,
  after,
  prepare: (h) => {
    media = path.join(h.dirs.home, "Talks", "Team call.mp3");
    fs.mkdirSync(path.dirname(media), { recursive: true });
    fs.writeFileSync(media, Buffer.from([0x49, 0x44, 0x33, 0x04, 0x00, 0xff]));
    exportsDir = path.join(h.dirs.home, ".hidden", "Exports");
  },
});

const projectsDir = () => path.join(app.h.dirs.home, "Documents", "Nembrosa Daverizezi");
const settled = () => app.s.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Runs `fn(...args)` in the page; each function imports the export entry
// (store, auto-export, facades) itself, since the page policy allows no eval.
const inPage = (fn, ...args) => app.s.evaluate(fn, ...args);
const ENTRY = "/assets/export.js";

describe("projects and auto-export in the program", () => {
  let recordPath;

  test("a project saved through the store lands in the projects folder", async () => {
    const saved = await inPage(
      async (entry, sourcePath, segments) =>
        (await import(entry)).projectStore.saveProject({ name: "Team call.mp3", sourcePath, projectsPath: null, segments, moveSourceMedia: false, language: "en", modelPath: null }),
      ENTRY,
      media,
      SEGMENTS,
    );
    assert.ok(saved, "the save returned null");
    const folders = fs.readdirSync(projectsDir());
    assert.equal(folders.length, 1);
    assert.match(folders[0], /^Team call-\d{8}-\d{6}$/);
    const folder = path.join(projectsDir(), folders[0]);
    recordPath = path.join(folder, "transcript.json");
    assert.deepEqual(saved, { recordPath, mediaPath: path.join(folder, "audio.mp3") });
    assert.deepEqual(fs.readFileSync(path.join(folder, "audio.mp3")), fs.readFileSync(media));
    const text = fs.readFileSync(recordPath, "utf8");
    assert.ok(text.startsWith('{\n\t"version": 1,\n\t"name": "Team call.mp3",'), text.slice(0, 80));
    assert.deepEqual(JSON.parse(text).segments, SEGMENTS);
    assert.deepEqual(fs.readdirSync(folder).sort(), ["audio.mp3", "transcript.json"]);
  });

  test("after a restart it is listed, renamed and deleted", async () => {
    await app.s.delete();
    app.s = await app.h.newSession();
    await app.s.waitForPage();
    const listed = await inPage(async (entry) => (await (await import(entry)).projectStore.listProjects(null)).map((e) => ({ path: e.path, name: e.name })), ENTRY);
    assert.deepEqual(listed, [{ path: recordPath, name: "Team call" }]);

    const renamed = await inPage(async (entry, p) => (await import(entry)).projectStore.renameProject(p, "Weekly: plan"), ENTRY, recordPath);
    const stamp = path.basename(path.dirname(recordPath)).slice("Team call".length);
    const moved = path.join(projectsDir(), `Weekly- plan${stamp}`);
    assert.equal(renamed.path, path.join(moved, "transcript.json"));
    assert.equal(renamed.mediaPath, path.join(moved, "audio.mp3"));
    assert.deepEqual(fs.readdirSync(projectsDir()), [`Weekly- plan${stamp}`]);
    assert.equal(JSON.parse(fs.readFileSync(renamed.path, "utf8")).name, "Weekly- plan");

    // A path outside the projects folder is refused; the project itself goes.
    const outside = path.join(app.h.dirs.home, "Talks", "transcript.json");
    fs.writeFileSync(outside, "{}");
    const deleted = await inPage(
      async (entry, outsidePath, p) => {
        const m = await import(entry);
        return [await m.projectStore.deleteProject(outsidePath, null), await m.projectStore.deleteProject(p, null)];
      },
      ENTRY,
      outside,
      renamed.path,
    );
    assert.deepEqual(deleted, [false, true]);
    assert.deepEqual(fs.readdirSync(projectsDir()), []);
    assert.ok(fs.existsSync(outside) && fs.existsSync(media));
  });

  test("auto-export writes VTT, SRT and PDF beside the media and into a chosen folder", async () => {
    const run = (destination, folder) =>
      inPage(
        async (entry, destination, folder, job) => {
          const m = await import(entry);
          // Beside the media: the backend's free name (get_path_dst).
          const io = m.shellExportIo(null);
          const settings = { enabled: true, formats: ["vtt", "srt", "pdf"], destination, folder, replace: false };
          const options = { direction: "ltr", theme: "light", showTimestamps: true, showSpeakers: true, speakerLabel: "Speaker", labels: { transcript: "Transcript", summary: "Summary" }, lines: "original" };
          const messages = { skipped: (names) => `already had ${names}`, fallback: "the recording's folder is read-only" };
          const result = await m.autoExport(job, settings, options, io, messages);
          // The PDF read back through the plugin's byte reply.
          const pdf = result.paths.find((p) => p.endsWith(".pdf"));
          const bytes = pdf ? await window.__NEMBROSA__.fs.readFile(pdf) : null;
          return { result, readBack: bytes ? { isBytes: bytes instanceof Uint8Array, length: bytes.length } : null };
        },
        ENTRY,
        destination,
        folder,
        { name: "Team call.mp3", path: media, segments: SEGMENTS },
      );

    const beside = await run("beside", null);
    const talks = path.dirname(media);
    const expected = ["Team call.vtt", "Team call.srt", "Team call.pdf"];
    assert.deepEqual(beside.result, {
      status: "exported",
      paths: expected.map((n) => path.join(talks, n)),
      formats: ["vtt", "srt", "pdf"],
      folder: talks,
    });
    const chosen = await run("folder", exportsDir);
    assert.deepEqual(chosen.result.paths, expected.map((n) => path.join(exportsDir, n)));
    for (const dir of [talks, exportsDir]) {
      assert.ok(fs.readFileSync(path.join(dir, "Team call.vtt"), "utf8").startsWith("WEBVTT"));
      assert.match(fs.readFileSync(path.join(dir, "Team call.srt"), "utf8"), /^1\n00:00:00,000 --> 00:00:01,800\n/);
      const pdf = fs.readFileSync(path.join(dir, "Team call.pdf"));
      assert.equal(pdf.subarray(0, 5).toString("latin1"), "%PDF-");
    }
    assert.deepEqual(chosen.readBack, { isBytes: true, length: fs.statSync(path.join(exportsDir, "Team call.pdf")).size });

    // A second run into the chosen folder finds every file there and skips.
    const again = await run("folder", exportsDir);
    assert.deepEqual(again.result, {
      status: "skipped",
      paths: [],
      formats: [],
      folder: exportsDir,
      detail: "already had Team call.vtt, Team call.srt, Team call.pdf",
    });
  });

  test("the auto-export page opens by name, in English and in Arabic", async () => {
    const open = async () => {
      await app.s.evaluate(() => window.dispatchEvent(new CustomEvent("nembrosa:open-settings", { detail: { scrollTo: "auto-export" } })));
      await app.s.waitFor(() => document.querySelector('[data-settings-page="auto-export"]') !== null, { what: "the auto-export page" });
      await app.s.evaluate(() => document.fonts.ready);
      await settled();
    };
    await open();
    const english = await app.s.evaluate(() => document.querySelector('[data-settings-page="auto-export"]').innerText);
    for (const text of ["Auto-export", "Formats", "Next to each recording", "interview.mp4 → interview.vtt in the same folder", "Replace files that already exist"])
      assert.ok(english.includes(text), `missing ${text} in ${english}`);
    const stats = imageStats(decodePng(await app.s.screenshot("auto-export-page.png")));
    assert.ok(stats.colours >= 8 && stats.stddev > 1, `blank screenshot: ${JSON.stringify(stats)}`);

    await app.s.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    await app.s.click(await app.s.find('nav button[aria-label="Language"]'));
    const value = await app.s.cmd("POST", "/element", { using: "xpath", value: '//*[@role="dialog"]//button[normalize-space()="العربية"]' });
    await app.s.click(value[ELEMENT_KEY]);
    await app.s.waitFor(() => document.documentElement.dir === "rtl", { what: "right to left" });
    await open();
    const arabic = await app.s.evaluate(() => document.querySelector('[data-settings-page="auto-export"]').innerText);
    for (const text of ["التصدير التلقائي", "الصيغ", "بجانب كل تسجيل"]) assert.ok(arabic.includes(text), `missing ${text} in ${arabic}`);
    await app.s.screenshot("auto-export-page-ar.png");
  });
});
