import fs from "node:fs";
import path from "node:path";
import { parse as parseSubtitles } from "@plussub/srt-vtt-parser";
import { describe, expect, test } from "vitest";
import type { ExportLine } from "../transcript/model";
import { catalogueText } from "../i18n/catalogue";
import { LINES, OPTIONS, SUMMARY } from "./fixture";
import { csvCell, exportHeaderLine, htmlEscape, renderExportText, stripBidiControls, type TextExportFormat } from "./text";

const golden = (name: string) => fs.readFileSync(path.join(__dirname, "golden", name), "utf8");

describe("text writers", () => {
  test.each([
    ["normal", "both.txt"],
    ["md", "both.md"],
    ["srt", "both.srt"],
    ["vtt", "both.vtt"],
    ["html", "both.html"],
    ["json", "both.json"],
    ["csv", "both.csv"],
  ] as const)("%s matches its golden file", (format, file) => {
    expect(renderExportText(format, LINES, SUMMARY, OPTIONS)).toBe(golden(file));
  });

  test.each([
    ["normal", ""],
    ["md", "# Interview\n\n"],
    ["srt", "NOTE Summary\n"],
    ["vtt", "WEBVTT\n\nNOTE Summary\n"],
    ["json", '{\n  "direction": "ltr",\n  "title": "Interview",\n  "summary": ""\n}'],
    ["csv", 'content,start,end,speaker,text\n"summary","","","",""'],
  ] as const)("summary only with an empty summary: %s", (format, expected) => {
    expect(renderExportText(format, LINES, "  ", { ...OPTIONS, content: "summary" })).toBe(expected);
  });

  test("summary only with an empty summary: HTML has an empty paragraph and no heading; Markdown without a title is empty", () => {
    const html = renderExportText("html", LINES, undefined, { ...OPTIONS, content: "summary" });
    expect(html).toContain('<section class="summary">\n<p></p>\n</section>');
    expect(html).not.toContain("<h2>");
    expect(html).not.toContain('class="transcript"');
    expect(renderExportText("md", LINES, "", { ...OPTIONS, content: "summary", title: " " })).toBe("");
  });

  test("transcript only leaves no trace of the summary", () => {
    const opts = { ...OPTIONS, content: "transcript" as const, showSpeakers: false };
    const one: ExportLine[] = [{ start: 0, stop: 150, text: "Hi." }];
    expect(renderExportText("normal", one, SUMMARY, opts)).toBe("00:00.000 --> 00:01.500\nHi.");
    expect(renderExportText("srt", one, SUMMARY, opts)).toBe("1\n00:00:00,000 --> 00:00:01,500\nHi.");
    expect(renderExportText("vtt", one, SUMMARY, opts)).toBe("WEBVTT\n\n00:00.000 --> 00:01.500\nHi.");
    expect(renderExportText("csv", one, SUMMARY, { ...opts, showTimestamps: false })).toBe('content,text\n"transcript","Hi."');
    expect(JSON.parse(renderExportText("json", one, SUMMARY, { ...opts, showTimestamps: false }))).toEqual({
      direction: "ltr",
      title: "Interview",
      transcript: [{ text: "Hi." }],
    });
  });

  test('"-->" becomes "->" in subtitle cues only', () => {
    const arrow: ExportLine[] = [{ start: 0, stop: 100, text: "a --> b" }];
    const opts = { ...OPTIONS, content: "transcript" as const };
    for (const f of ["srt", "vtt"] as const) expect(renderExportText(f, arrow, "", opts)).toContain("\na -> b");
    for (const f of ["normal", "md", "json", "csv"] as const) expect(renderExportText(f, arrow, "", opts)).toContain("a --> b");
    expect(renderExportText("html", arrow, "", opts)).toContain("<p>a --&gt; b</p>");
  });

  test("a speaker name of blanks falls back to the number: JSON has no speakerName, CSV the number", () => {
    const one: ExportLine[] = [{ start: 0, stop: 100, text: "x", speaker: 2 }];
    const opts = { ...OPTIONS, content: "transcript" as const, speakerNames: { 2: "   " } };
    expect(JSON.parse(renderExportText("json", one, "", opts)).transcript).toEqual([{ text: "x", start: 0, stop: 1, speaker: 3 }]);
    expect(renderExportText("csv", one, "", opts).split("\n")[1]).toBe('"transcript","00:00:00.000","00:00:01.000","3","x"');
    expect(renderExportText("normal", one, "", opts)).toBe("00:00.000 --> 00:01.000 · Speaker 3\nx");
  });

  test("right to left: header times are isolated; subtitles, CSV and JSON keep their times as they are", () => {
    const rtl = { ...OPTIONS, direction: "rtl" as const, content: "transcript" as const };
    const one: ExportLine[] = [{ start: 6345, stop: 6500, text: "مرحبا", speaker: 0 }];
    expect(exportHeaderLine(one[0]!, rtl)).toBe("\u206601:03.450 --> 01:05.000\u2069 · Speaker 1");
    expect(renderExportText("normal", one, "", rtl)).toBe("\u206601:03.450 --> 01:05.000\u2069 · Speaker 1\nمرحبا");
    expect(renderExportText("html", one, "", rtl)).toContain('<html dir="rtl">');
    for (const f of ["srt", "vtt", "csv", "json"] as const) {
      const ltrText = renderExportText(f, one, "", { ...rtl, direction: "ltr" });
      const rtlText = renderExportText(f, one, "", rtl);
      expect(rtlText).not.toMatch(/[\u2066\u2069]/);
      if (f === "json") expect(rtlText).toBe(ltrText.replace('"ltr"', '"rtl"'));
      else expect(rtlText).toBe(ltrText);
    }
    expect(stripBidiControls("\u2066a\u2069\u200e\u200f\u061c\u202ab\u202e")).toBe("ab");
  });

  test("dark theme colours HTML", () => {
    const html = renderExportText("html", LINES, "", { ...OPTIONS, theme: "dark" });
    expect(html).toContain('<meta name="color-scheme" content="dark">');
    expect(html).toContain(":root{color-scheme:dark}html,body{min-height:100%;margin:0;background:#262626;color:#f5f5f5}");
    expect(html).toContain(".html h1{text-align:center;color:#89c8af}");
  });

  test("times of an hour or more print hours everywhere; SRT and CSV always do", () => {
    const late: ExportLine[] = [{ start: 372345, stop: 372500, text: "x" }];
    const early: ExportLine[] = [{ start: 6345, stop: 6500, text: "x" }];
    const opts = { ...OPTIONS, content: "transcript" as const };
    for (const f of ["normal", "md", "srt", "vtt", "html", "csv"] as const) {
      expect(renderExportText(f, late, "", opts)).toContain("01:02:03");
    }
    expect(renderExportText("vtt", early, "", opts)).toContain("\n01:03.450 --> 01:05.000\n");
    expect(renderExportText("srt", early, "", opts)).toContain("\n00:01:03,450 --> 00:01:05,000\n");
    expect(renderExportText("csv", early, "", opts)).toContain('"00:01:03.450"');
  });

  test("cells are always quoted with quotes doubled; the header row never is", () => {
    expect([csvCell('a "b"'), csvCell("a,b"), csvCell("a\nb"), csvCell(3), csvCell("")]).toEqual([
      '"a ""b"""',
      '"a,b"',
      '"a\nb"',
      '"3"',
      '""',
    ]);
    expect(htmlEscape(`&<>"'`)).toBe("&amp;&lt;&gt;&quot;&#39;");
  });

  test("SRT and WebVTT read back by an independent parser", () => {
    const opts = { ...OPTIONS, content: "transcript" as const };
    const expected = [
      { from: 63450, to: 65000, text: "[Speaker 1] Hello -> world" },
      { from: 65000, to: 72100, text: '[Ana] She said "hi, you", then\nleft & <ran>' },
      { from: 3723450, to: 3725000, text: "No speaker here." },
    ];
    for (const format of ["srt", "vtt"] as const) {
      const { entries } = parseSubtitles(renderExportText(format, LINES, "", opts));
      expect(entries.map(({ from, to, text }) => ({ from, to, text }))).toEqual(expected);
    }
  });

  test.each(["a ---> b", "a ----> b", "a -->> b", "a -->--> b"])("%j carries no cue arrow in SRT and WebVTT", (text) => {
    const opts = { ...OPTIONS, content: "transcript" as const, showSpeakers: false };
    for (const format of ["srt", "vtt"] as const) {
      const { entries } = parseSubtitles(renderExportText(format, [{ start: 100, stop: 200, text }], "", opts));
      expect(entries).toHaveLength(1);
      expect(entries[0]!.text).not.toContain("-->");
      expect(entries[0]!.text.replace(/-+>/g, "->")).toBe(text.replace(/-+>/g, "->"));
    }
  });

  test("a WebVTT summary with blank lines and arrows stays in one NOTE with all its words", () => {
    const summary = "First paragraph.\n\n\n  \nSecond --> third.\r\n\r\nLast one.";
    const vtt = renderExportText("vtt", LINES, summary, OPTIONS);
    const note = vtt.slice(vtt.indexOf("NOTE Summary"));
    expect(note).toBe("NOTE Summary\nFirst paragraph.\nSecond -> third.\nLast one.");
    // The reader sees the cues and nothing of the summary.
    const { entries } = parseSubtitles(vtt);
    expect(entries.map((e) => e.text)).toEqual(["[Speaker 1] Hello -> world", '[Ana] She said "hi, you", then\nleft & <ran>', "No speaker here."]);
    expect(parseSubtitles(renderExportText("vtt", LINES, SUMMARY, OPTIONS)).entries).toHaveLength(3);
  });

  test("times from disk: bad times count as 0, a reversed stop as the start", () => {
    const bad = [
      { start: -5, stop: "x", text: "a" },
      { start: 300, stop: 100, text: "b" },
    ] as unknown as ExportLine[];
    const opts = { ...OPTIONS, content: "transcript" as const, showSpeakers: false };
    const formats: TextExportFormat[] = ["normal", "md", "srt", "vtt", "html", "json", "csv"];
    for (const f of formats) expect(() => renderExportText(f, bad, "", opts)).not.toThrow();
    expect(renderExportText("srt", bad, "", opts)).toBe(
      "1\n00:00:00,000 --> 00:00:00,000\na\n\n2\n00:00:03,000 --> 00:00:03,000\nb",
    );
    expect(JSON.parse(renderExportText("json", bad, "", opts)).transcript).toEqual([
      { text: "a", start: 0, stop: 0 },
      { text: "b", start: 3, stop: 3 },
    ]);
  });
});

test("the callers' labels come from the catalogue", () => {
  expect([catalogueText("speakerPrefix"), catalogueText("exportTranscript"), catalogueText("exportSummary")]).toEqual([
    "Speaker",
    "Transcript",
    "Summary",
  ]);
  expect(catalogueText("speakerPrefix", undefined, "ar-SA")).toBe("المتحدث");
});
