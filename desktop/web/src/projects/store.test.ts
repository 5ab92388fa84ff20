import { describe, expect, it, vi } from "vitest";
import { MemoryFileSystem, memoryPath } from "../shell/memory-fs";
import type { FileSystem } from "../shell/files";
import { parseProjectStem, projectFolderName, ProjectStore, type RenameStep, type SaveProjectRequest } from "./store";

const PROJECTS = "/home/user/Documents/Nembrosa Daverizezi";
const WHEN = new Date(2025, 0, 31, 9, 5, 0);
const SEGMENTS = [{ start: 0, stop: 150, text: "Hello there.", speaker: 0 }];

function setup(files: Record<string, string | null> = {}) {
  const fs = new MemoryFileSystem().seed(files);
  const log = { warn: vi.fn(), error: vi.fn() };
  const store = new ProjectStore({ fs, path: memoryPath(), now: () => WHEN, log });
  return { fs, log, store };
}

function request(over: Partial<SaveProjectRequest> = {}): SaveProjectRequest {
  return { name: "Team call", sourcePath: "/media/call.mp3", projectsPath: null, createdAt: WHEN, language: "en", modelPath: "/m/base.bin", segments: SEGMENTS, moveSourceMedia: false, ...over };
}

const record = (over: Record<string, unknown> = {}) => JSON.stringify({ version: 1, name: "x", sourcePath: "", createdAt: WHEN.toISOString(), modelPath: null, segments: SEGMENTS, ...over });

describe("project names", () => {
  it.each([
    ["Dr. Smith talk", "Dr. Smith talk"],
    ["interview.MP4", "interview"],
    ["notes.backup.wav", "notes.backup"],
    ["Weekly: plan", "Weekly- plan"],
    ['a/b\\c?d%e*f|g<h>i"j', "a-b-c-d-e-f-g-h-i-j"],
    ["  many \t  blanks\n here ", "many blanks here"],
    ["..hidden", "hidden"],
    ["bell\u0007", "bell"],
    ["...", "transcript"],
    ["", "transcript"],
  ])("%j gives the folder stem %j", (name, stem) => {
    expect(projectFolderName(name)).toBe(stem);
  });

  it("cuts at 120 UTF-16 units without splitting a pair and keeps the folder name within 255 bytes", () => {
    expect(projectFolderName("a".repeat(119) + "😀")).toBe("a".repeat(119));
    expect(projectFolderName("b".repeat(200))).toBe("b".repeat(120));
    // 3-byte characters: 77 of them fill the 231 bytes left beside "-9999999-" and the stamp.
    const cjk = projectFolderName("語".repeat(120));
    expect(cjk).toBe("語".repeat(77));
    expect(new TextEncoder().encode(`${cjk}-9999999-20250131-090500`).length).toBe(255);
    expect(projectFolderName("😀".repeat(60))).toBe("😀".repeat(57));
  });

  it("parses the stamp off a stem, in local time", () => {
    expect(parseProjectStem("Team call-20250131-090500")).toEqual({ name: "Team call", createdAt: WHEN });
    expect(parseProjectStem("-20250131-090500")).toEqual({ name: "-20250131-090500", createdAt: WHEN });
    expect(parseProjectStem("Team call-2-20250131-090500").name).toBe("Team call-2");
    expect(parseProjectStem("no stamp")).toEqual({ name: "no stamp", createdAt: new Date(0) });
  });
});

