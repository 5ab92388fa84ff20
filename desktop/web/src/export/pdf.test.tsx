// @vitest-environment node
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Document, Page, Text, pdf } from "@react-pdf/renderer";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { ExportLine } from "../transcript/model";
import {
  TranscriptDocument,
  mainFontCoverage,
  pieceCut,
  registerPdfFonts,
  renderTranscriptPdf,
  type PageSummary,
  type PdfTuning,
  type Restart,
} from "./pdf-document";
import type { ExportRenderOptions } from "./text";

const modules = path.resolve(__dirname, "../../node_modules/@expo-google-fonts");
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nembrosa-pdf-"));
// Pages are kept for a look when asked: NEMBROSA_PDF_PAGES=<folder>.
const pagesDir = process.env.NEMBROSA_PDF_PAGES;

beforeAll(() => {
  registerPdfFonts({
    rubik: { regular: `${modules}/rubik/400Regular/Rubik_400Regular.ttf`, bold: `${modules}/rubik/700Bold/Rubik_700Bold.ttf` },
    arabic: {
      regular: `${modules}/noto-kufi-arabic/400Regular/NotoKufiArabic_400Regular.ttf`,
      bold: `${modules}/noto-kufi-arabic/700Bold/NotoKufiArabic_700Bold.ttf`,
    },
  });
});
afterAll(() => fs.rmSync(dir, { recursive: true, force: true }));

const options: ExportRenderOptions = {
  content: "both",
  showTimestamps: true,
  showSpeakers: true,
  speakerLabel: "Speaker",
  title: "Board meeting",
  direction: "ltr",
  theme: "light",
  labels: { transcript: "Transcript", summary: "Summary" },
};

async function render(name: string, lines: ExportLine[], summary: string, opts: ExportRenderOptions, tuning?: PdfTuning) {
  const bytes = await renderTranscriptPdf(lines, summary, opts, opts.labels, tuning);
  return inspect(name, bytes);
}

function inspect(name: string, bytes: Uint8Array) {
  const file = path.join(dir, `${name}.pdf`);
  fs.writeFileSync(file, bytes);
  if (pagesDir) {
    fs.mkdirSync(pagesDir, { recursive: true });
    execFileSync("pdftoppm", ["-r", "60", "-png", file, path.join(pagesDir, name)]);
  }
  const tool = (cmd: string, ...args: string[]) => execFileSync(cmd, [...args, file, "-"], { encoding: "utf8", maxBuffer: 1 << 26 });
  const info = execFileSync("pdfinfo", [file], { encoding: "utf8" });
  return {
    bytes,
    text: tool("pdftotext", "-layout"),
    pages: Number(/^Pages:\s+(\d+)/m.exec(info)?.[1]),
    title: /^Title:\s+(.*)$/m.exec(info)?.[1],
    fonts: execFileSync("pdffonts", [file], { encoding: "utf8" }),
    // Words with their left edge, in reading order of the file.
    // Words as drawn, with their left and right edges; right-to-left words come out in
    // drawing order and are turned back here.
    words: [...tool("pdftotext", "-bbox").matchAll(/<word xMin="([\d.]+)" yMin="[-\d.]+" xMax="([\d.]+)"[^>]*>([^<]*)<\/word>/g)].map(
      (m) => {
        const text = m[3]!.normalize("NFKC");
        return { x: Number(m[1]), right: Number(m[2]), text: /\p{Script=Arabic}/u.test(text) ? [...text].reverse().join("") : text };
      },
    ),
  };
}

