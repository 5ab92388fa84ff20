// The "Transcript" tab: the job's rows, virtualized, searched, followed along with
// the player, and corrected sentence by sentence.
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useMessages } from "../i18n/use-messages";
import { TranscriptionOptions } from "../shared/transcription-options";
import type { TranscriptionJob, TranscriptionQueue } from "../queue/types";
import { useConfigBridge } from "../settings/provider";
import { useSetting } from "../settings/use-setting";
import {
  applySentenceEdit,
  formatTimestamp,
  speakerOf,
  TranscriptGrouper,
  type LineMode,
  type TranscriptSegment,
  type TranscriptRow,
  type TranscriptSentence,
} from "../transcript/model";
import { openDialogCount } from "../views/dialog";
import { Icon } from "../views/icons";
import { Tooltip } from "../views/tooltip";
import { clickCaret, isTextField } from "./dom";
import { LineEditor, type Move } from "./line-editor";
import {
  activeSentenceId,
  filterRows,
  highlightPieces,
  isEditable,
  isRecordingReady,
  PLAYER_TIME,
  PLAYER_TOGGLE,
  seekPlayer,
  transcriptSpeakers,
  type Caret,
} from "./logic";
import type { TranscriptOptions } from "./options";
import { SpeakerChip } from "./speaker-chip";
import { StageProgress } from "./stage-progress";

const ROW_ESTIMATE = 48;
const OVERSCAN = 8;
const ROW_GAP = 4;
const JUMP_ARMED_MS = 3000;
const BOTTOM_SLACK = 96;
const SCROLL_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End"]);

const TEXT_SIZES = { sm: "text-sm leading-[1.7]", md: "text-base leading-[1.75]", lg: "text-lg leading-[1.8]" } as const;

interface EditState {
  id: number;
  caret: Caret;
}

const shortTime = (t: number) => formatTimestamp(t, false, ".", false);

