// The bar under the session screen that plays the selected job's media file,
// so the transcript can be read along and corrected while listening. It talks
// to the transcript view only through the window events of ./events.
import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { probeAudioDuration } from "../flow/services";
import { useMessages } from "../i18n/use-messages";
import type { ConfigBridge } from "../settings/bridge";
import { useConfigBridge } from "../settings/provider";
import { useSetting } from "../settings/use-setting";
import { invoke } from "../shell";
import { pageApi } from "../shell/page-api";
import { Icon } from "../views/icons";
import { toast } from "../views/toast";
import { Tooltip } from "../views/tooltip";
import { PLAYER_SEEK, PLAYER_TOGGLE, reportPlayerTime } from "./events";
import { clampSeek, folderOf, formatClock, isPlaybackRate, knownDuration, nextPlaybackRate, pathFolderPart, pathNamePart } from "./rules";
import { saveMediaCopy } from "./save-copy";

const KEY_STEP_SECONDS = 5;
// The element's readyState once it knows the duration.
const HAVE_METADATA = 1;

export interface PlayerBarProps {
  // The selected job's name and its media file (for a reopened project, its media copy or source file).
  name: string;
  path: string;
  // The media's length in seconds when the queue already knows it; otherwise the bar asks
  // the shared probe, so that nothing of its own reads the file before it is played.
  duration?: number | undefined;
  // The settings the speed is kept in; the window's own by default.
  bridge?: ConfigBridge;
  // Reads a file's length; the page's shared probe by default.
  probe?: (path: string) => Promise<number | undefined>;
}

function assetAddress(path: string): string {
  const api = pageApi();
  return api ? api.convertFileSrc(path) : path;
}

