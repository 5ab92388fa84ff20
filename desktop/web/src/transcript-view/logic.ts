// The transcript view's decisions that need no DOM: filtering, highlighting,
// the playing sentence, speaker choices and which jobs may be edited.
import type { TranscriptionJob } from "../queue/types";
import { requestPlayerSeek } from "../player/events";
import { speakerOf, type TranscriptRow, type TranscriptSegment, type TranscriptSentence } from "../transcript/model";

export { PLAYER_SEEK, PLAYER_TIME, PLAYER_TOGGLE } from "../player/events";

// Times in the transcript are in 10 ms units; the player speaks seconds.
export function seekPlayer(start: number): void {
  requestPlayerSeek(start / 100);
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// One matcher for the filter and the highlight, so both agree on what matches.
export function queryPattern(query: string): RegExp | null {
  return query === "" ? null : new RegExp(escapeRegExp(query), "giu");
}

export function matchesQuery(text: string, pattern: RegExp | null): boolean {
  if (pattern === null) return true;
  pattern.lastIndex = 0;
  return pattern.test(text);
}

export function filterRows(rows: readonly TranscriptRow[], query: string): TranscriptRow[] {
  const pattern = queryPattern(query);
  if (pattern === null) return [...rows];
  return rows.filter((row) => row.sentences.some((s) => matchesQuery(s.text, pattern)));
}

export interface TextPiece {
  text: string;
  match: boolean;
}

export function highlightPieces(text: string, query: string): TextPiece[] {
  const pattern = queryPattern(query);
  if (pattern === null) return [{ text, match: false }];
  const pieces: TextPiece[] = [];
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    if (m[0] === "") continue;
    if (m.index > at) pieces.push({ text: text.slice(at, m.index), match: false });
    pieces.push({ text: m[0], match: true });
    at = m.index + m[0].length;
  }
  if (at < text.length || pieces.length === 0) pieces.push({ text: text.slice(at), match: false });
  return pieces;
}

// The last sentence, in transcript order, that started at or before t (10 ms units);
// none between a sentence's stop and the next one's start.
export function activeSentenceId(sentences: readonly TranscriptSentence[], t: number): number {
  let found: TranscriptSentence | undefined;
  for (const s of sentences) if (s.start <= t) found = s;
  if (found === undefined) return -1;
  if (found.stop !== 0 && t > found.stop) return -1;
  return found.id;
}

export function isEditable(job: TranscriptionJob): boolean {
  if (job.status === "running" || job.status === "queued") return false;
  return job.status === "done" || job.hydrated === true;
}

// A saved recording that was never transcribed: its record and its media are there.
export function isRecordingReady(job: TranscriptionJob): boolean {
  if (job.status === "running" || job.status === "queued") return false;
  if (!(job.hydrated === true || job.status === "done" || job.status === "error" || job.status === "cancelled")) return false;
  return job.segments.length === 0 && Boolean(job.savedPath) && job.path !== "";
}

export function transcriptSpeakers(segments: readonly TranscriptSegment[]): number[] {
  const seen = new Set<number>();
  for (const seg of segments) {
    const s = speakerOf(seg);
    if (s !== undefined) seen.add(s);
  }
  return [...seen].sort((a, b) => a - b);
}

export function newSpeakerIndex(speakers: readonly number[]): number {
  return speakers.length === 0 ? 0 : Math.max(...speakers) + 1;
}

// The segments with `segmentIndices` moved to `speaker`; the same array when nothing changes.
export function assignSpeaker(
  segments: readonly TranscriptSegment[],
  segmentIndices: readonly number[],
  speaker: number,
): readonly TranscriptSegment[] {
  const wanted = new Set(segmentIndices);
  let changed = false;
  const out = segments.map((seg, i) => {
    if (!wanted.has(i) || speakerOf(seg) === speaker) return seg;
    changed = true;
    return { ...seg, speaker };
  });
  return changed ? out : segments;
}

// Labels of steps that are not under way lose their trailing dots.
export function settledLabel(label: string): string {
  return label.replace(/[.…\s]+$/u, "");
}

export type Caret = "start" | "end" | { start: number; end: number };

export function caretRange(caret: Caret, length: number): [number, number] {
  if (caret === "start") return [0, 0];
  if (caret === "end") return [length, length];
  const start = Math.min(Math.max(0, caret.start), length);
  return [start, Math.min(Math.max(start, caret.end), length)];
}
