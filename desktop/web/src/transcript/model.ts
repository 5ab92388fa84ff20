// Transcripts are stored as segments only; sentences and paragraphs are computed from
// them whenever they are shown or exported. Every function here is pure.
//
// Times are in units of 10 ms. Offsets and lengths are UTF-16 code units. Records read
// from disk are not trusted: a time that is not a non-negative number counts as 0, and a
// stop before its start counts as the start; the stored segments are never rewritten.

import type { TranscriptSegment, TranscriptWord } from "../shell/invoke";

export type { TranscriptSegment, TranscriptWord } from "../shell/invoke";

export type SpeakerNames = Readonly<Record<number, string>>;

export interface TextSpan {
  segment: number;
  from: number;
  to: number;
}

export interface TranscriptSentence {
  id: number;
  start: number;
  stop: number;
  text: string;
  speaker?: number;
  spans: TextSpan[];
}

export interface TranscriptRow {
  start: number;
  stop: number;
  speaker?: number;
  sentences: TranscriptSentence[];
}

export type LineMode = "original" | "sentences" | "paragraphs";

// One line handed to an export writer: a segment, or a grouped row joined into one text.
export interface ExportLine {
  start: number;
  stop: number;
  text: string;
  speaker?: number | null | undefined;
}

const SENTENCE_GAP = 200;
const SOFT_WEIGHT = 200;
const SOFT_GAP = 70;
const HARD_WEIGHT = 400;
const PARAGRAPH_GAP = 200;
const PARAGRAPH_LENGTH = 600;
const CHAR_DURATION = 4;
const MEDIAN_FACTOR = 2.5;
const MIN_CAP = 50;
const MEDIAN_BINS = 1024;

const UNSPACED = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}\p{Script=Lao}\p{Script=Khmer}\p{Script=Myanmar}]/u;
const UNSPACED_CHAR = /^[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}\p{Script=Lao}\p{Script=Khmer}\p{Script=Myanmar}]$/u;
const WHITESPACE = /^\s$/;
const OPENERS = new Set(["「", "『", "（", "【", "《", "〈", "〔", "“", "‘", "(", "[", "{"]);
const TERMINALS = new Set([".", "!", "?", "…", "。", "！", "？", "．", "｡", "؟", "۔", "।", "॥", "։", "።"]);
const CLOSERS = new Set(['"', "'", "”", "’", "»", "›", ")", "]", "}", "」", "』", "）", "】", "》", "〉", "׳", "״"]);
const ABBREVIATIONS = new Set(["mr", "mrs", "ms", "dr", "prof", "st", "vs", "etc", "e.g", "i.e", "inc", "jr", "sr"]);

function isWhitespace(ch: string | undefined): boolean {
  return ch !== undefined && WHITESPACE.test(ch);
}

// A stored time as the model uses it: a bad value counts as 0.
export function safeTime(t: unknown): number {
  return typeof t === "number" && Number.isFinite(t) && t >= 0 ? t : 0;
}

// A stored segment's times: a stop before its start counts as the start.
export function segmentTimes(seg: { start: unknown; stop: unknown }): { start: number; stop: number } {
  const start = safeTime(seg.start);
  return { start, stop: Math.max(start, safeTime(seg.stop)) };
}

function segmentText(seg: TranscriptSegment): string {
  return typeof seg.text === "string" ? seg.text : "";
}

// A speaker index, or undefined for none (absent, null or not an index).
export function speakerOf(line: { speaker?: unknown }): number | undefined {
  const s = line.speaker;
  return typeof s === "number" && Number.isInteger(s) && s >= 0 ? s : undefined;
}

export function speakerLabel(index: number, prefix = "Speaker", names?: SpeakerNames): string {
  const name = names?.[index];
  const trimmed = typeof name === "string" ? name.trim() : "";
  return trimmed !== "" ? trimmed : `${prefix} ${index + 1}`;
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, "0");
}

