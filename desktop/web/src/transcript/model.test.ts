import { describe, expect, test } from "vitest";
import {
  applySentenceEdit,
  exportLines,
  formatTimeRange,
  formatTimestamp,
  groupTranscriptLines,
  isSentenceEnd,
  joinTexts,
  rowSegments,
  RunningMedian,
  speakerLabel,
  spliceSpanText,
  TranscriptGrouper,
  splitUnspacedToken,
  transcriptPlainText,
  type TranscriptSegment,
} from "./model";

// A record read from disk may carry a null speaker, which the model reads as none.
type SegmentExtra = Omit<Partial<TranscriptSegment>, "speaker"> & { speaker?: number | null };
const seg = (start: number, stop: number, text: string, extra: SegmentExtra = {}): TranscriptSegment =>
  ({
    start,
    stop,
    text,
    ...extra,
  }) as TranscriptSegment;
const texts = (segments: TranscriptSegment[], mode: "sentences" | "paragraphs" = "sentences") =>
  groupTranscriptLines(segments, mode).map((r) => r.sentences.map((s) => s.text).join(" | "));

describe("timestamps", () => {
  test.each([
    // t, forced hours, separator, milliseconds, expected
    [6345, false, ".", false, "01:03"],
    [372345, false, ".", false, "01:02:03"],
    [6345, false, ".", true, "01:03.450"],
    [372345, false, ".", true, "01:02:03.450"],
    [6345, true, ",", true, "00:01:03,450"],
    [372345, true, ",", true, "01:02:03,450"],
    [6345, true, ".", true, "00:01:03.450"],
    [0, false, ".", true, "00:00.000"],
    [0, true, ",", true, "00:00:00,000"],
    [36_000_000, false, ".", true, "100:00:00.000"],
  ])("%i forced=%s sep=%s ms=%s", (t, force, sep, ms, expected) => {
    expect(formatTimestamp(t, force, sep, ms)).toBe(expected);
  });

  test("a negative or non-numeric time is refused", () => {
    for (const t of [-1, Number.NaN]) expect(() => formatTimestamp(t, false)).toThrow("Non-negative timestamp expected");
  });

  test("ranges", () => {
    expect(formatTimeRange(6345, 6500)).toBe("01:03.450 --> 01:05.000");
    expect(formatTimeRange(6345, 6500, ",", true)).toBe("00:01:03,450 --> 00:01:05,000");
  });
});

describe("running median", () => {
  test.each([
    [[5], 5],
    [[5, 1, 3], 3],
    [[5, 1, 3, 7], 3],
    [[9, 9, 1, 1], 1],
    [[2000, 3000], 1023],
    [[-5, 0.4, 2.6], 0],
    [[10, 20, 30, 40, 50, 1, 2], 20],
  ])("%j -> %i", (values, expected) => {
    const m = new RunningMedian();
    for (const v of values) m.add(v);
    expect(m.value()).toBe(expected);
  });
});

describe("speaker labels and plain text", () => {
  test.each([
    [0, undefined, "Speaker 1"],
    [2, { 2: "   " }, "Speaker 3"],
    [1, { 1: "  Ana " }, "Ana"],
    [1, { 0: "Bo" }, "Speaker 2"],
  ] as const)("index %i with %j", (index, names, expected) => {
    expect(speakerLabel(index, "Speaker", names)).toBe(expected);
  });

  test("plain text: labels, trimmed texts, one line each", () => {
    const segments = [seg(0, 1, "  hello "), seg(1, 2, "hi", { speaker: 1 }), seg(2, 3, "x", { speaker: null })];
    expect(transcriptPlainText(segments, "Orateur", { 1: "Ana" })).toBe("hello\n[Ana] hi\nx\n");
    expect(transcriptPlainText([seg(0, 1, "a", { speaker: 0 })])).toBe("[Speaker 1] a\n");
  });
});

