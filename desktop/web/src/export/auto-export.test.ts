import { describe, expect, it, vi } from "vitest";
import { translate } from "../i18n/catalogue";
import { ProjectStore } from "../projects/store";
import { MemoryFileSystem, memoryPath, posixBasename, posixDirname, posixJoin } from "../shell/memory-fs";
import {
  autoExport,
  autoExportRowText,
  autoExportSummary,
  autoExportTexts,
  commonExportFolder,
  countExportResults,
  isPermissionError,
  readAutoExportSettings,
  type AutoExportResult,
  type AutoExportSettings,
  type ExportIo,
  type ExportJob,
} from "./auto-export";

vi.mock("./pdf", () => ({
  // The real renderer is covered by its own tests; here only the bytes matter.
  renderPdf: async () => new TextEncoder().encode("%PDF-1.3 test"),
}));

const PROJECTS = "/home/user/Documents/Nembrosa Daverizezi";
const t = (key: Parameters<typeof translate>[0], params?: Record<string, string | number>) => translate(key, params);
const messages = autoExportTexts(t);
const OPTIONS = {
  direction: "ltr" as const,
  theme: "light" as const,
  showTimestamps: true,
  showSpeakers: true,
  speakerLabel: "Speaker",
  labels: { transcript: "Transcript", summary: "Summary" },
  lines: "original" as const,
};
const JOB: ExportJob = {
  name: "interview.mp4",
  path: "/media/talks/interview.mp4",
  segments: [
    { start: 0, stop: 150, text: "Hello there.", speaker: 0 },
    { start: 150, stop: 320, text: "Welcome back.", speaker: 1 },
  ],
};

// The program's io over the in-memory file system; "beside" picks a free
// name next to the media as the backend does.
function setup(files: Record<string, string | null> = {}) {
  const fs = new MemoryFileSystem().seed({ "/media/talks/interview.mp4": "MP4", ...files });
  const store = new ProjectStore({ fs, path: memoryPath(), log: { warn: vi.fn(), error: vi.fn() } });
  const io: ExportIo = {
    besidePath: async (source, suffix) => {
      const stem = posixBasename(source).replace(/\.[^.]*$/, "");
      for (let n = 1; ; n++) {
        const candidate = posixJoin(posixDirname(source), n === 1 ? stem + suffix : `${stem} (${n})${suffix}`);
        if (!(await fs.exists(candidate))) return candidate;
      }
    },
    projectsFolder: () => store.projectsFolder(null),
    join: async (...p) => posixJoin(...p),
    dirname: async (p) => posixDirname(p),
    exists: (p) => fs.exists(p),
    mkdir: (p) => fs.mkdir(p, { recursive: true }),
    writeText: (p, text) => fs.writeTextFile(p, text),
    writeBytes: (p, bytes) => fs.writeFile(p, bytes),
  };
  return { fs, io };
}

const settings = (over: Partial<AutoExportSettings>): AutoExportSettings => ({ ...readAutoExportSettings(undefined), enabled: true, ...over });

