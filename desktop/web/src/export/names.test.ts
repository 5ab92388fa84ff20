import { describe, expect, test } from "vitest";
import { exportFileName, jobDisplayName, stripMediaExtension } from "./names";

const utf8 = (s: string) => new TextEncoder().encode(s).length;

describe("names", () => {
  test.each([
    ["clip.MP4", "clip"],
    ["a.b.wav", "a.b"],
    [".mp3", ".mp3"],
    ["notes.docx", "notes.docx"],
    ["song.flac.txt", "song.flac.txt"],
    ["noext", "noext"],
  ])("strip %s", (name, expected) => {
    expect(stripMediaExtension(name)).toBe(expected);
  });

  test.each([
    ["talk.m4a", undefined, "File-talk"],
    ["talk.m4a", "record", "Record-talk"],
    ["video.webm", "url", "Url-video"],
    ["doc.pdf", "file", "File-doc.pdf"],
  ] as const)("job name of %s from %s", (name, source, expected) => {
    expect(jobDisplayName(name, source)).toBe(expected);
  });

  test.each([
    ["interview.mp4", "vtt", "interview.vtt"],
    ["a/b:c.wav", ".SRT", "a-b-c.srt"],
    ["CON.mp3", "txt", "_CON.txt"],
    ["lpt9.backup", "md", "_lpt9.backup.md"],
    ["...", "txt", "transcript.txt"],
    ["notes.docx", "md", "notes.docx.md"],
    ['  x\u0001y  \t z?*|<>"%  ', "", "xy z-------.txt"],
    ["..  .hidden. . ", "..p-d_f!", "hidden.pdf"],
  ])("file name of %j with %j", (name, ext, expected) => {
    expect(exportFileName(name, ext)).toBe(expected);
  });

  test("the stem keeps 120 code units and never splits a surrogate pair", () => {
    expect(exportFileName("a".repeat(130), "txt")).toBe(`${"a".repeat(120)}.txt`);
    const emoji = `${"a".repeat(119)}😀b`;
    expect(exportFileName(emoji, "txt")).toBe(`${"a".repeat(119)}.txt`);
  });

  test("a name stays within 255 bytes of UTF-8, extension included", () => {
    const cjk = exportFileName("字".repeat(120), "docx");
    expect(cjk).toBe(`${"字".repeat(83)}.docx`);
    expect(utf8(cjk)).toBe(254);
    const reserved = exportFileName(`con.${"é".repeat(125)}`, "html");
    expect(reserved.startsWith("_con.")).toBe(true);
    expect(utf8(reserved)).toBeLessThanOrEqual(255);
    // 120 code units are 60 emoji: 240 bytes, under the limit.
    expect(exportFileName("😀".repeat(70), "json")).toBe(`${"😀".repeat(60)}.json`);
  });
});
