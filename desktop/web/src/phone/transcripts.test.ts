import { afterEach, describe, expect, it } from "vitest";
import type { SaveProjectRequest } from "../projects/store";
import { resetToastsForTests, toast } from "../views/toast";
import { phoneTranscriptSaver } from "./transcripts";

afterEach(() => resetToastsForTests());

function saver(settings: Record<string, unknown> = {}, fail: () => boolean = () => false) {
  const saved: SaveProjectRequest[] = [];
  let changed = 0;
  const save = phoneTranscriptSaver({
    settings: { get: <T,>(key: string, fallback: T) => (key in settings ? (settings[key] as T) : fallback) },
    store: {
      saveProject: async (r) => {
        if (fail()) return null;
        saved.push(r);
        return { recordPath: `/p/${saved.length}/transcript.json`, mediaPath: null };
      },
    },
    changed: () => void changed++,
  });
  return { save, saved, changed: () => changed };
}

const seg = (start: number, text = "hello") => ({ start, stop: start + 100, text });
const done = (extra: Record<string, unknown> = {}) => ({
  state: "done",
  savedPath: "/staging/phone-1.m4a",
  name: " Standup ",
  segments: [seg(0), { start: "1", stop: 2, text: "bad" }, seg(100)],
  language: "en",
  modelPath: "/models/ggml-tiny.bin",
  ...extra,
});

describe("phone transcripts as projects", () => {
  it("saves a done transcript once as a recording project, moving the audio in", async () => {
    const s = saver({ "transcription.projectsPath": "/home/u/T" });
    expect(await s.save(done())).toBe(true);
    expect(await s.save(done())).toBe(false);
    expect(s.saved).toEqual([
      {
        name: "Record-Standup",
        sourcePath: "/staging/phone-1.m4a",
        projectsPath: "/home/u/T",
        moveSourceMedia: true,
        segments: [seg(0), seg(100)],
        language: "en",
        modelPath: "/models/ggml-tiny.bin",
      },
    ]);
    expect(s.changed()).toBe(1);
    expect(toast.list().map((n) => [n.title, n.body])).toEqual([["Phone transcription saved", "Record-Standup"]]);
  });

  it("makes no project with saving off, for other states or without usable segments", async () => {
    const off = saver({ "transcription.saveTranscripts": false });
    expect(await off.save(done())).toBe(false);
    const on = saver();
    expect(await on.save({ ...done(), state: "transcribing" })).toBe(false);
    expect(await on.save(done({ segments: [{ start: 0, stop: 1 }] }))).toBe(false);
    expect([...off.saved, ...on.saved]).toEqual([]);
  });

  it("tries a failed save again when the event repeats", async () => {
    let failing = true;
    const s = saver({}, () => failing);
    expect(await s.save(done())).toBe(false);
    expect(s.changed()).toBe(0);
    failing = false;
    expect(await s.save(done())).toBe(true);
    expect(s.saved).toHaveLength(1);
  });

  it("without a saved path keys on name, count and first start, and falls back to the default name", async () => {
    const s = saver();
    const bare = { state: "done", saved_path: "", name: "  ", segments: [seg(5)], model_path: "/m.bin" };
    expect(await s.save(bare)).toBe(true);
    expect(await s.save(bare)).toBe(false);
    expect(await s.save({ ...bare, segments: [seg(6)] })).toBe(true);
    expect(s.saved[0]).toMatchObject({ name: "Record-Phone recording", sourcePath: null, modelPath: "/m.bin" });
    expect(s.saved[0]).not.toHaveProperty("language");
  });
});