export function TranscriptView({ job, queue, query, options }: { job: TranscriptionJob; queue: TranscriptionQueue; query: string; options: TranscriptOptions }) {
  const t = useMessages();
  const mode: LineMode = options.lines;
  const running = job.status === "running";
  const editable = isEditable(job);

  // A running job's segments grow in place: its length tells a longer transcript, and
  // the grouper regroups only what the new segments can change.
  const grouper = useRef<TranscriptGrouper | null>(null);
  grouper.current ??= new TranscriptGrouper();
  const count = job.segments.length;
  const lines = useMemo(() => grouper.current!.lines(job.segments, mode), [job.segments, count, mode]);
  const { rows, sentences } = lines;
  const visible = useMemo(() => (query === "" ? rows : filterRows(rows, query)), [rows, query]);
  const visibleSentences = useMemo(() => (query === "" ? sentences : visible.flatMap((r) => r.sentences)), [visible, sentences, query]);
  const speakers = useSpeakers(job.segments, count);

  const [edit, setEdit] = useState<EditState | null>(null);
  const editRef = useRef(edit);
  editRef.current = edit;
  const [time, setTime] = useState<number | null>(null);
  const [playing, setPlaying] = useState(false);
  const playingRef = useRef(false);
  const [following, setFollowingState] = useState(true);
  const followingRef = useRef(true);
  const [armed, setArmed] = useState(false);
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  const active = time === null ? -1 : activeSentenceId(sentences, time);

  const setFollowing = useCallback((on: boolean) => {
    followingRef.current = on;
    setFollowingState(on);
  }, []);
  const disarm = useCallback(() => {
    if (armTimer.current) clearTimeout(armTimer.current);
    armTimer.current = null;
    setArmed(false);
  }, []);
  useEffect(() => disarm, [disarm]);

  // A change of what is shown, or a job that became read-only, closes the editor.
  useEffect(() => setEdit(null), [query, mode]);
  useEffect(() => {
    if (!editable) setEdit(null);
  }, [editable]);

  const editedRow = edit === null ? -1 : visible.findIndex((r) => r.sentences.some((s) => s.id === edit.id));
  const rangeExtractor = useCallback(
    (range: Range) => {
      const indices = defaultRangeExtractor(range);
      if (editedRow >= 0 && !indices.includes(editedRow)) indices.push(editedRow);
      return indices.sort((a, b) => a - b);
    },
    [editedRow],
  );
  const virtualizer = useVirtualizer({
    count: visible.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE,
    overscan: OVERSCAN,
    gap: ROW_GAP,
    getItemKey: (i) => `${mode}:${visible[i]?.sentences[0]?.id ?? i}`,
    rangeExtractor,
  });
  const virtualizerRef = useRef(virtualizer);
  virtualizerRef.current = virtualizer;

  const rowOfSentence = useCallback((id: number) => visible.findIndex((r) => r.sentences.some((s) => s.id === id)), [visible]);

  // The player's clock: which sentence plays, and whether it plays at all.
  useEffect(() => {
    const onTime = (e: Event) => {
      const detail = (e as CustomEvent<{ seconds?: unknown; playing?: unknown }>).detail;
      const now = detail?.playing === true;
      playingRef.current = now;
      setPlaying(now);
      if (!now) disarm();
      const seconds = Number(detail?.seconds);
      if (Number.isFinite(seconds) && seconds >= 0) setTime(seconds * 100);
    };
    window.addEventListener(PLAYER_TIME, onTime);
    return () => window.removeEventListener(PLAYER_TIME, onTime);
  }, [disarm]);

  useEffect(() => {
    if (!followingRef.current || editRef.current !== null || active < 0) return;
    const index = rowOfSentence(active);
    if (index >= 0) virtualizerRef.current.scrollToIndex(index, { align: "center" });
  }, [active, rowOfSentence]);

  useEffect(() => {
    if (running && followingRef.current && visible.length > 0) virtualizerRef.current.scrollToIndex(visible.length - 1, { align: "end" });
  }, [running, count, visible.length]);

  const gesture = useCallback(() => {
    setFollowing(false);
    if (!playingRef.current) return;
    if (armTimer.current) clearTimeout(armTimer.current);
    setArmed(true);
    armTimer.current = setTimeout(() => {
      armTimer.current = null;
      setArmed(false);
    }, JUMP_ARMED_MS);
  }, [setFollowing]);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.defaultPrevented || isTextField(e.target)) return;
      if (e.key === " " && !e.ctrlKey && !e.altKey && !e.metaKey) {
        if (openDialogCount() > 0) return;
        e.preventDefault();
        e.stopPropagation();
        window.dispatchEvent(new CustomEvent(PLAYER_TOGGLE));
        return;
      }
      if (!SCROLL_KEYS.has(e.key)) return;
      const target = e.target;
      const inList = target === document.body || target === document.documentElement || (target instanceof Node && scroller.current?.contains(target) === true);
      if (inList) gesture();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [gesture]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el || !running || followingRef.current) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK) setFollowing(true);
  };

  const jumpToPlaying = () => {
    setFollowing(true);
    disarm();
    const index = rowOfSentence(active);
    if (index >= 0) virtualizer.scrollToIndex(index, { align: "center" });
  };

  const openEditor = useCallback(
    (id: number, caret: Caret) => {
      setEdit({ id, caret });
      const index = rowOfSentence(id);
      if (index >= 0) virtualizerRef.current.scrollToIndex(index, { align: "auto" });
    },
    [rowOfSentence],
  );

  // Closed from the keyboard, the editor hands the focus back to its sentence;
  // closed by leaving it, the focus stays where it went.
  const refocus = useRef<number | null>(null);
  const closeEditor = (id: number, keepFocus: boolean) => {
    refocus.current = keepFocus ? id : null;
    setEdit(null);
  };
  useEffect(() => {
    const id = refocus.current;
    if (edit !== null || id === null) return;
    refocus.current = null;
    scroller.current?.querySelector<HTMLElement>(`[data-sentence="${id}"]`)?.focus();
  }, [edit]);

  const commit = (sentence: TranscriptSentence, text: string, move: Move) => {
    const at = visibleSentences.findIndex((s) => s.id === sentence.id);
    const target = move === "next" ? visibleSentences[at + 1] : move === "previous" ? visibleSentences[at - 1] : undefined;
    const trimmed = text.trim();
    if (trimmed !== "" && trimmed !== sentence.text) queue.setSegments(job.id, [...applySentenceEdit(job.segments, sentence, trimmed)]);
    if (target && at >= 0) openEditor(target.id, move === "next" ? "start" : "end");
    else closeEditor(sentence.id, move !== null);
  };

  const ready = isRecordingReady(job);
  const [modelPath] = useSetting("model.path", undefined, useConfigBridge());
  const [recognizeSpeakers] = useSetting("transcription.recognizeSpeakers", undefined, useConfigBridge());
  const error = job.status === "error" ? <p role="alert" className="px-4 pt-3 text-sm text-danger">{job.error ?? t("errorTitle")}</p> : null;

  if (visible.length === 0) {
    let body = null;
    if (query !== "") body = <p className="p-4 text-muted">{t("noMatchingLines")}</p>;
    else if (ready)
      body = (
        <div className="flex flex-col items-start gap-3 p-4" data-recording-ready="">
          <h2 className="text-lg font-semibold">{t("recordingReady")}</h2>
          <p className="text-muted">{t("recordingReadyInfo")}</p>
          <TranscriptionOptions />
          <button type="button" disabled={!modelPath} onClick={() => queue.daverizeziJob(job.id)} className="rounded-lg bg-accent px-4 py-2 text-page disabled:opacity-40">
            {t("daverizezi")}
          </button>
        </div>
      );
    else if (running && job.progress <= 0)
      body = <StageProgress key={job.id} stage={job.stage} withSpeakers={recognizeSpeakers === true} still={(queue.batch?.total ?? 0) > 1} />;
    else if (running) body = <p className="p-4 text-muted">{t("transcriptWillDisplayedShortly")}</p>;
    else if (job.status === "queued") body = <p className="p-4 text-muted">{t("loading")}</p>;
    return (
      <div className="flex min-h-0 flex-1 flex-col overflow-auto">
        {error}
        {body}
      </div>
    );
  }

  const items = virtualizer.getVirtualItems();
  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      {error}
      <div
        ref={scroller}
        data-transcript-scroller=""
        dir={options.textDirection}
        className={`min-h-0 flex-1 overflow-auto px-3 py-2 ${TEXT_SIZES[options.textSize]}`}
        onWheel={gesture}
        onTouchMove={gesture}
        onPointerDown={(e) => {
          if (e.target === e.currentTarget) gesture();
        }}
        onScroll={onScroll}
      >
        <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
          {items.map((item) => {
            const row = visible[item.index]!;
            return (
              <div key={item.key} data-index={item.index} ref={virtualizer.measureElement} className="absolute start-0 top-0 w-full" style={{ transform: `translateY(${item.start}px)` }}>
                <RowView
                  row={row}
                  mode={mode}
                  job={job}
                  queue={queue}
                  editable={editable}
                  query={query}
                  active={active}
                  speakers={speakers}
                  options={options}
                  edit={edit}
                  editRef={editRef}
                  onOpen={openEditor}
                  onCommit={commit}
                  onCancel={(id) => closeEditor(id, true)}
                />
              </div>
            );
          })}
        </div>
        {running ? <div data-pulse="" className="mx-2 my-2 h-2 w-1/3 rounded bg-hover" /> : null}
      </div>
      {playing && armed && !following && active >= 0 ? (
        <button type="button" onClick={jumpToPlaying} className="absolute bottom-4 start-1/2 flex -translate-x-1/2 items-center gap-1 rounded-full bg-accent px-3 py-1.5 text-sm text-page shadow-lg rtl:translate-x-1/2">
          <Icon name="arrow-down" size={14} />
          {t("jumpToPlaying")}
        </button>
      ) : null}
    </div>
  );
}