describe("sentence ends", () => {
  test.each([
    ["Mr.", "Smith", false, false],
    ["e.g.", "this", false, false],
    ["U.S.", "law", false, false],
    ["A.", "Jones", false, false],
    ["(Dr.", "Who", false, false],
    ["I.", "Then", false, true],
    ["done.", "Next", false, true],
    ["Wait...", "what", false, false],
    ["Wait...", "Then", false, true],
    ["Wait…", "what", false, false],
    ['Really?!"', "Next", false, true],
    ["年.", "2024", true, false],
    ["年.", "2024", false, true],
    ["word", "Next", false, false],
    ["了。」", "他", true, true],
  ])("%s before %s (glued %s)", (text, next, glued, expected) => {
    expect(isSentenceEnd(text, next, glued)).toBe(expected);
  });

  test("abbreviations and initials stay inside one sentence; I. ends one", () => {
    const segments = [seg(0, 600, "Mr. Smith met Dr. Who. e.g. this. U.S. law. A. Jones and I. Then more.")];
    expect(texts(segments)).toEqual([
      "Mr. Smith met Dr. Who.",
      "e.g. this.",
      "U.S. law.",
      "A. Jones and I.",
      "Then more.",
    ]);
  });

  test("ellipsis: lower case goes on, upper case starts anew", () => {
    expect(texts([seg(0, 300, "Wait... what now. Wait... Then go.")])).toEqual(["Wait... what now.", "Wait...", "Then go."]);
  });
});

describe("unspaced scripts", () => {
  const pieces = (token: string) => splitUnspacedToken(token).map(([a, b]) => token.slice(a, b));
  test.each([
    ["こんにちは", ["こ", "ん", "に", "ち", "は"]],
    ["我用Python写", ["我", "用", "Python", "写"]],
    ["「東京」へ", ["「東", "京」", "へ"]],
    ["第1.5章。", ["第", "1.5", "章。"]],
  ])("%s", (token, expected) => {
    expect(pieces(token)).toEqual(expected);
  });

  test("each kana is a unit of weight 2: 199 of them reach the hard limit", () => {
    // 199 kana weigh 398; one more would make 398 + 2 + 1 > 400.
    const text = "あ".repeat(205);
    const rows = groupTranscriptLines([seg(0, 20_000, text)], "sentences");
    expect(rows.map((r) => r.sentences[0]!.text.length)).toEqual([199, 6]);
  });

  test("a dot before a digit inside one token is no end", () => {
    expect(texts([seg(0, 300, "西暦年.2024です。")])).toEqual(["西暦年.2024です。"]);
  });
});

describe("joining", () => {
  test.each([
    [["今日は", "晴れです。"], "今日は晴れです。"],
    [["Hello", "world."], "Hello world."],
    [["终于。", "好"], "终于。好"],
    [["ＯＫ！", "x"], "ＯＫ！x"],
    [["", "a", "", "b"], "a b"],
  ])("%j", (parts, expected) => {
    expect(joinTexts(parts)).toBe(expected);
  });

  test("a sentence over two segments joins them; one segment keeps its inner whitespace", () => {
    const segments = [seg(0, 100, "今日は"), seg(100, 200, "晴れです。"), seg(200, 300, "Hello,   big"), seg(300, 400, "world.")];
    expect(texts(segments)).toEqual(["今日は晴れです。", "Hello,   big world."]);
    const first = groupTranscriptLines(segments, "sentences")[0]!.sentences[0]!;
    expect(first.spans).toEqual([
      { segment: 0, from: 0, to: 3 },
      { segment: 1, from: 0, to: 5 },
    ]);
  });
});