describe("saving", () => {
  it("writes the folder, the copy and the record, and numbers a second save in the same second", async () => {
    const { fs, store } = setup({ "/media/call.mp3": "MP3" });
    const first = await store.saveProject(request());
    const second = await store.saveProject(request());
    expect(first).toEqual({ recordPath: `${PROJECTS}/Team call-20250131-090500/transcript.json`, mediaPath: `${PROJECTS}/Team call-20250131-090500/audio.mp3` });
    expect(second?.recordPath).toBe(`${PROJECTS}/Team call-2-20250131-090500/transcript.json`);
    expect(fs.text(`${PROJECTS}/Team call-20250131-090500/audio.mp3`)).toBe("MP3");
    expect(fs.text("/media/call.mp3")).toBe("MP3");
    // Key order and tab indentation of a new record.
    expect(fs.text(first!.recordPath)).toBe(
      '{\n\t"version": 1,\n\t"name": "Team call",\n\t"sourcePath": "/media/call.mp3",\n\t"createdAt": "' +
        WHEN.toISOString() +
        '",\n\t"language": "en",\n\t"modelPath": "/m/base.bin",\n\t"segments": [\n\t\t{\n\t\t\t"start": 0,\n\t\t\t"stop": 150,\n\t\t\t"text": "Hello there.",\n\t\t\t"speaker": 0\n\t\t}\n\t],\n\t"audioFile": "audio.mp3"\n}',
    );
    // No temporary or backup files stay behind.
    expect(fs.tree(PROJECTS).filter((p) => /\.(tmp|bak)-/.test(p))).toEqual([]);
  });

  it("moves staged media into the project", async () => {
    const { fs, store } = setup({ "/staging/rec-1.WAV": "WAV" });
    const saved = await store.saveProject(request({ name: "Record-1", sourcePath: "/staging/rec-1.WAV", moveSourceMedia: true }));
    const folder = `${PROJECTS}/Record-1-20250131-090500`;
    expect(saved).toEqual({ recordPath: `${folder}/transcript.json`, mediaPath: `${folder}/audio.WAV` });
    expect(await fs.exists("/staging/rec-1.WAV")).toBe(false);
    expect(JSON.parse(fs.text(saved!.recordPath)!)).toMatchObject({ sourcePath: `${folder}/audio.WAV`, audioFile: "audio.WAV" });
  });

  it("refuses staged media without a usable extension and leaves no folder", async () => {
    const { fs, log, store } = setup({ "/staging/rec-2": "RAW" });
    expect(await store.saveProject(request({ sourcePath: "/staging/rec-2", moveSourceMedia: true }))).toBeNull();
    expect(log.warn).toHaveBeenCalledWith("failed to save transcript:", new Error("Nembrosa Daverizezi-created media has no usable extension: /staging/rec-2"));
    expect(fs.tree(PROJECTS)).toEqual([]);
    expect(fs.text("/staging/rec-2")).toBe("RAW");
  });

  it("keeps an imported file that cannot be copied as the external source", async () => {
    const { fs, log, store } = setup({ "/media/call.mp3": "MP3" });
    fs.fail("copyFile", "/media/call.mp3");
    const saved = await store.saveProject(request());
    expect(saved?.mediaPath).toBe("/media/call.mp3");
    const rec = JSON.parse(fs.text(saved!.recordPath)!);
    expect(rec.audioFile).toBeUndefined();
    expect(rec.sourcePath).toBe("/media/call.mp3");
    expect(log.warn.mock.calls[0]?.[0]).toBe("failed to copy imported media; saving its external source path:");
  });

  it("drops a copy cut short by a full disk and keeps the project without it", async () => {
    const { fs, store } = setup({ "/media/call.mp3": "MP3" });
    fs.copyFile = async (_from, to) => {
      await fs.writeTextFile(to, "MP");
      throw new Error(`cannot write ${to}: No space left on device (os error 28)`);
    };
    const saved = await store.saveProject(request());
    expect(saved?.mediaPath).toBe("/media/call.mp3");
    expect(fs.tree(PROJECTS)).toEqual([`${PROJECTS}/Team call-20250131-090500`, saved!.recordPath]);
  });

  it("removes the half-made folder when the record cannot be written, and keeps staged media", async () => {
    const { fs, store } = setup({ "/staging/rec.webm": "W" });
    fs.fail("writeTextFile", /transcript\.json\.tmp-/);
    expect(await store.saveProject(request({ sourcePath: "/staging/rec.webm", moveSourceMedia: true }))).toBeNull();
    expect(fs.tree(PROJECTS)).toEqual([]);
    expect(fs.text("/staging/rec.webm")).toBe("W");
  });
});