export function formatTimestamp(t: number, forceHours: boolean, separator = ".", withMilliseconds = true): string {
  if (!(t >= 0) || !Number.isFinite(t)) throw new Error("Non-negative timestamp expected");
  let rest = Math.round(t * 10);
  const hours = Math.floor(rest / 3_600_000);
  rest -= hours * 3_600_000;
  const minutes = Math.floor(rest / 60_000);
  rest -= minutes * 60_000;
  const seconds = Math.floor(rest / 1_000);
  const millis = rest - seconds * 1_000;
  let text = forceHours || hours !== 0 ? `${pad(hours, 2)}:` : "";
  text += `${pad(minutes, 2)}:${pad(seconds, 2)}`;
  if (withMilliseconds) text += `${separator}${pad(millis, 3)}`;
  return text;
}

export function formatTimeRange(start: number, stop: number, separator = ".", forceHours = false): string {
  return `${formatTimestamp(start, forceHours, separator)} --> ${formatTimestamp(stop, forceHours, separator)}`;
}

export function transcriptPlainText(segments: readonly TranscriptSegment[], prefix = "Speaker", names?: SpeakerNames): string {
  let out = "";
  for (const seg of segments) {
    const speaker = speakerOf(seg);
    if (speaker !== undefined) out += `[${speakerLabel(speaker, prefix, names)}] `;
    out += `${segmentText(seg).trim()}\n`;
  }
  return out;
}