describe("PDF export", () => {
  test("an English transcript over several pages: title, headings, headers, lines and a footer on every page", async () => {
    const lines: ExportLine[] = Array.from({ length: 40 }, (_, i) => ({
      start: i * 1000,
      stop: i * 1000 + 900,
      text: `Line ${i + 1} of the meeting, where the board talks about the budget and the plans for next year in some detail.`,
      speaker: i % 2,
    }));
    const out = await render("english", lines, "The budget passed.\n\nPlans follow in May.", {
      ...options,
      speakerNames: { 1: "Ana" },
    });
    expect(out.bytes.subarray(0, 5)).toEqual(new TextEncoder().encode("%PDF-"));
    expect(out.title).toBe("Board meeting");
    expect(out.pages).toBeGreaterThanOrEqual(3);
    const flat = out.text.replace(/\s+/g, " ");
    for (const s of [
      "Board meeting",
      "Transcript",
      "00:00.000 --> 00:09.000 · Speaker 1",
      "Line 1 of the meeting, where the board talks about the budget",
      "00:10.000 --> 00:19.000 · Ana",
      "06:30.000 --> 06:39.000 · Ana",
      "Line 40 of the meeting",
      "Summary",
      "The budget passed.",
      "Plans follow in May.",
    ])
      expect(flat).toContain(s);
    const pages = out.text.split("\f").filter((p) => p.trim() !== "");
    expect(pages).toHaveLength(out.pages);
    // pdftotext drops the narrow blanks of the 9-point footer.
    pages.forEach((page, i) => expect(page.trim().split("\n").at(-1)!.replace(/\s/g, "")).toBe(`${i + 1}/${out.pages}`));
    expect(out.fonts).toMatch(/Rubik-Regular/);
    expect(out.fonts).toMatch(/Rubik-Bold/);
  });

  test("an Arabic transcript: joined letters, right to left, metadata left to right", async () => {
    const lines: ExportLine[] = [
      { start: 6345, stop: 6500, text: "مرحبا بكم في الجلسة", speaker: 0 },
      { start: 6500, stop: 7000, text: "\u200fشكرا لكم جميعا" },
    ];
    const out = await render("arabic", lines, "", {
      ...options,
      content: "transcript",
      direction: "rtl",
      title: "اجتماع المجلس",
      speakerLabel: "المتحدث",
    });
    const raw = out.text;
    const text = raw.normalize("NFKC");
    // (Words without the lam-alef ligature: pdftotext turns its two letters round.)
    for (const w of ["مرحبا", "بكم", "الجلسة", "شكرا", "جميعا", "اجتماع", "المجلس"]) expect(text).toContain(w);
    const at = (w: string) => out.words.find((x) => x.text === w)!;
    // Right to left: the first word of a line stands right of the next one.
    expect(at("مرحبا").x).toBeGreaterThan(at("بكم").x);
    expect(at("شكرا").x).toBeGreaterThan(at("لكم").x);
    // The header stays left to right: times first, then the label; and it sits on the right.
    expect(at("01:03.450").x).toBeLessThan(at("المتحدث").x);
    expect(at("01:03.450").x).toBeGreaterThan(250);
    // No directional controls reach the page.
    expect(raw).not.toMatch(/[\u2066-\u2069\u200e\u200f]/);
  });

  // A word set in one font is narrower than its letters kept apart by zero-width non-joiners.
  async function joinedAndApart(name: string, word: string, before = "") {
    const apart = [...word].join("\u200c");
    const out = await render(name, [{ start: 0, stop: 1, text: `${before}${word}` }, { start: 2, stop: 3, text: apart }], "", {
      ...options,
      content: "transcript",
      direction: "rtl",
      showTimestamps: false,
    });
    const joined = out.words.find((w) => w.text === word)!;
    const letters = out.words.filter((w) => w.text.length === 1 && word.includes(w.text));
    expect(letters).toHaveLength([...word].length);
    const apartWidth = Math.max(...letters.map((w) => w.right)) - Math.min(...letters.map((w) => w.x));
    return { out, joined: joined.right - joined.x, apart: apartWidth };
  }

  test("Arabic letters are joined", async () => {
    const { joined, apart } = await joinedAndApart("joined", "مرحبا");
    expect(joined).toBeLessThan(apart * 0.9);
  });

  test("a word with letters Rubik lacks is set whole in the Arabic fallback font, so it still joins", async () => {
    // ٹ (U+0679) is not in Rubik; ی and م are. Mixing the two fonts in one word would break it.
    const word = "ٹیم";
    const { out, joined, apart } = await joinedAndApart("fallback", word, "مرحبا ");
    expect(out.fonts).toMatch(/NotoKufiArabic-Regular/);
    expect(out.fonts).toMatch(/Rubik-Regular/);
    expect(joined).toBeLessThan(apart * 0.9);
    // As wide as the word drawn in the fallback font alone.
    const reference = await pdf(
      <Document>
        <Page size="A4">
          <Text style={{ fontFamily: "Noto Kufi Arabic", fontSize: 11, direction: "rtl" }}>{word}</Text>
        </Page>
      </Document>,
    ).toBlob();
    const file = path.join(dir, "reference.pdf");
    fs.writeFileSync(file, new Uint8Array(await reference.arrayBuffer()));
    const m = /<word xMin="([\d.]+)" yMin="[-\d.]+" xMax="([\d.]+)"/.exec(execFileSync("pdftotext", ["-bbox", file, "-"], { encoding: "utf8" }))!;
    expect(Math.abs(joined - (Number(m[2]) - Number(m[1])))).toBeLessThan(0.2);
  });

  test("an untitled PDF is called Transcript", async () => {
    const out = await render("untitled", [{ start: 0, stop: 100, text: "x" }], "", { ...options, title: " " });
    expect(out.title).toBe("Transcript");
  });

  test.each([
    ["all lines empty", [{ start: 0, stop: 1, text: "  " }], "", "transcript"],
    ["summary only, summary empty", [{ start: 0, stop: 1, text: "x" }], " ", "summary"],
  ] as const)("%s: only the title and the footer", async (_name, lines, summary, content) => {
    const out = await render(`empty-${content}`, [...lines], summary, { ...options, content });
    expect(out.text.replace(/\s+/g, " ").trim()).toBe("Board meeting 1/1");
  });

  test("each page is laid out about once, however long the transcript", async () => {
    // Pieces lay out again only the pages they stop at; a long transcript costs no
    // more per page than a short one.
    const layouts = async (count: number, pieceBlocks?: number) => {
      const lines: ExportLine[] = Array.from({ length: count }, (_, i) => ({
        start: i * 1000,
        stop: i * 1000 + 900,
        text: `Line ${i + 1}, a sentence long enough to take most of the width of the page.`,
        speaker: i % 2,
      }));
      let calls = 0;
      const out = await render(`layouts-${count}`, lines, "", { ...options, content: "transcript" }, {
        ...(pieceBlocks ? { pieceBlocks } : {}),
        onPage: () => calls++,
      });
      return { calls, pages: out.pages };
    };
    const short = await layouts(20);
    const long = await layouts(140);
    expect(long.pages).toBeGreaterThanOrEqual(short.pages * 3);
    // In one piece: each page once.
    expect(short.calls).toBe(short.pages);
    expect(long.calls).toBe(long.pages);
    // In pieces of some five pages: one or two pages again per piece.
    const pieced = await layouts(600, 100);
    expect(pieced.pages).toBeGreaterThan(25);
    expect(pieced.calls).toBeGreaterThan(pieced.pages);
    expect(pieced.calls).toBeLessThanOrEqual(1.5 * pieced.pages);
  }, 60_000);

  test("full pages are not squeezed: the header sits as far above its line on every page", async () => {
    const lines: ExportLine[] = Array.from({ length: 150 }, (_, i) => ({
      start: i * 1000,
      stop: i * 1000 + 900,
      text: `Line ${i + 1}: the board goes over the budget again.`,
      speaker: i % 3,
    }));
    const out = await render("squeeze", lines, "", { ...options, content: "transcript" });
    expect(out.pages).toBeGreaterThanOrEqual(6);
    const bbox = execFileSync("pdftotext", ["-bbox", path.join(dir, "squeeze.pdf"), "-"], { encoding: "utf8" });
    const gaps = bbox.split("<page ").slice(1).flatMap((page) => {
      const rows = new Map<number, string[]>();
      for (const m of page.matchAll(/<word xMin="[\d.]+" yMin="([\d.]+)"[^>]*>([^<]*)<\/word>/g))
        rows.set(Number(m[1]), [...(rows.get(Number(m[1])) ?? []), m[2]!]);
      const ys = [...rows.keys()].sort((a, b) => a - b);
      // A header whose line went on to the next page is followed by the footer.
      const body = (i: number) => i < ys.length && rows.get(ys[i]!)![0] === "Line";
      return ys.flatMap((y, i) => (rows.get(y)!.includes("--&gt;") && body(i + 1) ? [ys[i + 1]! - y] : []));
    });
    expect(gaps.length).toBeGreaterThanOrEqual(140);
    for (const gap of gaps) expect(gap).toBeCloseTo(gaps[0]!, 2);
  }, 60_000);
});