describe("the atomic record write", () => {
  const path = `${PROJECTS}/p-20250131-090500/transcript.json`;

  it("moves the old record aside when the platform will not rename over it", async () => {
    const { fs, store } = setup({ [path]: "old" });
    fs.fail("rename", (p) => p === path, "Access is denied", 1);
    await store.writeJsonAtomically(path, { v: 2 });
    expect(fs.text(path)).toBe('{\n\t"v": 2\n}');
    expect(fs.tree(`${PROJECTS}/p-20250131-090500`)).toEqual([path]);
  });

  it("puts the backup back when the new record cannot take its place", async () => {
    const { fs, log, store } = setup({ [path]: "old" });
    // Every rename of the temporary file fails; moving the record aside works.
    fs.fail("rename", (p) => p.includes(".tmp-"), "Access is denied");
    await expect(store.writeJsonAtomically(path, { v: 2 })).rejects.toThrow("Access is denied");
    expect(fs.text(path)).toBe("old");
    expect(fs.tree(`${PROJECTS}/p-20250131-090500`)).toEqual([path]);
    expect(log.error).not.toHaveBeenCalled();
  });

  it("fails with the rename's error when there was no record", async () => {
    const { fs, store } = setup({ [`${PROJECTS}/p-20250131-090500`]: null });
    fs.fail("rename", (p) => p.includes(".tmp-"), "No space left on device");
    await expect(store.writeJsonAtomically(path, { v: 1 })).rejects.toThrow("No space left on device");
    expect(fs.tree(`${PROJECTS}/p-20250131-090500`)).toEqual([]);
  });
});

describe("reading and updating", () => {
  const path = `${PROJECTS}/Team call-20250131-090500/transcript.json`;

  it("normalizes speaker names, the thread and stray keys", async () => {
    const { store } = setup({
      [path]: record({ speakerNames: { "0": "  Ana  ", x: "Bo", "2": "  " }, thread: [{ question: "q", answer: "a" }, { question: 1 }], audioFile: "../../etc/audio.mp3", extra: 1, segments: [SEGMENTS[0], { start: 1 }] }),
    });
    expect(await store.readProject(path)).toEqual({
      version: 1,
      name: "x",
      sourcePath: "",
      createdAt: WHEN.toISOString(),
      modelPath: null,
      audioFile: "audio.mp3",
      segments: SEGMENTS,
      speakerNames: { "0": "Ana" },
      thread: [{ question: "q", answer: "a" }],
    });
  });

  it("skips what is not a record and makes its updates fail", async () => {
    const { log, store } = setup({ [path]: JSON.stringify({ name: "x" }), "/p/broken.json": "{" });
    expect(await store.readProject(path)).toBeNull();
    expect(log.warn).toHaveBeenCalledWith("skipping malformed transcript:", path);
    expect(await store.updateProjectSummary(path, "s")).toBe(false);
    expect(await store.readProject("/p/broken.json")).toBeNull();
    expect(log.warn.mock.calls.at(-1)?.[0]).toBe("failed to read transcript:");
  });

  it("chains quick edits of one project so none is lost, across a rename", async () => {
    const { fs, store } = setup({ [path]: record({ name: "Team call" }) });
    // Without the chain the second read would see the record before the first write.
    const results = await Promise.all([
      store.updateProjectSummary(path, "Summary text"),
      store.updateProjectSpeakerNames(path, { "0": "Ana" }),
      store.renameProject(path, "Weekly: plan"),
      store.updateProjectThread(path, [{ question: "q", answer: "a" }]),
      store.updateProjectSegments(path, [{ start: 5, stop: 9, text: "New." }]),
    ]);
    expect(results[2]).toMatchObject({ path: `${PROJECTS}/Weekly- plan-20250131-090500/transcript.json`, name: "Weekly- plan" });
    expect(results.filter((r) => r === false)).toEqual([]);
    const after = JSON.parse(fs.text(`${PROJECTS}/Weekly- plan-20250131-090500/transcript.json`)!);
    expect(after).toMatchObject({ name: "Weekly- plan", summary: "Summary text", speakerNames: { "0": "Ana" }, thread: [{ question: "q", answer: "a" }], segments: [{ start: 5, stop: 9, text: "New." }] });
    expect(Object.keys(after)).toEqual(["version", "name", "sourcePath", "createdAt", "modelPath", "segments", "speakerNames", "summary", "thread"]);
    expect(await fs.exists(path)).toBe(false);
    // An empty thread removes the key.
    expect(await store.updateProjectThread(path, [])).toBe(true);
    expect(JSON.parse(fs.text(`${PROJECTS}/Weekly- plan-20250131-090500/transcript.json`)!).thread).toBeUndefined();
  });

  it("finds the media copy only when it exists", async () => {
    const { fs, store } = setup({ [path]: record({ audioFile: "audio.mp3" }) });
    const rec = (await store.readProject(path))!;
    expect(await store.projectMediaPath(path, rec)).toBeNull();
    await fs.writeTextFile(`${PROJECTS}/Team call-20250131-090500/audio.mp3`, "x");
    expect(await store.projectMediaPath(path, rec)).toBe(`${PROJECTS}/Team call-20250131-090500/audio.mp3`);
  });
});

