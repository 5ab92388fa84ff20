import { describe, expect, it } from "vitest";
import { AI_PRESETS, presetLabelKey, presetOfPrompt, presetPrompt, presetsFor } from "./presets";

describe("presets", () => {
  it("lists the eight presets in order, each in the common frame", () => {
    expect(AI_PRESETS.map((p) => `${p.task}:${p.id}`)).toEqual([
      "summary:summary", "summary:meeting-notes", "summary:tldr", "summary:translate", "summary:article",
      "dictation:punctuation", "dictation:formal", "dictation:casual",
    ]);
    for (const p of AI_PRESETS) {
      const lines = p.prompt.split("\n");
      expect(lines.slice(0, 2)).toEqual(["Output only the requested content. No introductions, explanations, or commentary.", ""]);
      expect(lines.slice(-4)).toEqual(["", '"""', p.task === "summary" ? "{transcript}" : "{text}", '"""']);
    }
  });

  it("writes the summary preset's instruction as four lines", () => {
    expect(presetPrompt("summary")).toBe(
      "Output only the requested content. No introductions, explanations, or commentary.\n\n" +
        "Write a concise summary of this transcript in {language} using markdown. Include:\n" +
        "- A short overview paragraph\n- 3-5 key takeaways as bullet points\n- Action items as a checklist if there are any\n\n" +
        '"""\n{transcript}\n"""',
    );
  });

  it("gives empty text for an unknown id and labels it the custom prompt", () => {
    expect(presetPrompt("custom")).toBe("");
    expect(presetPrompt("nope")).toBe("");
    expect(presetLabelKey("custom")).toBe("presetCustom");
    expect(presetLabelKey("toString")).toBe("presetCustom");
    expect(presetLabelKey("meeting-notes")).toBe("presetMeetingNotes");
  });

  it("finds the preset of a prompt only within its task", () => {
    expect(presetOfPrompt("summary", presetPrompt("tldr"))).toBe("tldr");
    expect(presetOfPrompt("dictation", presetPrompt("tldr"))).toBe("custom");
    expect(presetOfPrompt("summary", presetPrompt("tldr") + " ")).toBe("custom");
    expect(presetsFor("dictation").map((p) => p.id)).toEqual(["punctuation", "formal", "casual"]);
  });
});
