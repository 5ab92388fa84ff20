// @vitest-environment node
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterAll, describe, expect, test } from "vitest";
import type { ExportLine } from "../transcript/model";
import { renderDocx } from "./docx";

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-docx-"));
afterAll(() => fs.rmSync(dir, { recursive: true, force: true }));

// One part of the package, read with unzip as any other tool would.
function part(bytes: Uint8Array, name: string): string {
  const file = path.join(dir, `${Math.random().toString(36).slice(2)}.docx`);
  fs.writeFileSync(file, bytes);
  return execFileSync("unzip", ["-p", file, name], { encoding: "utf8" });
}

interface Para {
  text: string;
  bidi: boolean;
  rtlRuns: boolean;
  align: string | undefined;
  style: string | undefined;
  keepNext: boolean;
}

const unescapeXml = (s: string) =>
  s.replaceAll("&lt;", "<").replaceAll("&gt;", ">").replaceAll("&quot;", '"').replaceAll("&apos;", "'").replaceAll("&amp;", "&");

function paragraphs(xml: string): Para[] {
  return [...xml.matchAll(/<w:p(?:\s[^>]*)?>([\s\S]*?)<\/w:p>/g)].map(([, inner]) => {
    const ppr = /<w:pPr>([\s\S]*?)<\/w:pPr>/.exec(inner!)?.[1] ?? "";
    const runs = inner!.replace(/<w:pPr>[\s\S]*?<\/w:pPr>/, "");
    return {
      text: [...inner!.matchAll(/<w:t(?:\s[^>]*)?>([^<]*)<\/w:t>/g)].map((m) => unescapeXml(m[1]!)).join(""),
      bidi: /<w:bidi\/>|<w:bidi w:val="(?:true|1|on)"\/>/.test(ppr),
      rtlRuns: /<w:rtl\/>|<w:rtl w:val="(?:true|1|on)"\/>/.test(runs),
      align: /<w:jc w:val="(\w+)"\/>/.exec(ppr)?.[1],
      style: /<w:pStyle w:val="(\w+)"\/>/.exec(ppr)?.[1],
      keepNext: /<w:keepNext\/>/.test(ppr),
    };
  });
}

const lines: ExportLine[] = [
  { start: 6345, stop: 6500, text: " Hello world ", speaker: 0 },
  { start: 6500, stop: 6600, text: "   " },
  { start: 6600, stop: 7000, text: "Second line.", speaker: 1 },
];

describe("DOCX export", () => {
  test("title, headings, captions and bodies in order; summary paragraphs split at blank lines", async () => {
    const bytes = await renderDocx("Interview", lines, "ltr", "Speaker", {
      content: "both",
      speakerNames: { 1: "Ana" },
      summary: "First point.\n\n\nSecond **point**.",
      transcriptLabel: "Transkript",
      summaryLabel: "Özet",
    });
    expect(Buffer.from(bytes.subarray(0, 2)).toString()).toBe("PK");
    const paras = paragraphs(part(bytes, "word/document.xml"));
    expect(paras.map((p) => p.text)).toEqual([
      "Interview",
      "Transkript",
      "01:03 --> 01:05   Speaker 1",
      "Hello world",
      "01:06 --> 01:10   Ana",
      "Second line.",
      "Özet",
      "First point.",
      "Second **point**.",
    ]);
    expect(paras.map((p) => p.style)).toEqual([undefined, "Heading1", undefined, undefined, undefined, undefined, "Heading1", undefined, undefined]);
    expect(paras.map((p) => p.align)).toEqual(["center", ...Array(8).fill("left")]);
    expect(paras[2]!.keepNext).toBe(true);
    expect(paras.some((p) => p.bidi || p.rtlRuns)).toBe(false);

    const core = part(bytes, "docProps/core.xml");
    expect(core).toContain("<dc:title>Interview</dc:title>");
    expect(core).toContain("<dc:description>Transcript exported from Nembrosa Daverizezi</dc:description>");
    const styles = part(bytes, "word/styles.xml");
    expect(styles).toMatch(/<w:rFonts w:ascii="Arial" w:cs="Arial" w:hAnsi="Arial"\/>|<w:rFonts w:ascii="Arial" w:hAnsi="Arial" w:cs="Arial"\/>/);
  });

  test("right to left: bidirectional title, heading and bodies, right aligned; captions stay left to right", async () => {
    const arabic: ExportLine[] = [
      { start: 372345, stop: 372500, text: "مرحبا بكم", speaker: 0 },
      { start: 372500, stop: 372600, text: "شكرا" },
    ];
    const bytes = await renderDocx("مقابلة", arabic, "rtl", "المتحدث", { content: "both", summary: "ملخص" });
    const paras = paragraphs(part(bytes, "word/document.xml"));
    // Word reads "left" in a bidirectional paragraph from its start: the right edge.
    expect(paras.map((p) => [p.text, p.bidi, p.rtlRuns, p.align])).toEqual([
      ["مقابلة", true, true, "center"],
      ["Transcript", true, true, "left"],
      ["01:02:03 --> 01:02:05   المتحدث 1", false, false, "right"],
      ["مرحبا بكم", true, true, "left"],
      ["01:02:05 --> 01:02:06", false, false, "right"],
      ["شكرا", true, true, "left"],
      ["Summary", true, true, "left"],
      ["ملخص", true, true, "left"],
    ]);
  });

  test.each([
    ["all lines empty", [{ start: 0, stop: 1, text: " " }], {}, ["T"]],
    ["summary only, summary empty", lines, { content: "summary" as const, summary: " \n\n " }, ["T"]],
    ["no timestamps, no speakers", lines.slice(0, 1), { showTimestamps: false, showSpeakers: false }, ["T", "Hello world"]],
    ["untitled, bad times", [{ start: -3, stop: "x", text: "a" } as unknown as ExportLine], { showSpeakers: false }, ["", "00:00 --> 00:00", "a"]],
  ])("%s", async (_name, input, options, expected) => {
    const title = expected[0]!;
    const bytes = await renderDocx(title, input, "ltr", "Speaker", options);
    expect(paragraphs(part(bytes, "word/document.xml")).map((p) => p.text)).toEqual(expected);
  });
});