describe("renaming", () => {
  const folder = `${PROJECTS}/Team call-20250131-090500`;

  it("moves the folder, keeps the stamp, follows the own copy and numbers a taken name", async () => {
    const { fs, store } = setup({
      [`${folder}/transcript.json`]: record({ name: "Team call", sourcePath: `${folder}/audio.ogg`, audioFile: "audio.ogg" }),
      [`${folder}/audio.ogg`]: "OGG",
      [`${PROJECTS}/Weekly- plan-20250131-090500/transcript.json`]: record(),
    });
    const renamed = await store.renameProject(`${folder}/transcript.json`, "Weekly: plan");
    const moved = `${PROJECTS}/Weekly- plan-2-20250131-090500`;
    expect(renamed).toEqual({ path: `${moved}/transcript.json`, name: "Weekly- plan", createdAt: WHEN, mediaPath: `${moved}/audio.ogg` });
    expect(JSON.parse(fs.text(`${moved}/transcript.json`)!)).toMatchObject({ name: "Weekly- plan", sourcePath: `${moved}/audio.ogg` });
    expect(fs.text(`${moved}/audio.ogg`)).toBe("OGG");
    expect(fs.isDir(folder)).toBe(false);
  });

  it("moves the folder back when the record cannot be written", async () => {
    const { fs, store } = setup({ [`${folder}/transcript.json`]: record({ name: "Team call" }) });
    // The new record is written, the folder moved, then the record cannot take its place.
    fs.fail("rename", /Renamed-20250131-090500\/transcript\.json\.tmp-/, "No space left on device");
    expect(await store.renameProject(`${folder}/transcript.json`, "Renamed")).toBeNull();
    expect(fs.isDir(folder)).toBe(true);
    expect(fs.isDir(`${PROJECTS}/Renamed-20250131-090500`)).toBe(false);
    expect(JSON.parse(fs.text(`${folder}/transcript.json`)!).name).toBe("Team call");
  });

  // The program ending at a step: that step and everything after it, clean-ups included, never happen.
  function dying(fs: MemoryFileSystem): { fs: FileSystem; kill: () => void } {
    let dead = false;
    const wrapped = new Proxy(fs, {
      get(target, prop, receiver) {
        const value = Reflect.get(target, prop, receiver);
        if (typeof value !== "function") return value;
        return (...args: unknown[]) => (dead ? Promise.reject(new Error("the program has ended")) : value.apply(target, args));
      },
    });
    return { fs: wrapped, kill: () => (dead = true) };
  }

  it.each<["fails" | "dies", RenameStep, string]>([
    ["fails", "write-record", "Team call"],
    ["fails", "move-folder", "Team call"],
    ["fails", "replace-record", "Team call"],
    ["dies", "write-record", "Team call"],
    ["dies", "move-folder", "Team call"],
    ["dies", "replace-record", "Renamed"],
  ])("a rename that %s before %s leaves one project whose folder, record and copy agree", async (how, step, name) => {
    const memory = new MemoryFileSystem().seed({
      [`${folder}/transcript.json`]: record({ name: "Team call", sourcePath: `${folder}/audio.ogg`, audioFile: "audio.ogg" }),
      [`${folder}/audio.ogg`]: "OGG",
    });
    const { fs, kill } = dying(memory);
    const log = { warn: vi.fn(), error: vi.fn() };
    const store = new ProjectStore({
      fs,
      path: memoryPath(),
      now: () => WHEN,
      log,
      beforeRenameStep: (at) => {
        if (at !== step) return;
        if (how === "dies") kill();
        throw new Error(`stopped before ${at}`);
      },
    });
    expect(await store.renameProject(`${folder}/transcript.json`, "Renamed")).toBeNull();
    if (how === "fails") expect(log.error).not.toHaveBeenCalled();

    // The next start of the program.
    const next = new ProjectStore({ fs: memory, path: memoryPath(), now: () => WHEN, log });
    const listed = await next.listProjects(null);
    expect(listed.map((e) => e.name)).toEqual([name]);
    const dir = `${PROJECTS}/${name}-20250131-090500`;
    expect(listed[0]!.path).toBe(`${dir}/transcript.json`);
    expect(await next.readProject(listed[0]!.path)).toMatchObject({ name, sourcePath: `${dir}/audio.ogg`, audioFile: "audio.ogg" });
    expect(memory.tree(PROJECTS)).toEqual([dir, `${dir}/audio.ogg`, `${dir}/transcript.json`]);
  });

  it("writes a new flat file for an older record and removes the old one", async () => {
    const old = `${PROJECTS}/Old talk-20240105-101500.transcript.json`;
    const { fs, store } = setup({ [old]: record({ name: "Old talk", sourcePath: "/media/old.mp3" }) });
    const renamed = await store.renameProject(old, "New talk");
    expect(renamed).toEqual({ path: `${PROJECTS}/New talk-20240105-101500.transcript.json`, name: "New talk", createdAt: new Date(2024, 0, 5, 10, 15, 0), mediaPath: "/media/old.mp3" });
    expect(await fs.exists(old)).toBe(false);
    expect(JSON.parse(fs.text(renamed!.path)!).name).toBe("New talk");
  });
});