describe("sentences and paragraphs", () => {
  test("a speaker change always splits, even without a pause", () => {
    const segments = [seg(0, 100, "Hi there", { speaker: 0 }), seg(100, 200, "yes sir", { speaker: 1 })];
    expect(texts(segments)).toEqual(["Hi there", "yes sir"]);
    const rows = groupTranscriptLines(segments, "paragraphs");
    expect(rows.map((r) => [r.speaker, r.start])).toEqual([
      [0, 0],
      [1, 100],
    ]);
  });

  test("a two-second pause splits; null and absent speakers are the same", () => {
    const segments = [seg(0, 100, "one", { speaker: null }), seg(120, 200, "two"), seg(400, 500, "three")];
    expect(texts(segments)).toEqual(["one two", "three"]);
    expect(texts(segments, "paragraphs")).toEqual(["one two", "three"]);
  });

  test("a paragraph that reached 600 characters takes no further sentence", () => {
    const sentence = `${"word ".repeat(19)}end.`; // 99 characters
    const segments = Array.from({ length: 7 }, (_, i) => seg(i * 400, i * 400 + 400, sentence));
    const rows = groupTranscriptLines(segments, "paragraphs");
    expect(rows.map((r) => r.sentences.length)).toEqual([7]);
    const longer = Array.from({ length: 8 }, (_, i) => seg(i * 400, i * 400 + 400, `${"word ".repeat(19)}endxx.`));
    // 101 characters each: six make 611 >= 600, so the seventh starts a paragraph.
    expect(groupTranscriptLines(longer, "paragraphs").map((r) => r.sentences.length)).toEqual([6, 2]);
  });

  test("a sentence's stop is capped by its last unit's end and by the next start", () => {
    const words = ["a", "b", "c", "d", "e"].map((w, i) => ({ start: i * 20, stop: i * 20 + 20, text: w }));
    const timed = seg(0, 900, "a b c d e f.", { words: [...words, { start: 100, stop: 900, text: "f." }] });
    const [row] = groupTranscriptLines([timed], "sentences");
    // The median unit lasts 20, so the cap is 50: f. ends at 100 + 50.
    expect([row!.start, row!.stop]).toEqual([0, 150]);
    const rows = groupTranscriptLines([seg(0, 300, "Hello there."), seg(250, 300, "Next.")], "sentences");
    expect(rows.map((r) => [r.start, r.stop])).toEqual([
      [0, 250],
      [250, 300],
    ]);
  });

  test.each([
    ["words that spell the text", [["one", 0, 10], ["two", 500, 510]], 2],
    ["a missing word", [["one", 0, 10]], 1],
    ["a different character", [["one", 0, 10], ["twa", 500, 510]], 1],
    ["a non-finite time", [["one", 0, Number.NaN], ["two", 500, 510]], 1],
    ["text left over", [["one", 0, 10], ["tw", 500, 510]], 1],
  ] as const)("%s: %i sentence(s)", (_name, words, count) => {
    const s = seg(0, 510, "one two", { words: words.map(([text, start, stop]) => ({ text, start, stop })) });
    expect(groupTranscriptLines([s], "sentences")).toHaveLength(count);
  });

  test("an untimed segment boundary ends a sentence once it weighs 200", () => {
    const heavy = `${"word ".repeat(41)}word`; // 42 words: weight 209
    const light = `${"word ".repeat(29)}word`; // 30 words: weight 149
    expect(groupTranscriptLines([seg(0, 1000, heavy), seg(1000, 1100, "tail end")], "sentences")).toHaveLength(2);
    expect(groupTranscriptLines([seg(0, 1000, light), seg(1000, 1100, "tail end")], "sentences")).toHaveLength(1);
  });

  test("original mode: one row per segment, trimmed text, a span over the untrimmed text", () => {
    const rows = groupTranscriptLines([seg(5, 9, " hi ", { speaker: null }), seg(9, 12, "yo", { speaker: 2 })], "original");
    expect(rows).toEqual([
      { start: 5, stop: 9, sentences: [{ id: 0, start: 5, stop: 9, text: "hi", spans: [{ segment: 0, from: 0, to: 4 }] }] },
      {
        start: 9,
        stop: 12,
        speaker: 2,
        sentences: [{ id: 1, start: 9, stop: 12, text: "yo", speaker: 2, spans: [{ segment: 1, from: 0, to: 2 }] }],
      },
    ]);
  });

  test("row segments are distinct, in order of first appearance", () => {
    const segments = [seg(0, 100, "a b."), seg(100, 200, "c"), seg(200, 300, "d.")];
    const [row] = groupTranscriptLines(segments, "paragraphs");
    expect(rowSegments(row!)).toEqual([0, 1, 2]);
  });
});