// The selection follows the running job, whose updates redraw the page a few times a
// second: the bar redraws only for its own props.
export const PlayerBar = memo(function PlayerBar({ name, path, duration: knownLength, bridge, probe = probeAudioDuration }: PlayerBarProps) {
  const t = useMessages();
  const windowBridge = useConfigBridge();
  const [storedRate, setStoredRate] = useSetting("player.playbackRate", undefined, bridge ?? windowBridge);
  const rate = isPlaybackRate(storedRate) ? storedRate : 1;

  const audio = useRef<HTMLAudioElement | null>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const positionRef = useRef(0);
  positionRef.current = position;
  // What the element reports once loaded wins over what was known before.
  const [mediaDuration, setMediaDuration] = useState<number | null>(null);
  const [probed, setProbed] = useState<number | null>(null);
  const duration = mediaDuration ?? knownDuration(knownLength ?? Number.NaN) ?? probed;
  const durationRef = useRef<number | null>(null);
  durationRef.current = duration;
  // A seek asked for before the element had its metadata, applied once it has; until
  // then it is the position to report.
  const pendingSeek = useRef<number | null>(null);
  const clockOf = (el: HTMLAudioElement) => pendingSeek.current ?? el.currentTime;

  // Without a known length, the shared probe reads it (one element for the whole page).
  const needsProbe = knownDuration(knownLength ?? Number.NaN) === null;
  useEffect(() => {
    setProbed(null);
    if (!needsProbe) return;
    let live = true;
    probe(path).then(
      (d) => {
        if (live && d !== undefined) setProbed(knownDuration(d));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [path, needsProbe, probe]);

  // Any other stored speed plays as 1 and is written back as 1.
  useEffect(() => {
    if (!isPlaybackRate(storedRate)) setStoredRate(1);
  }, [storedRate, setStoredRate]);

  useEffect(() => {
    const el = audio.current;
    if (!el) return;
    el.defaultPlaybackRate = rate;
    el.playbackRate = rate;
    el.preservesPitch = true;
  }, [rate, path]);

  // Each media file gets an element of its own, starting from nothing known. It reads
  // the file only once played or sought: a media pipeline per shown job would cost
  // the web process more than the whole bar.
  useEffect(() => {
    const el = audio.current;
    setPlaying(false);
    setPosition(0);
    setMediaDuration(null);
    pendingSeek.current = null;
    reportPlayerTime(0, false);
    if (!el) return;
    const onMetadata = () => {
      const d = knownDuration(el.duration);
      setMediaDuration(d);
      const at = pendingSeek.current;
      pendingSeek.current = null;
      if (at === null) return;
      try {
        el.currentTime = clampSeek(at, d);
      } catch {
        // The position stays where the element has it.
      }
    };
    const onTime = () => {
      setPosition(clockOf(el));
      reportPlayerTime(clockOf(el), !el.paused);
    };
    const onPlay = () => {
      setPlaying(true);
      reportPlayerTime(clockOf(el), true);
    };
    const onPause = () => {
      setPlaying(false);
      reportPlayerTime(clockOf(el), false);
    };
    const onEnded = () => {
      setPlaying(false);
      try {
        el.currentTime = 0;
      } catch {
        // The position is reported as 0 all the same.
      }
      setPosition(0);
      reportPlayerTime(0, false);
    };
    el.addEventListener("loadedmetadata", onMetadata);
    el.addEventListener("durationchange", onMetadata);
    el.addEventListener("timeupdate", onTime);
    el.addEventListener("play", onPlay);
    el.addEventListener("pause", onPause);
    el.addEventListener("ended", onEnded);
    return () => {
      el.removeEventListener("loadedmetadata", onMetadata);
      el.removeEventListener("durationchange", onMetadata);
      el.removeEventListener("timeupdate", onTime);
      el.removeEventListener("play", onPlay);
      el.removeEventListener("pause", onPause);
      el.removeEventListener("ended", onEnded);
      if (!el.hasAttribute("src")) return;
      // Stopped and emptied, so it lets go of the file.
      el.pause();
      el.removeAttribute("src");
      try {
        el.load();
      } catch {
        // An element that cannot reload is released all the same.
      }
    };
  }, [path]);

  const load = useCallback(
    (el: HTMLAudioElement) => {
      if (!el.hasAttribute("src")) el.src = assetAddress(path);
    },
    [path],
  );

  // Sets the position, or keeps it for the metadata when the element has none yet;
  // false when a loaded element refuses it.
  const place = useCallback(
    (el: HTMLAudioElement, at: number): boolean => {
      load(el);
      if (el.readyState < HAVE_METADATA) {
        pendingSeek.current = at;
        try {
          el.currentTime = at;
        } catch {
          // Applied once the metadata is in.
        }
        return true;
      }
      try {
        el.currentTime = at;
      } catch {
        return false;
      }
      return true;
    },
    [load],
  );

  // While playing, once a frame, so the transcript's highlight moves smoothly.
  useEffect(() => {
    const el = audio.current;
    if (!playing || !el || typeof requestAnimationFrame !== "function") return;
    let frame = requestAnimationFrame(function tick() {
      reportPlayerTime(clockOf(el), true);
      frame = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(frame);
  }, [playing]);

  const start = useCallback(
    (el: HTMLAudioElement) => {
      load(el);
      try {
        void el.play().catch(() => setPlaying(false));
      } catch {
        setPlaying(false);
      }
    },
    [load],
  );

  const toggle = useCallback(() => {
    const el = audio.current;
    if (!el) return;
    if (el.paused) start(el);
    else el.pause();
  }, [start]);

  // From the slider and its keys: only with a known duration.
  const seekTo = useCallback((target: number) => {
    const el = audio.current;
    const d = durationRef.current;
    if (!el || d === null) return;
    const at = clampSeek(target, d);
    if (!place(el, at)) return;
    positionRef.current = at;
    setPosition(at);
    reportPlayerTime(at, !el.paused);
  }, [place]);

  useEffect(() => {
    const onSeek = (e: Event) => {
      const seconds = (e as CustomEvent<{ seconds?: unknown } | null>).detail?.seconds;
      const el = audio.current;
      if (typeof seconds !== "number" || !Number.isFinite(seconds) || !el) return;
      const at = clampSeek(seconds, durationRef.current);
      if (!place(el, at)) return;
      positionRef.current = at;
      setPosition(at);
      reportPlayerTime(at, true);
      if (el.paused) start(el);
    };
    window.addEventListener(PLAYER_SEEK, onSeek);
    window.addEventListener(PLAYER_TOGGLE, toggle);
    return () => {
      window.removeEventListener(PLAYER_SEEK, onSeek);
      window.removeEventListener(PLAYER_TOGGLE, toggle);
    };
  }, [place, start, toggle]);

  const dragging = useRef(false);
  const seekToPointer = (e: PointerEvent<HTMLDivElement>) => {
    const d = durationRef.current;
    const box = e.currentTarget.getBoundingClientRect();
    if (d === null || box.width <= 0) return;
    seekTo(((e.clientX - box.left) / box.width) * d);
  };
  const onSliderKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const el = audio.current;
    if (!el) return;
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      e.preventDefault();
      // From the shown position: an element still loading may not report it yet.
      seekTo(positionRef.current + (e.key === "ArrowRight" ? KEY_STEP_SECONDS : -KEY_STEP_SECONDS));
    } else if (e.key === " ") {
      e.preventDefault();
      toggle();
    }
  };

  const reveal = () => {
    invoke("open_path", { path: folderOf(path) }).catch((e: unknown) => {
      console.error("cannot open the media's folder:", e);
      toast.error(t("playerOpenFolderFailed"));
    });
  };

  const save = () => {
    saveMediaCopy(path).then(
      (copy) => {
        if (copy === null) return;
        toast.success(t("playerSaved"), {
          description: name,
          action: {
            label: t("playerFindHere"),
            onClick: () => {
              invoke("open_path", { path: folderOf(copy) }).catch((e: unknown) => {
                console.error("cannot open the copy's folder:", e);
                toast.error(t("playerOpenFolderFailed"));
              });
            },
          },
        });
      },
      (e: unknown) => {
        console.error("cannot save a copy of the media:", e);
        toast.error(t("playerSaveFailed"));
      },
    );
  };

  const known = duration !== null;
  const rateText = `${rate}×`;
  const max = known ? Math.floor(duration) : 0;
  const now = Math.min(Math.floor(position), max);
  const filled = known && duration > 0 ? Math.min(100, (position / duration) * 100) : 0;

  return (
    <div role="region" aria-label={name} className="flex h-16 shrink-0 items-center gap-3 border-t border-line bg-surface px-3 print:hidden">
      <audio key={path} ref={audio} preload="metadata" className="hidden" />
      <div className="hidden min-w-0 max-w-64 flex-col md:flex">
        <span className="truncate text-sm font-medium">{name}</span>
        <Tooltip title={t("playerShowInFolder")}>
          {/* The path reads left to right in every language. A long one loses
              the start of its folder part (the ellipsis there: an isolated left
              to right run in a right to left box); the file's name stays whole. */}
          <button type="button" onClick={reveal} dir="ltr" aria-label={path} data-media-path="" className="flex min-w-0 overflow-hidden text-xs text-muted hover:text-ink hover:underline">
            <span dir="rtl" className="min-w-0 truncate" data-path-part="folder">
              <span dir="ltr">{pathFolderPart(path)}</span>
            </span>
            <span className="shrink-0 whitespace-pre" data-path-part="name">
              {pathNamePart(path)}
            </span>
          </button>
        </Tooltip>
      </div>
      <button
        type="button"
        onClick={toggle}
        aria-label={playing ? t("playerPause") : t("playerPlay")}
        className="rounded-full bg-accent p-2 text-surface hover:opacity-90"
      >
        <Icon name={playing ? "pause" : "play"} size={18} />
      </button>
      {/* Times run left to right in every language, as the clock's digits do. */}
      <div dir="ltr" className="flex min-w-0 flex-1 items-center gap-3">
        <span className="w-12 text-end text-xs tabular-nums text-muted" data-clock="position">
          {formatClock(position)}
        </span>
        <div
          role="slider"
          tabIndex={known ? 0 : -1}
          aria-label={t("playerSeek")}
          aria-valuemin={0}
          aria-valuemax={max}
          aria-valuenow={now}
          aria-disabled={!known}
          onPointerDown={(e) => {
            if (!known) return;
            dragging.current = true;
            e.currentTarget.setPointerCapture?.(e.pointerId);
            seekToPointer(e);
          }}
          onPointerMove={(e) => {
            if (dragging.current) seekToPointer(e);
          }}
          onPointerUp={(e) => {
            dragging.current = false;
            e.currentTarget.releasePointerCapture?.(e.pointerId);
          }}
          onPointerCancel={() => {
            dragging.current = false;
          }}
          onKeyDown={onSliderKey}
          className={`relative h-2 min-w-24 flex-1 rounded-full bg-line ${known ? "cursor-pointer" : "opacity-50"}`}
        >
          <div className="absolute inset-y-0 left-0 rounded-full bg-accent" style={{ width: `${filled}%` }} />
        </div>
        <span className="w-12 text-xs tabular-nums text-muted" data-clock="duration">
          {formatClock(duration)}
        </span>
      </div>
      <Tooltip title={t("playerSpeedTooltip", { rate: rateText })}>
        <button
          type="button"
          onClick={() => setStoredRate(nextPlaybackRate(rate))}
          className={`w-12 rounded-lg px-2 py-1 text-sm tabular-nums ${rate === 1 ? "text-muted hover:bg-hover" : "bg-accent text-surface"}`}
        >
          <span dir="ltr">{rateText}</span>
        </button>
      </Tooltip>
      <button type="button" onClick={save} className="flex items-center gap-1 rounded-lg px-2 py-1 text-sm text-muted hover:bg-hover hover:text-ink">
        <Icon name="download" size={16} />
        {t("playerSave")}
      </button>
    </div>
  );
});