describe("listing and deleting", () => {
  const files = {
    [`${PROJECTS}/A-20250131-090500/transcript.json`]: record(),
    [`${PROJECTS}/B-20250201-080000/transcript.json`]: "not json, still listed",
    [`${PROJECTS}/C-20240105-101500.transcript.json`]: record(),
    [`${PROJECTS}/stray.txt`]: "x",
    [`${PROJECTS}/no-record-20250101-000000/audio.mp3`]: "x",
  };

  it("lists folders with a record and flat records, newest first, and nothing else", async () => {
    const { store } = setup(files);
    expect(await store.listProjects(null)).toEqual([
      { path: `${PROJECTS}/B-20250201-080000/transcript.json`, name: "B", createdAt: new Date(2025, 1, 1, 8, 0, 0) },
      { path: `${PROJECTS}/A-20250131-090500/transcript.json`, name: "A", createdAt: WHEN },
      { path: `${PROJECTS}/C-20240105-101500.transcript.json`, name: "C", createdAt: new Date(2024, 0, 5, 10, 15, 0) },
    ]);
    expect(await store.listProjects("/elsewhere/missing")).toEqual([]);
  });

  it("clears what interrupted writes left, keeping the newest complete record of each folder", async () => {
    const a = `${PROJECTS}/A-20250131-090500`;
    const b = `${PROJECTS}/B-20250201-080000`;
    const c = `${PROJECTS}/C-20250202-080000`;
    const { fs, store } = setup({
      [`${a}/transcript.json`]: record({ name: "A", summary: "old" }),
      [`${a}/transcript.json.tmp-1700000000000-1`]: record({ name: "A", summary: "older" }),
      [`${a}/transcript.json.tmp-1700000000000-2`]: record({ name: "A", summary: "newest" }),
      [`${a}/transcript.json.tmp-1700000000001-3`]: '{\n\t"version": 1,\n\t"na',
      [`${a}/transcript.json.tmp-1700000000000-4`]: record({ name: "Other" }),
      [`${b}/transcript.json.bak-1700000000000-5`]: record({ name: "B" }),
      [`${b}/transcript.json.tmp-1700000000000-5`]: "cut",
      [`${c}/transcript.json.tmp-1700000000000-6`]: "cut short",
      [`${PROJECTS}/D-20240105-101500.transcript.json.tmp-1700000000000-7`]: record({ name: "D" }),
      [`${a}/audio.mp3.tmp-1-1`]: "not ours",
      [`${PROJECTS}/notes.json.tmp-1-1`]: "not ours either",
    });
    expect((await store.listProjects(null)).map((e) => e.name)).toEqual(["B", "A"]);
    expect(fs.tree(PROJECTS)).toEqual([
      a,
      `${a}/audio.mp3.tmp-1-1`,
      `${a}/transcript.json`,
      b,
      `${b}/transcript.json`,
      c,
      `${PROJECTS}/notes.json.tmp-1-1`,
    ]);
    expect(JSON.parse(fs.text(`${a}/transcript.json`)!).summary).toBe("newest");
    expect(JSON.parse(fs.text(`${b}/transcript.json`)!).name).toBe("B");
  });

  it("leaves the temporary record of a write still going alone", async () => {
    const a = `${PROJECTS}/A-20250131-090500/transcript.json`;
    const { fs, store } = setup({ [a]: record({ name: "A" }) });
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const rename = fs.rename.bind(fs);
    fs.rename = async (from, to) => {
      if (from.includes(".tmp-")) await held;
      return rename(from, to);
    };
    const update = store.updateProjectSummary(a, "new");
    await vi.waitFor(() => expect(fs.tree(PROJECTS).some((p) => p.includes(".tmp-"))).toBe(true));
    expect((await store.listProjects(null)).map((e) => e.name)).toEqual(["A"]);
    release();
    expect(await update).toBe(true);
    expect(JSON.parse(fs.text(a)!).summary).toBe("new");
    expect(fs.tree(PROJECTS).filter((p) => p.includes(".tmp-"))).toEqual([]);
  });

  it("deletes all it can and counts the rest", async () => {
    const { fs, store } = setup(files);
    fs.fail("remove", `${PROJECTS}/A-20250131-090500`, "Device or resource busy");
    expect(await store.deleteAllProjects(null)).toEqual({ deleted: 2, failed: 1 });
    expect(fs.tree(PROJECTS)).toEqual([
      `${PROJECTS}/A-20250131-090500`,
      `${PROJECTS}/A-20250131-090500/transcript.json`,
      `${PROJECTS}/no-record-20250101-000000`,
      `${PROJECTS}/no-record-20250101-000000/audio.mp3`,
      `${PROJECTS}/stray.txt`,
    ]);
  });

  it("deletes nothing outside the projects folder, nor the folder itself", async () => {
    const { fs, log, store } = setup({
      "/home/user/work/transcript.json": record(),
      "/home/user/work/thesis.docx": "x",
      [`${PROJECTS}/transcript.json`]: record(),
      [`${PROJECTS}/A-20250131-090500/sub/transcript.json`]: record(),
      "/home/user/notes.transcript.json": record(),
    });
    for (const path of [
      "/home/user/work/transcript.json",
      `${PROJECTS}/transcript.json`,
      `${PROJECTS}/A-20250131-090500/sub/transcript.json`,
      `${PROJECTS}/../transcript.json`,
      "/home/user/notes.transcript.json",
      `${PROJECTS}/stray.txt`,
    ])
      expect(await store.deleteProject(path, null), path).toBe(false);
    expect(log.warn.mock.calls.every((c) => c[0] === "failed to delete transcript:")).toBe(true);
    expect(fs.log.filter((l) => l.startsWith("remove"))).toEqual([]);
    expect(fs.text("/home/user/work/thesis.docx")).toBe("x");
  });
});
