import { describe, expect, it } from "vitest";
import { chunkTranscriptLines, fillPrompt, inputByteBudget, outputTokenBudget, promptIsValid, utf8Length } from "./budget";
import { AI_PRESETS } from "./presets";

describe("fillPrompt", () => {
  it("puts a lone text in both %s and {text}, and empties a missing language", () => {
    expect(fillPrompt("Fix: %s / {text} in {language}.", { text: "hello" })).toBe("Fix: hello / hello in .");
  });

  it("fills every placeholder, each as often as it appears", () => {
    const filled = fillPrompt("{transcript}|{transcript}|{text}|{language}|{speakers}|%s", {
      transcript: "T",
      text: "X",
      language: "French",
      speakers: "Ann, Bob",
    });
    expect(filled).toBe("T|T|X|French|Ann, Bob|T");
  });

  it("falls back to the transcript for {text} and to the text for {transcript}", () => {
    expect(fillPrompt("{text}", { transcript: "T" })).toBe("T");
    expect(fillPrompt("{transcript}", { text: "X" })).toBe("X");
    expect(fillPrompt("%s{transcript}{text}{speakers}", {})).toBe("");
  });

  it("runs the steps in order over the previous result", () => {
    // A transcript that itself holds "{language}" is filled by the later step.
    expect(fillPrompt("{transcript}", { transcript: "say {language}", language: "Turkish" })).toBe("say Turkish");
    // "%s" goes first, so a "%s" inside the language stays as it is.
    expect(fillPrompt("%s {language}", { transcript: "a", language: "%s" })).toBe("a %s");
  });
});

describe("budgets", () => {
  it.each([
    [65536, 8192, 225280],
    [4096, 1024, 8192],
    [1048576, 8192, 4157440],
    [1000, 250, 4],
  ])("%i tokens give %i output tokens and %i input bytes", (context, output, input) => {
    expect(outputTokenBudget(context)).toBe(output);
    expect(inputByteBudget(context)).toBe(input);
  });

  it("never asks for less than one token or one byte", () => {
    expect(outputTokenBudget(1)).toBe(1);
    expect(inputByteBudget(1)).toBe(4);
  });
});

describe("utf8Length", () => {
  it.each([
    ["", 0],
    ["abc", 3],
    ["é", 2],
    ["éé", 4],
    ["€", 3],
    ["😀", 4],
    ["a😀é", 7],
    ["\ud800", 3],
  ])("%j is %i bytes", (text, bytes) => {
    expect(utf8Length(text)).toBe(bytes);
    if (!text.includes("\ud800")) expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
  });
});

describe("chunkTranscriptLines", () => {
  const prompt1000 = "p".repeat(1000);

  it("leaves 7,192 bytes per chunk at 4,096 tokens beside a 1,000-byte prompt", () => {
    // 7,192 bytes of room: 7,191 bytes of line plus its line feed fill one chunk exactly.
    const full = "a".repeat(7191);
    expect(chunkTranscriptLines([full], prompt1000, 4096)).toEqual([full]);
    expect(chunkTranscriptLines([full, "b"], prompt1000, 4096)).toEqual([full, "b"]);
    // Ten lines of 718 bytes (719 with the feed) fill 7,190 bytes; the eleventh starts a new chunk.
    const line = "x".repeat(718);
    const chunks = chunkTranscriptLines(Array<string>(11).fill(line), prompt1000, 4096);
    expect(chunks.map((c) => c.split("\n").length)).toEqual([10, 1]);
    expect(chunks[0]).toBe(Array<string>(10).fill(line).join("\n"));
  });

  it("counts the prompt and the lines in UTF-8 bytes", () => {
    // 3,595 "é" are 7,190 bytes, 7,191 with the feed: a line of one more byte no longer fits.
    const wide = "é".repeat(3595);
    expect(chunkTranscriptLines([wide, "z"], prompt1000, 4096)).toEqual([wide, "z"]);
    // A prompt of 3,500 "é" takes 7,000 bytes, leaving 1,192: two 601-byte lines do not fit together.
    const line = "a".repeat(600);
    expect(chunkTranscriptLines([line, line], "é".repeat(3500), 4096)).toEqual([line, line]);
  });

  it("keeps a line longer than the room whole, in a chunk of its own", () => {
    const long = "L".repeat(9000);
    expect(chunkTranscriptLines(["short", long, "after"], prompt1000, 4096)).toEqual(["short", long, "after"]);
  });

  it("makes every line its own chunk when the budget is 4 bytes", () => {
    expect(chunkTranscriptLines(["one", "two", "three"], "", 1000)).toEqual(["one", "two", "three"]);
  });

  it("gives one empty chunk for no lines and one chunk for a short transcript", () => {
    expect(chunkTranscriptLines([], prompt1000, 65536)).toEqual([""]);
    expect(chunkTranscriptLines(["a", "b", "c"], prompt1000, 65536)).toEqual(["a\nb\nc"]);
  });
});

describe("promptIsValid", () => {
  it.each([
    ["Summarize {transcript}", "summary", true],
    ["Summarize %s", "summary", true],
    ["Summarize {text}", "summary", false],
    ["Summarize", "summary", false],
    ["Fix {text}", "dictation", true],
    ["Fix %s", "dictation", true],
    ["Fix {transcript}", "dictation", false],
    ["", "dictation", false],
  ] as const)("%j for %s is %s", (prompt, task, valid) => {
    expect(promptIsValid(prompt, task)).toBe(valid);
  });

  it("holds for every preset of its own task", () => {
    for (const p of AI_PRESETS) expect(promptIsValid(p.prompt, p.task)).toBe(true);
  });
});