describe("export lines", () => {
  const segments = [seg(0, 100, "Hello"), seg(100, 200, "world.", { speaker: 0 }), seg(200, 300, "Bye.", { speaker: 0 })];
  test("grouped formats follow the line mode; subtitles, JSON and CSV always get the segments", () => {
    expect(exportLines("md", segments, "original")).toEqual(segments);
    for (const f of ["srt", "vtt", "json", "csv"]) expect(exportLines(f, segments, "paragraphs")).toEqual(segments);
    expect(exportLines("normal", segments, "paragraphs")).toEqual([
      { start: 0, stop: 100, text: "Hello" },
      { start: 100, stop: 300, text: "world. Bye.", speaker: 0 },
    ]);
  });
});

describe("sentence edits", () => {
  test.each([
    ["replace in the middle", "one two three", 4, 7, "TWO", "one TWO three"],
    ["whole text, kept as given", "abc", 0, 3, " x ", " x "],
    ["removal at the start", "one two", 0, 3, undefined, "two"],
    ["removal at the end", "one two", 4, 7, undefined, "one"],
    ["removal inside keeps one blank", "one two three", 4, 7, undefined, "one three"],
    ["removal without whitespace joins directly", "abc", 1, 2, undefined, "ac"],
    ["offsets clamped", "abc", -5, 99, "z", "z"],
  ])("splice: %s", (_name, text, from, to, replacement, expected) => {
    expect(spliceSpanText(text, from, to, replacement)).toBe(expected);
  });

  test("a sentence over three segments: new text in the first, an emptied one dropped, a cut one moved", () => {
    const words = [{ start: 0, stop: 50, text: "The" }];
    const segments = [
      seg(0, 100, "The quick", { words }),
      seg(100, 200, "brown fox"),
      seg(200, 400, "jumps. Next one.", { words: [{ start: 200, stop: 400, text: "jumps. Next one." }] }),
      seg(400, 500, "Untouched."),
    ];
    const frozen = structuredClone(segments);
    const sentence = {
      id: 0,
      start: 0,
      stop: 280,
      text: "The quick brown fox jumps.",
      spans: [
        { segment: 0, from: 0, to: 9 },
        { segment: 1, from: 0, to: 9 },
        { segment: 2, from: 0, to: 6 },
      ],
    };
    expect(groupTranscriptLines(segments, "sentences")[0]!.sentences[0]!.spans).toEqual(sentence.spans);
    const out = applySentenceEdit(segments, sentence, "A slow turtle.");
    expect(out).toEqual([
      { start: 0, stop: 280, text: "A slow turtle." },
      { start: 280, stop: 400, text: "Next one." },
      { start: 400, stop: 500, text: "Untouched." },
    ]);
    expect(out[2]).toBe(segments[3]);
    expect(segments).toEqual(frozen);
  });

  test("original mode replaces the segment's text, drops its words and keeps its times", () => {
    const segments = [seg(10, 20, " old ", { words: [{ start: 10, stop: 20, text: "old" }], speaker: 1 })];
    const [row] = groupTranscriptLines(segments, "original");
    expect(applySentenceEdit(segments, row!.sentences[0]!, "new")).toEqual([{ start: 10, stop: 20, text: "new", speaker: 1 }]);
    expect(applySentenceEdit(segments, { ...row!.sentences[0]!, spans: [] }, "x")).toBe(segments);
  });
});