export function collapseWhitespace(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

interface TimingRange {
  from: number;
  to: number;
  start: number;
  stop: number;
}

// The positions of a segment's words in its text, or null when they do not spell it.
export function alignWords(text: string, words: unknown): TimingRange[] | null {
  if (!Array.isArray(words) || words.length === 0) return null;
  const ranges: TimingRange[] = [];
  let cursor = 0;
  for (const word of words as TranscriptWord[]) {
    if (typeof word !== "object" || word === null) return null;
    if (!Number.isFinite(word.start) || !Number.isFinite(word.stop)) return null;
    const wordText = typeof word.text === "string" ? word.text : "";
    let from = -1;
    for (const ch of wordText) {
      if (isWhitespace(ch)) continue;
      while (cursor < text.length && isWhitespace(text[cursor])) cursor++;
      if (!text.startsWith(ch, cursor)) return null;
      if (from < 0) from = cursor;
      cursor += ch.length;
    }
    if (from >= 0) ranges.push({ from, to: cursor, start: word.start, stop: word.stop });
  }
  if (ranges.length === 0 || text.slice(cursor).trim() !== "") return null;
  return ranges;
}

type Kind = "ideograph" | "opener" | "mark" | "letter" | "punctuation";

function kindOf(ch: string): Kind {
  if (UNSPACED_CHAR.test(ch)) return "ideograph";
  if (OPENERS.has(ch)) return "opener";
  if (/^\p{M}$/u.test(ch)) return "mark";
  if (/^[\p{L}\p{N}]$/u.test(ch)) return "letter";
  return "punctuation";
}

// Splits a token written (partly) in a script without spaces; returns [from, to) pairs
// relative to the token.
export function splitUnspacedToken(token: string): Array<[number, number]> {
  const pieces: Array<[number, number]> = [];
  let pieceStart = 0;
  let lastIdeographOrLetter: Kind | undefined;
  let previous: Kind | undefined;
  let offset = 0;
  for (const ch of token) {
    const kind = kindOf(ch);
    if (offset > 0) {
      const split =
        ((kind === "ideograph" || kind === "opener") && previous !== "opener") ||
        (kind === "letter" && lastIdeographOrLetter === "ideograph");
      if (split) {
        pieces.push([pieceStart, offset]);
        pieceStart = offset;
        lastIdeographOrLetter = undefined;
      }
    }
    if (kind === "ideograph" || kind === "letter") lastIdeographOrLetter = kind;
    previous = kind;
    offset += ch.length;
  }
  pieces.push([pieceStart, offset]);
  return pieces;
}

// The median of the values added so far, in a fixed histogram, updated per addition.
export class RunningMedian {
  private readonly bins = new Uint32Array(MEDIAN_BINS);
  private count = 0;
  private median = 0;
  private below = 0; // values in the bins under `median`

  add(value: number): void {
    const v = Math.min(MEDIAN_BINS - 1, Math.max(0, Math.round(Number.isFinite(value) ? value : 0)));
    this.bins[v]! += 1;
    this.count += 1;
    if (v < this.median) this.below += 1;
    const k = Math.floor((this.count - 1) / 2);
    while (k < this.below) {
      this.median -= 1;
      this.below -= this.bins[this.median]!;
    }
    while (k >= this.below + this.bins[this.median]!) {
      this.below += this.bins[this.median]!;
      this.median += 1;
    }
  }

  value(): number {
    return this.count === 0 ? 0 : this.median;
  }
}

interface TranscriptUnit {
  segment: number;
  from: number;
  to: number;
  start: number;
  stop: number;
  end: number;
  speaker: number | undefined;
  spaced: boolean;
  timed: boolean;
  weight: number;
}

function timeAt(r: TimingRange, p: number): number {
  const f = Math.min(1, Math.max(0, (p - r.from) / Math.max(1, r.to - r.from)));
  return r.start + (r.stop - r.start) * f;
}

// What unit building carries from one segment to the next.
interface UnitState {
  median: RunningMedian;
  lastStart: number;
}

const unitState = (): UnitState => ({ median: new RunningMedian(), lastStart: -Infinity });

// Appends the units of segment `index`; they depend only on the segments before it.
function addSegmentUnits(seg: TranscriptSegment, index: number, state: UnitState, units: TranscriptUnit[]): void {
  const { median } = state;
  const text = segmentText(seg);
  const { start: segStart, stop: segEnd } = segmentTimes(seg);
  const aligned = alignWords(text, seg.words);
  const timed = aligned !== null;
  let ranges = aligned;
  if (ranges === null) {
    const lead = text.length - text.trimStart().length;
    ranges = [{ from: lead, to: text.trimEnd().length, start: segStart, stop: segEnd }];
  }
  const speaker = speakerOf(seg);
  const made: TranscriptUnit[] = [];
  let rangeIndex = 0;
  for (const match of text.matchAll(/\S+/g)) {
    const tokenFrom = match.index;
    const token = match[0];
    const pieces: Array<[number, number]> = UNSPACED.test(token) ? splitUnspacedToken(token) : [[0, token.length]];
    pieces.forEach(([pf, pt], pieceIndex) => {
      const from = tokenFrom + pf;
      const to = tokenFrom + pt;
      const last = ranges.length - 1;
      let si = rangeIndex;
      while (si < last && !(ranges[si]!.to > from)) si++;
      let ei = si;
      while (ei < last && !(ranges[ei]!.to >= to)) ei++;
      rangeIndex = si;
      const sr = ranges[si]!;
      const er = ranges[ei]!;
      const rawStart = from <= sr.from ? sr.start : timeAt(sr, from);
      const rawStop = to >= er.to ? er.stop : timeAt(er, to);
      const start = Math.max(state.lastStart, Math.min(segEnd, Math.max(segStart, Math.round(rawStart))));
      const stop = Math.max(start, Math.min(segEnd, Math.round(rawStop)));
      state.lastStart = start;
      const piece = text.slice(from, to);
      const weight = (to - from) * (UNSPACED.test(piece) ? 2 : 1);
      median.add(stop - start);
      made.push({ segment: index, from, to, start, stop, end: start, speaker, spaced: pieceIndex === 0, timed, weight });
    });
  }
  const cap = Math.max(MIN_CAP, MEDIAN_FACTOR * median.value());
  for (const u of made) {
    u.end = u.start + Math.round(Math.min(cap, Math.max(CHAR_DURATION * (u.to - u.from), u.stop - u.start)));
    units.push(u);
  }
}

export function isSentenceEnd(text: string, next: string, glued: boolean): boolean {
  let i = text.length;
  while (i > 0 && CLOSERS.has(text[i - 1]!)) i--;
  let j = i;
  while (j > 0 && TERMINALS.has(text[j - 1]!)) j--;
  if (j === i) return false;
  const run = text.slice(j, i);
  if (run === ".") {
    if (glued && /^\p{N}/u.test(next)) return false;
    const word = text.slice(0, j).replace(/^[^\p{L}\p{N}]+/u, "");
    if (ABBREVIATIONS.has(word.toLowerCase())) return false;
    if (/^(?:\p{L}\.)+\p{L}$/u.test(word)) return false;
    if (/^\p{Lu}$/u.test(word) && word !== "I") return false;
    return true;
  }
  if (run === "…" || (run.length >= 2 && /^[.…]+$/.test(run))) return !/^\p{Ll}/u.test(next);
  return true;
}

function glues(ch: string): boolean {
  if (UNSPACED_CHAR.test(ch)) return true;
  const c = ch.codePointAt(0) ?? 0;
  return (c >= 0x3000 && c <= 0x303f) || (c >= 0xff00 && c <= 0xff65);
}

export function joinTexts(parts: readonly string[]): string {
  let out = "";
  for (const part of parts) {
    if (part === "") continue;
    const last = out === "" ? undefined : Array.from(out.slice(-2)).at(-1);
    out += last === undefined || glues(last) ? part : ` ${part}`;
  }
  return out;
}

function groupSentences(segments: readonly TranscriptSegment[]): TranscriptSentence[] {
  const units: TranscriptUnit[] = [];
  const state = unitState();
  segments.forEach((seg, index) => addSegmentUnits(seg, index, state, units));
  const sentences: TranscriptSentence[] = [];
  closeSentences(segments, units, 0, sentences, []);
  return sentences;
}

// Groups units[first..] into sentences appended to `sentences`, noting the first unit
// of each in `firsts`. Only the last sentence depends on what may follow the units.
function closeSentences(
  segments: readonly TranscriptSegment[],
  units: readonly TranscriptUnit[],
  first: number,
  sentences: TranscriptSentence[],
  firsts: number[],
): void {
  let w = 0;
  for (let i = first; i < units.length; i++) {
    const u = units[i]!;
    const n = units[i + 1];
    w += u.weight + (u.spaced && i !== first ? 1 : 0);
    let close = n === undefined;
    if (n !== undefined) {
      const gap = n.start - u.end;
      const text = (x: TranscriptUnit) => segmentText(segments[x.segment]!).slice(x.from, x.to);
      close =
        n.speaker !== u.speaker ||
        gap >= SENTENCE_GAP ||
        (w >= SOFT_WEIGHT && (gap >= SOFT_GAP || (!u.timed && n.segment !== u.segment))) ||
        w + n.weight + 1 > HARD_WEIGHT ||
        isSentenceEnd(text(u), text(n), !n.spaced && n.segment === u.segment);
    }
    if (!close) continue;
    const spans: TextSpan[] = [];
    for (let k = first; k <= i; k++) {
      const x = units[k]!;
      const prev = spans.at(-1);
      if (prev && prev.segment === x.segment) prev.to = x.to;
      else spans.push({ segment: x.segment, from: x.from, to: x.to });
    }
    const limit = n !== undefined ? n.start : Math.max(u.stop, segmentTimes(segments[u.segment]!).stop);
    const sentence: TranscriptSentence = {
      id: sentences.length,
      start: units[first]!.start,
      stop: Math.min(u.end, limit),
      text: joinTexts(spans.map((s) => segmentText(segments[s.segment]!).slice(s.from, s.to))),
      spans,
    };
    if (u.speaker !== undefined) sentence.speaker = u.speaker;
    sentences.push(sentence);
    firsts.push(first);
    first = i + 1;
    w = 0;
  }
}

function groupParagraphs(sentences: readonly TranscriptSentence[]): TranscriptRow[] {
  const rows: TranscriptRow[] = [];
  addParagraphs(sentences, 0, rows, { length: 0 }, []);
  return rows;
}

// Adds sentences[from..] to the paragraphs in `rows`, noting each new row's first
// sentence in `firsts`; `state.length` is the last row's.
// A row that grows is replaced, never changed, so a row once handed out stays as it was.
function addParagraphs(sentences: readonly TranscriptSentence[], from: number, rows: TranscriptRow[], state: { length: number }, firsts: number[]): void {
  for (let i = from; i < sentences.length; i++) {
    const s = sentences[i]!;
    const row = rows.at(-1);
    if (
      row === undefined ||
      s.speaker !== row.speaker ||
      s.start - row.stop >= PARAGRAPH_GAP ||
      state.length >= PARAGRAPH_LENGTH
    ) {
      rows.push(rowOf(s));
      firsts.push(i);
      state.length = s.text.length;
    } else {
      rows[rows.length - 1] = { ...row, stop: Math.max(row.stop, s.stop), sentences: [...row.sentences, s] };
      state.length += s.text.length + 1;
    }
  }
}

function rowOf(s: TranscriptSentence): TranscriptRow {
  const row: TranscriptRow = { start: s.start, stop: s.stop, sentences: [s] };
  if (s.speaker !== undefined) row.speaker = s.speaker;
  return row;
}

export function groupTranscriptLines(segments: readonly TranscriptSegment[], mode: LineMode): TranscriptRow[] {
  if (mode === "sentences") return groupSentences(segments).map(rowOf);
  if (mode === "paragraphs") return groupParagraphs(groupSentences(segments));
  return segments.map(segmentRow);
}

export interface TranscriptLines {
  rows: readonly TranscriptRow[];
  sentences: readonly TranscriptSentence[];
}

// The rows of one transcript as it grows at its end (a streamed one), kept from call
// to call: segments added since the last call are grouped together with the last
// sentence, the only one that can still change; any other change groups anew.
// `work` counts the segments and units grouped, so tests can see what a call cost.
export class TranscriptGrouper {
  work = 0;
  private source: readonly TranscriptSegment[] = [];
  private seen = 0;
  private mode: LineMode = "original";
  private units: TranscriptUnit[] = [];
  private state = unitState();
  private sentences: TranscriptSentence[] = [];
  private firsts: number[] = [];
  private rows: TranscriptRow[] = [];
  // For paragraphs: the sentence each row starts with, and the last row's length.
  private rowFirsts: number[] = [];
  private paragraph = { length: 0 };
  private last: TranscriptLines = { rows: [], sentences: [] };

  // The same object when nothing changed since the last call.
  lines(segments: readonly TranscriptSegment[], mode: LineMode): TranscriptLines {
    if (mode === this.mode && segments === this.source && segments.length === this.seen) return this.last;
    if (mode !== this.mode || !this.extends(segments)) this.restart(mode);
    this.source = segments;
    if (mode === "original") this.addOriginal(segments);
    else this.addGrouped(segments, mode);
    this.seen = segments.length;
    this.last = { rows: this.rows.slice(), sentences: mode === "original" ? this.rows.map((r) => r.sentences[0]!) : this.sentences.slice() };
    return this.last;
  }

  // True when `segments` starts with the segments grouped so far.
  private extends(segments: readonly TranscriptSegment[]): boolean {
    if (segments.length < this.seen) return false;
    if (segments === this.source) return true;
    for (let i = 0; i < this.seen; i++) if (segments[i] !== this.source[i]) return false;
    return true;
  }

  private restart(mode: LineMode): void {
    this.mode = mode;
    this.seen = 0;
    this.units = [];
    this.state = unitState();
    this.sentences = [];
    this.firsts = [];
    this.rows = [];
    this.rowFirsts = [];
    this.paragraph = { length: 0 };
  }

  private addOriginal(segments: readonly TranscriptSegment[]): void {
    for (let id = this.seen; id < segments.length; id++) {
      this.work += 1;
      this.rows.push(segmentRow(segments[id]!, id));
    }
  }

  private addGrouped(segments: readonly TranscriptSegment[], mode: LineMode): void {
    for (let i = this.seen; i < segments.length; i++) {
      this.work += 1;
      addSegmentUnits(segments[i]!, i, this.state, this.units);
    }
    // The last sentence was closed by the end of the units; group it again with the new ones.
    const redo = this.sentences.length - 1;
    const from = redo >= 0 ? this.firsts[redo]! : 0;
    if (redo >= 0) {
      this.sentences.pop();
      this.firsts.pop();
    }
    this.work += this.units.length - from;
    closeSentences(segments, this.units, from, this.sentences, this.firsts);
    if (mode === "sentences") {
      this.rows.length = Math.max(0, redo);
      for (let k = this.rows.length; k < this.sentences.length; k++) this.rows.push(rowOf(this.sentences[k]!));
      return;
    }
    this.regroupParagraphs(Math.max(0, redo));
  }

  // Paragraphs again from the first row that sentence `changed` can end up in: its
  // own, or the one before when it starts a row.
  private regroupParagraphs(changed: number): void {
    let q = this.rows.length - 1;
    while (q > 0 && this.rowFirsts[q]! >= changed) q--;
    q = Math.max(q, 0);
    const from = q < this.rowFirsts.length ? this.rowFirsts[q]! : 0;
    this.rows.length = Math.min(this.rows.length, q);
    this.rowFirsts.length = this.rows.length;
    const previous = this.rows.at(-1);
    this.paragraph.length = previous ? previous.sentences.reduce((n, s, i) => n + s.text.length + (i > 0 ? 1 : 0), 0) : 0;
    this.work += this.sentences.length - from;
    addParagraphs(this.sentences, from, this.rows, this.paragraph, this.rowFirsts);
  }
}

function segmentRow(seg: TranscriptSegment, id: number): TranscriptRow {
  const text = segmentText(seg);
  const { start, stop } = segmentTimes(seg);
  const sentence: TranscriptSentence = { id, start, stop, text: text.trim(), spans: [{ segment: id, from: 0, to: text.length }] };
  const speaker = speakerOf(seg);
  if (speaker !== undefined) sentence.speaker = speaker;
  return rowOf(sentence);
}

const GROUPED_FORMATS = new Set(["normal", "md", "html", "docx", "pdf"]);

export function exportLines(format: string, segments: readonly TranscriptSegment[], mode: LineMode): ExportLine[] {
  if (mode === "original" || !GROUPED_FORMATS.has(format)) return [...segments];
  return groupTranscriptLines(segments, mode).map((row) => {
    const line: ExportLine = { start: row.start, stop: row.stop, text: joinTexts(row.sentences.map((s) => s.text)) };
    if (row.speaker !== undefined) line.speaker = row.speaker;
    return line;
  });
}

export function spliceSpanText(text: string, from: number, to: number, replacement?: string): string {
  const f = Math.min(Math.max(0, from), text.length);
  const t = Math.min(Math.max(f, to), text.length);
  const prefix = text.slice(0, f);
  const suffix = text.slice(t);
  if (replacement !== undefined && prefix === "" && suffix === "") return replacement;
  const trimmed = replacement?.trim() ?? "";
  if (trimmed !== "") return prefix + trimmed + suffix;
  const before = prefix.trimEnd();
  const after = suffix.trimStart();
  if (before === "") return prefix + after;
  if (after === "") return before + suffix;
  return before + (before !== prefix || after !== suffix ? " " : "") + after;
}

export function applySentenceEdit(
  segments: readonly TranscriptSegment[],
  sentence: TranscriptSentence,
  newText: string,
): readonly TranscriptSegment[] {
  const firstSpan = sentence.spans[0];
  if (firstSpan === undefined || segments[firstSpan.segment] === undefined) return segments;
  const firstSegment = firstSpan.segment;
  const texts = new Map<number, string>();
  const lostBeginning = new Set<number>();
  let multi = false;
  for (let k = sentence.spans.length - 1; k >= 0; k--) {
    const span = sentence.spans[k]!;
    const seg = segments[span.segment];
    if (seg === undefined) continue;
    const current = texts.get(span.segment) ?? segmentText(seg);
    texts.set(span.segment, spliceSpanText(current, span.from, span.to, k === 0 ? newText : undefined));
    if (span.segment !== firstSegment) {
      multi = true;
      if (segmentText(seg).slice(0, Math.max(0, span.from)).trim() === "") lostBeginning.add(span.segment);
    }
  }
  const out: TranscriptSegment[] = [];
  segments.forEach((seg, i) => {
    const text = texts.get(i);
    if (text === undefined) {
      out.push(seg);
      return;
    }
    if (i !== firstSegment && text.trim() === "") return;
    let { start, stop } = seg;
    if (i === firstSegment && multi) stop = Math.max(safeTime(stop), sentence.stop);
    if (lostBeginning.has(i)) start = Math.min(Math.max(safeTime(start), sentence.stop), segmentTimes({ start, stop }).stop);
    if (text === seg.text && start === seg.start && stop === seg.stop) {
      out.push(seg);
      return;
    }
    const copy: TranscriptSegment = { ...seg, text, start, stop };
    if (text !== seg.text) delete copy.words;
    out.push(copy);
  });
  return out;
}

export function rowSegments(row: TranscriptRow): number[] {
  const seen: number[] = [];
  for (const s of row.sentences) for (const span of s.spans) if (!seen.includes(span.segment)) seen.push(span.segment);
  return seen;
}