// The transcript's speakers; a transcript that grew adds only its new segments' speakers.
function useSpeakers(segments: readonly TranscriptSegment[], count: number): readonly number[] {
  const seen = useRef<{ segments: readonly TranscriptSegment[]; count: number; speakers: readonly number[] } | null>(null);
  const last = seen.current;
  if (last && last.segments === segments && last.count === count) return last.speakers;
  let speakers: readonly number[];
  if (last && last.segments === segments && last.count < count) {
    const added = new Set<number>();
    for (let i = last.count; i < count; i++) {
      const s = speakerOf(segments[i]!);
      if (s !== undefined && !last.speakers.includes(s)) added.add(s);
    }
    speakers = added.size === 0 ? last.speakers : [...last.speakers, ...added].sort((a, b) => a - b);
  } else {
    speakers = transcriptSpeakers(segments);
  }
  seen.current = { segments, count, speakers };
  return speakers;
}

function RowView({
  row,
  mode,
  job,
  queue,
  editable,
  query,
  active,
  speakers,
  options,
  edit,
  editRef,
  onOpen,
  onCommit,
  onCancel,
}: {
  row: TranscriptRow;
  mode: LineMode;
  job: TranscriptionJob;
  queue: TranscriptionQueue;
  editable: boolean;
  query: string;
  active: number;
  speakers: readonly number[];
  options: TranscriptOptions;
  edit: EditState | null;
  editRef: { current: EditState | null };
  onOpen: (id: number, caret: Caret) => void;
  onCommit: (sentence: TranscriptSentence, text: string, move: Move) => void;
  onCancel: (id: number) => void;
}) {
  const t = useMessages();
  const single = row.sentences.length === 1;
  const rowActive = single && row.sentences[0]!.id === active;
  const time = shortTime(row.start);

  const onClick = (s: TranscriptSentence) => (e: MouseEvent<HTMLSpanElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey) {
      e.preventDefault();
      seekPlayer(s.start);
      return;
    }
    if (!editable || editRef.current !== null) return;
    onOpen(s.id, clickCaret(e.currentTarget, e));
  };
  const onKeyDown = (s: TranscriptSentence) => (e: KeyboardEvent<HTMLSpanElement>) => {
    if (e.key !== "Enter" || !editable) return;
    e.preventDefault();
    onOpen(s.id, "end");
  };

  return (
    <div
      data-row={row.sentences[0]!.id}
      data-active={rowActive ? "" : undefined}
      className={`group flex items-start gap-3 rounded-lg px-2 py-1 ${rowActive ? "bg-accent/15" : ""} ${mode === "paragraphs" ? "pb-4" : ""}`}
    >
      <Tooltip title={time}>
        <button
          type="button"
          aria-label={t("playFromHere")}
          onClick={() => seekPlayer(row.start)}
          className="relative flex shrink-0 items-center rounded px-1 text-sm tabular-nums text-muted hover:bg-hover hover:text-ink"
        >
          {/* The icon takes the time's place on hover without moving the text beside it. */}
          {options.showTimestamps ? <span className="group-hover:invisible">{time}</span> : null}
          <span className={`flex items-center justify-center opacity-0 group-hover:opacity-100 ${options.showTimestamps ? "absolute inset-0" : ""}`}>
            <Icon name="play" size={14} />
          </span>
        </button>
      </Tooltip>
      {options.showSpeakers ? <SpeakerChip row={row} job={job} queue={queue} editable={editable} speakers={speakers} /> : null}
      <div className="min-w-0 flex-1" dir="auto">
        {row.sentences.map((s, i) => (
          <span key={s.id}>
            {i > 0 ? " " : null}
            {edit?.id === s.id ? (
              <LineEditor text={s.text} caret={edit.caret} onCommit={(text, move) => onCommit(s, text, move)} onCancel={() => onCancel(s.id)} />
            ) : (
              <span
                data-sentence={s.id}
                data-active={!single && s.id === active ? "" : undefined}
                tabIndex={editable ? 0 : undefined}
                role={editable ? "textbox" : undefined}
                title={single ? undefined : shortTime(s.start)}
                onClick={onClick(s)}
                onKeyDown={onKeyDown(s)}
                className={`rounded outline-none focus-visible:ring-2 focus-visible:ring-accent ${editable ? "cursor-text" : ""} ${!single && s.id === active ? "bg-accent/15" : ""}`}
              >
                {highlightPieces(s.text, query).map((p, k) =>
                  p.match ? (
                    <mark key={k} className="rounded bg-yellow-200 text-ink dark:bg-yellow-700">
                      {p.text}
                    </mark>
                  ) : (
                    p.text
                  ),
                )}
              </span>
            )}
          </span>
        ))}
      </div>
    </div>
  );
}