describe("PDF export in pieces", () => {
  // Lines of one to some nine lines of text, so that page breaks fall between a
  // block's header and its text, inside its text and in the space above it.
  const words = "the board goes over the budget again and then the plans for the coming year".split(" ");
  const english: ExportLine[] = Array.from({ length: 110 }, (_, i) => ({
    start: i * 2000,
    stop: i * 2000 + 1500,
    text: `Line ${i + 1}: ${Array.from({ length: 3 + ((i * 7) % 11) * 9 }, (_, w) => words[(i + w) % words.length]).join(" ")}.`,
    speaker: i % 3,
  }));
  const arabic: ExportLine[] = Array.from({ length: 100 }, (_, i) => ({
    start: i * 2000,
    stop: i * 2000 + 1500,
    // ٹیم needs the fallback font; the rest is Rubik's.
    text: `${i + 1} ${Array.from({ length: 2 + ((i * 5) % 9) * 6 }, (_, w) => ["مرحبا", "بكم", "في", "الجلسة", "ٹیم", "شكرا"][(i + w) % 6]).join(" ")}`,
    speaker: i % 2,
  }));
  const summary = ["The budget passed.", words.concat(words, words, words).join(" "), "Plans follow in May."].join("\n\n");
  const rtl: ExportRenderOptions = { ...options, direction: "rtl", title: "اجتماع المجلس", speakerLabel: "المتحدث" };

  // Every word of every page with its place, to a hundredth of a point.
  const pageWords = (file: string) =>
    execFileSync("pdftotext", ["-bbox", file, "-"], { encoding: "utf8", maxBuffer: 1 << 26 })
      .split("<page ")
      .slice(1)
      .map((page) =>
        [...page.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)"[^>]*>([^<]*)<\/word>/g)].map(
          (m) => `${Number(m[1]).toFixed(2)} ${Number(m[2]).toFixed(2)} ${Number(m[3]).toFixed(2)} ${m[4]}`,
        ),
      );

  test.each([
    // Kinds of restart each fixture is known to reach, among others.
    ["english", english, options, ["VIEW(TEXTn,TEXTn)", "VIEW(TEXTn)", "VIEW()"]],
    ["arabic-rtl", arabic, rtl, ["VIEW(TEXTn)", "VIEW()"]],
  ] as const)("%s: the pieced PDF is the whole document's, page for page and word for word", async (name, lines, opts, reached) => {
    const covers = await mainFontCoverage();
    const whole = await pdf(<TranscriptDocument segments={lines} summary={summary} options={opts} labels={opts.labels} covers={covers} />).toBlob();
    const reference = inspect(`${name}-whole`, new Uint8Array(await whole.arrayBuffer()));
    const restarts: Restart[] = [];
    const pieced = await render(`${name}-pieced`, [...lines], summary, opts, { pieceBlocks: 9, onRestart: (r) => restarts.push(r) });
    expect(pieced.pages).toBe(reference.pages);
    expect(pieced.pages).toBeGreaterThanOrEqual(8);
    expect(pieced.title).toBe(reference.title);
    const got = pageWords(path.join(dir, `${name}-pieced.pdf`));
    const want = pageWords(path.join(dir, `${name}-whole.pdf`));
    got.forEach((page, i) => expect(page, `page ${i + 1}`).toEqual(want[i]));
    expect(got).toHaveLength(want.length);
    // The footer on each page reads "i / N" (pdftotext marks the direction of a right-to-left page's).
    const pages = pieced.text.split("\f").filter((p) => p.trim() !== "");
    pages.forEach((page, i) =>
      expect(page.trim().split("\n").at(-1)!.replace(/[\s\u202a-\u202e]/g, "")).toBe(`${i + 1}/${pieced.pages}`),
    );
    // Pieces started at blocks split over the break before: inside a line's text
    // (its header and some of its text before the break), after its header, in
    // the space above it.
    const kinds = new Set(restarts.map((r) => r.parts?.replace(/\d+/g, "n")));
    for (const kind of reached) expect(kinds).toContain(kind);
  }, 60_000);
});