describe("auto-export runs", () => {
  it.each<[string, Partial<AutoExportSettings>, Record<string, string | null>, Partial<AutoExportResult>]>([
    [
      "both targets present: skipped",
      { formats: ["vtt", "srt"], destination: "projects" },
      { [`${PROJECTS}/interview.vtt`]: "old", [`${PROJECTS}/interview.srt`]: "old" },
      { status: "skipped", paths: [], formats: [], folder: PROJECTS, detail: "already had interview.vtt, interview.srt" },
    ],
    [
      "only the first present: the second written",
      { formats: ["vtt", "srt"], destination: "projects" },
      { [`${PROJECTS}/interview.vtt`]: "old" },
      { status: "exported", paths: [`${PROJECTS}/interview.srt`], formats: ["srt"], folder: PROJECTS, detail: "already had interview.vtt" },
    ],
    [
      "replace on: overwritten",
      { formats: ["vtt"], destination: "projects", replace: true },
      { [`${PROJECTS}/interview.vtt`]: "old" },
      { status: "exported", paths: [`${PROJECTS}/interview.vtt`], formats: ["vtt"], folder: PROJECTS },
    ],
    [
      "folder without a folder: the projects folder",
      { formats: ["md"], destination: "folder", folder: null },
      {},
      { status: "exported", paths: [`${PROJECTS}/interview.md`], formats: ["md"], folder: PROJECTS },
    ],
    [
      "a chosen folder, made with its parents",
      { formats: ["normal", "pdf"], destination: "folder", folder: "/exports/new/deep" },
      {},
      { status: "exported", paths: ["/exports/new/deep/interview.txt", "/exports/new/deep/interview.pdf"], formats: ["normal", "pdf"], folder: "/exports/new/deep" },
    ],
    [
      "beside: a taken name gets a free one, never skipped",
      { formats: ["vtt", "srt"], destination: "beside" },
      { "/media/talks/interview.vtt": "old" },
      { status: "exported", paths: ["/media/talks/interview (2).vtt", "/media/talks/interview.srt"], formats: ["vtt", "srt"], folder: "/media/talks" },
    ],
    [
      "empty formats: WebVTT",
      { formats: [], destination: "projects" },
      {},
      { status: "exported", paths: [`${PROJECTS}/interview.vtt`], formats: ["vtt"], folder: PROJECTS },
    ],
  ])("%s", async (_name, over, files, expected) => {
    const { fs, io } = setup(files);
    const result = await autoExport(JOB, settings(over), OPTIONS, io, messages);
    expect(result).toEqual({ paths: [], formats: [], folder: "", ...expected });
    for (const p of result.paths) expect(fs.bytes(p)?.length).toBeGreaterThan(0);
    // What was skipped is left as it was.
    for (const [p, content] of Object.entries(files)) if (!result.paths.includes(p) && content !== null) expect(fs.text(p)).toBe(content);
  });

  it("writes every format into the projects folder when the media's folder refuses writes", async () => {
    const { fs, io } = setup();
    fs.fail("writeTextFile", /^\/media\//, "Permission denied (os error 13)");
    const result = await autoExport(JOB, settings({ formats: ["vtt", "srt", "pdf"] }), OPTIONS, io, messages);
    expect(result).toEqual({
      status: "fallback",
      paths: [`${PROJECTS}/interview.vtt`, `${PROJECTS}/interview.srt`, `${PROJECTS}/interview.pdf`],
      formats: ["vtt", "srt", "pdf"],
      folder: PROJECTS,
      detail: "the recording's folder is read-only",
    });
    expect(fs.tree("/media")).toEqual(["/media/talks", "/media/talks/interview.mp4"]);
  });

  it("fails with the second error when the fallback fails too, and keeps earlier files of a failed run", async () => {
    const { fs, io } = setup();
    fs.fail("writeFile", /\.pdf$/, "Read-only file system (os error 30)");
    const both = await autoExport(JOB, settings({ formats: ["vtt", "pdf"] }), OPTIONS, io, messages);
    expect(both).toEqual({ status: "failed", paths: [], formats: [], folder: "", detail: `writeFile ${PROJECTS}/interview.pdf: Read-only file system (os error 30)` });
    // The first run wrote the VTT beside the media before the PDF failed; the fallback wrote it again.
    expect(fs.text("/media/talks/interview.vtt")).toContain("WEBVTT");
    expect(fs.text(`${PROJECTS}/interview.vtt`)).toContain("WEBVTT");

    const { fs: fs2, io: io2 } = setup();
    fs2.fail("mkdir", "/exports", "No space left on device");
    const other = await autoExport(JOB, settings({ formats: ["vtt"], destination: "folder", folder: "/exports" }), OPTIONS, io2, messages);
    expect(other).toEqual({ status: "failed", paths: [], formats: [], folder: "", detail: "mkdir /exports: No space left on device" });
  });

  it("exports transcript and summary when the job has one", async () => {
    const { fs, io } = setup();
    const job = { ...JOB, summary: "Short **summary**.", speakerNames: { 0: "Ana" } };
    await autoExport(job, settings({ formats: ["normal", "vtt", "json", "docx"], destination: "projects" }), OPTIONS, io, messages);
    const txt = fs.text(`${PROJECTS}/interview.txt`)!;
    expect(txt).toContain("Summary");
    expect(txt).toContain("Transcript");
    expect(txt).toContain("Short **summary**.");
    expect(txt).toContain("Ana");
    expect(fs.text(`${PROJECTS}/interview.vtt`)).toContain("NOTE Summary");
    expect(JSON.parse(fs.text(`${PROJECTS}/interview.json`)!).summary).toBe("Short **summary**.");
    // DOCX is a zip archive.
    expect([...fs.bytes(`${PROJECTS}/interview.docx`)!.slice(0, 2)]).toEqual([0x50, 0x4b]);
  });
});

describe("reading results", () => {
  const r = (status: AutoExportResult["status"], folder: string, detail?: string): AutoExportResult => ({ status, paths: [], formats: status === "exported" ? ["vtt", "normal"] : [], folder, ...(detail ? { detail } : {}) });

  it("counts, finds the shared folder and words each row", () => {
    const results = [r("exported", "/a"), r("skipped", "/a", "already had x.vtt"), r("fallback", "/a", "the recording's folder is read-only"), r("failed", "")];
    expect(countExportResults(results)).toEqual({ exported: 1, skipped: 1, fallback: 1, failed: 1 });
    expect(countExportResults([])).toEqual({ exported: 0, skipped: 0, fallback: 0, failed: 0 });
    expect(commonExportFolder(results)).toBe("/a");
    expect(commonExportFolder([...results, r("exported", "/b")])).toBeNull();
    expect(commonExportFolder([r("failed", "")])).toBeNull();

    expect(results.map((x) => autoExportRowText(x, t))).toEqual([
      "exported .vtt .txt",
      "already had x.vtt, skipped",
      "exported to the projects folder, the recording's folder is read-only",
      "export failed: ",
    ]);
    expect(autoExportRowText(r("exported", "/a", "already had x.srt"), t)).toBe("exported .vtt .txt · already had x.srt");
  });

  it.each<[Partial<AutoExportSettings>, string]>([
    [{ formats: ["vtt", "normal"], destination: "beside" }, "VTT, TXT · Next to each recording"],
    [{ formats: [], destination: "projects" }, "VTT · The projects folder"],
    [{ formats: ["pdf"], destination: "folder", folder: "/home/u/Exports" }, "PDF · /home/u/Exports"],
    [{ formats: ["docx", "md"], destination: "folder", folder: null }, "DOCX, MD · A folder I choose"],
  ])("summarizes %j as %j", (over, text) => {
    expect(autoExportSummary(settings(over), t)).toBe(text);
  });

  it("reads stored settings whole, with defaults for what is missing or wrong", () => {
    expect(readAutoExportSettings(undefined)).toEqual({ enabled: false, formats: ["vtt"], destination: "beside", folder: null, replace: false });
    // No formats, or none this version knows, means the default ones.
    for (const formats of [[], ["exe"], "vtt"]) expect(readAutoExportSettings({ enabled: true, formats }).formats).toEqual(["vtt"]);
    expect(readAutoExportSettings({ enabled: true, formats: ["srt", "exe", "srt", 3], destination: "moon", folder: "", replace: 1 })).toEqual({
      enabled: true,
      formats: ["srt"],
      destination: "beside",
      folder: null,
      replace: false,
    });
  });

  it.each([
    ["Permission denied (os error 13)", true],
    ["EACCES: open", true],
    ["Read-only file system (os error 30)", true],
    ["Access is denied.", true],
    ["operation not permitted: EPERM", true],
    ["No space left on device", false],
    ["No such file or directory", false],
  ])("%j is a permission error: %s", (text, yes) => {
    expect(isPermissionError(new Error(text))).toBe(yes);
  });
});
