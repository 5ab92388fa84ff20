// A small transcript that exercises every rule of the text writers.
import type { ExportLine } from "../transcript/model";
import type { ExportRenderOptions } from "./text";

export const LINES: ExportLine[] = [
  { start: 6345, stop: 6500, text: " Hello --> world ", speaker: 0 },
  { start: 6500, stop: 7210, text: 'She said "hi, you", then\nleft & <ran>', speaker: 1 },
  { start: 372345, stop: 372500, text: "No speaker here." },
];

export const SUMMARY = "  Key points: one, two.\n\nThen \"more\".  ";

export const OPTIONS: ExportRenderOptions = {
  content: "both",
  showTimestamps: true,
  showSpeakers: true,
  speakerLabel: "Speaker",
  speakerNames: { 1: " Ana " },
  title: " Interview ",
  direction: "ltr",
  theme: "light",
  labels: { transcript: "Transcript", summary: "Summary" },
};
