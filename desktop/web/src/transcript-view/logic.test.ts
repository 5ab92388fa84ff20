import { describe, expect, it } from "vitest";
import type { TranscriptSentence } from "../transcript/model";
import { activeSentenceId, highlightPieces, settledLabel } from "./logic";

const s = (id: number, start: number, stop: number): TranscriptSentence => ({ id, start, stop, text: "", spans: [] });

describe("the playing sentence", () => {
  const sentences = [s(0, 100, 200), s(1, 300, 400), s(2, 500, 0), s(3, 900, 950)];
  it.each([
    [50, -1],
    [100, 0],
    [200, 0],
    [250, -1],
    [300, 1],
    [450, -1],
    // A sentence without a stop lasts until the next one starts.
    [800, 2],
    [950, 3],
    [951, -1],
  ])("at %i is %i", (t, id) => {
    expect(activeSentenceId(sentences, t)).toBe(id);
  });

  it("is the last one in order that started, even when starts go back", () => {
    // The later sentence started earlier and is over: nothing plays.
    expect(activeSentenceId([s(0, 100, 900), s(1, 50, 60)], 120)).toBe(-1);
    expect(activeSentenceId([s(0, 100, 900), s(1, 110, 130)], 120)).toBe(1);
  });
});

describe("highlighting", () => {
  it.each([
    ["a.b a+b", "A+B", [["a.b ", false], ["a+b", true]]],
    ["ÉTÉ été", "été", [["ÉTÉ", true], [" ", false], ["été", true]]],
    ["no match", "x", [["no match", false]]],
    ["abc", "", [["abc", false]]],
  ] as const)("%j searched for %j", (text, query, pieces) => {
    expect(highlightPieces(text, query).map((p) => [p.text, p.match])).toEqual(pieces);
  });
});

it.each([
  ["Preparing audio...", "Preparing audio"],
  ["جارٍ التحضير…  ", "جارٍ التحضير"],
  ["Done", "Done"],
])("a settled step %j reads %j", (label, settled) => {
  expect(settledLabel(label)).toBe(settled);
});