describe("piece boundaries", () => {
  const height = 700;
  const page = (blocks: number[], room?: number): PageSummary => ({
    blocks,
    last: room === undefined ? undefined : { room, parts: `VIEW(${room})` },
  });
  test.each([
    ["the last page but one starts a block", [page([0, 1, 2]), page([3, 4]), page([5])], 0, { keep: 2, next: { block: 5, spacer: 0 } }],
    [
      "it starts with the rest of a block begun on the page before",
      [page([0, 1]), page([1, 2], 30), page([2, 3])],
      0,
      { keep: 2, next: { block: 2, spacer: 670, parts: "VIEW(30)" } },
    ],
    [
      "a block over three pages restarts where it began",
      [page([0, 1]), page([1, 2], 40), page([2], 700), page([2, 3])],
      0,
      { keep: 2, next: { block: 2, spacer: 660, parts: "VIEW(40)" } },
    ],
    ["one block over two pages", [page([0], 700), page([0])], 0, { keep: 1, next: { block: 0, spacer: 0, parts: "VIEW(700)" } }],
    [
      "the page a spacer stood on is never kept alone",
      [page([5], 20), page([5, 6], 50), page([6, 7])],
      1,
      { keep: 2, next: { block: 6, spacer: 650, parts: "VIEW(50)" } },
    ],
    ["a single page", [page([0, 1, 2])], 0, undefined],
    ["nothing after the spacer's page", [page([5], 20), page([5, 6])], 1, undefined],
  ] as const)("%s", (_name, pages, from, want) => {
    expect(pieceCut(pages, from, height)).toEqual(want);
  });
});