describe("times from disk", () => {
  const bad = [
    { start: -50, stop: 100, text: "Negative start." },
    { start: 300, stop: 200, text: "Reversed times." },
    { start: "x", stop: Number.NaN, text: "Not numbers." },
    { start: 400, stop: null, text: "No stop.", words: [{ start: "a", stop: 1, text: "No" }] },
  ] as unknown as TranscriptSegment[];

  test("grouping treats a bad time as 0 and a stop before its start as the start; the segments stay as they were", () => {
    const frozen = structuredClone(bad);
    expect(groupTranscriptLines(bad, "original").map((r) => [r.start, r.stop])).toEqual([
      [0, 100],
      [300, 300],
      [0, 0],
      [400, 400],
    ]);
    const sentences = groupTranscriptLines(bad, "sentences");
    expect(sentences.map((r) => r.sentences[0]!.text)).toEqual(["Negative start.", "Reversed times.", "Not numbers.", "No stop."]);
    for (const r of sentences) expect(r.stop).toBeGreaterThanOrEqual(r.start);
    expect(groupTranscriptLines(bad, "paragraphs").length).toBeGreaterThan(0);
    expect(bad).toEqual(frozen);
  });
});

describe("a transcript that grows", () => {
  // Sentences that end inside, across and at segment ends, pauses, speaker turns,
  // word timings, an unspaced script and runs long enough to be cut by weight.
  const pieces = [
    "Hello there. How are", "you today? I am", "fine, thanks.", "Mr. Smith went to", "Washington",
    `${"and then ".repeat(30)}more`, "東京に行きました。それから", "大阪。", "So... what now", "we wait.",
  ];
  const stream = (n: number): TranscriptSegment[] =>
    Array.from({ length: n }, (_, i) => {
      const start = i * 300 + (i % 7 === 3 ? 400 : 0);
      const text = pieces[i % pieces.length]!;
      const extra: SegmentExtra = { speaker: Math.floor(i / 5) % 3 === 2 ? 1 : 0 };
      if (i % 4 === 1) extra.words = text.split(" ").map((w, k) => ({ text: w, start: start + k * 10, stop: start + k * 10 + 10 }));
      return seg(start, start + 280, text, extra);
    });

  test.each(["original", "sentences", "paragraphs"] as const)("%s: after every append, the rows of the whole transcript", (mode) => {
    const all = stream(60);
    const grouper = new TranscriptGrouper();
    const grown: TranscriptSegment[] = [];
    const copies: TranscriptSegment[] = [];
    const other = new TranscriptGrouper();
    for (const s of all) {
      // The same array grown in place, and a new array each time.
      grown.push(s);
      copies.push(s);
      const whole = groupTranscriptLines(grown, mode);
      const lines = grouper.lines(grown, mode);
      expect(lines.rows).toEqual(whole);
      expect(lines.sentences).toEqual(whole.flatMap((r) => r.sentences));
      expect(other.lines([...copies], mode).rows).toEqual(whole);
    }
  });

  test("an edit, a shorter transcript or another mode groups anew; no change gives the same lines", () => {
    const all = stream(30);
    const grouper = new TranscriptGrouper();
    const first = grouper.lines(all, "paragraphs");
    expect(grouper.lines(all, "paragraphs")).toBe(first);
    const edited = all.map((s, i) => (i === 3 ? { ...s, text: "Changed here." } : s));
    expect(grouper.lines(edited, "paragraphs").rows).toEqual(groupTranscriptLines(edited, "paragraphs"));
    expect(grouper.lines(edited.slice(0, 10), "paragraphs").rows).toEqual(groupTranscriptLines(edited.slice(0, 10), "paragraphs"));
    expect(grouper.lines(edited.slice(0, 10), "sentences").rows).toEqual(groupTranscriptLines(edited.slice(0, 10), "sentences"));
    expect(grouper.lines([], "sentences").rows).toEqual([]);
  });

  // Work counted, not timed: appending one segment at a time costs about the same per
  // segment at any length, where grouping the whole transcript each time would cost n².
  test.each(["original", "sentences", "paragraphs"] as const)("%s: appending one at a time costs about the same per segment", (mode) => {
    const perSegment = (n: number) => {
      const grouper = new TranscriptGrouper();
      const grown: TranscriptSegment[] = [];
      for (const s of stream(n)) {
        grown.push(s);
        grouper.lines(grown, mode);
      }
      return grouper.work / n;
    };
    const small = perSegment(500);
    const large = perSegment(4000);
    expect(large).toBeLessThan(small * 1.2);
  });
});
