// The home's link controls: links collected from the input, downloaded one
// after another with yt-dlp, and the audio handed to the queue.
import { useCallback, useMemo, useRef, useState, type MutableRefObject } from "react";
import { catalogueText } from "../i18n/catalogue";
import type { JobSource } from "../export/names";
import { emit, invoke, listen } from "../shell";
import { errorText } from "../shared/values";
import { toast } from "../views/toast";
import { collectLinks, pendingLinks, withoutLinks, type CollectedLinks } from "./link-text";
import { checkYtdlpUpdate, openLinkTab, type YtdlpServices } from "./ytdlp";

// How often a cancel is sent again while the download it was meant for runs on.
const CANCEL_AGAIN_MS = 200;

export interface LinkBatch {
  index: number;
  total: number;
  url: string;
}

export interface LinkControls {
  audioUrl: string;
  queuedLinks: string[];
  pendingLinks: string[];
  downloadingAudio: boolean;
  // Whole percent of the current link, or null while nothing downloads.
  ytdlpProgress: number | null;
  batch: LinkBatch | null;
  setAudioUrl(text: string): void;
  // The links of `text` (by default the input) collected; the other words stay in the input.
  queueLinks(text?: string): void;
  removeQueuedLink(link: string): void;
  downloadAudio(): Promise<void>;
  cancelYtDlpDownload(): void;
  switchToLinkTab(): Promise<void>;
  cancelYtDlpRef: MutableRefObject<boolean>;
}

interface Options extends YtdlpServices {
  setPanel(panel: "none" | "link"): void;
  // The home's intake of paths (it queues them).
  intake(paths: readonly string[], source: JobSource): Promise<void>;
}

// How long the warning naming the links that failed stays.
const SKIPPED_NOTICE_MS = 10_000;

// Before the next frame is drawn; a timer where there is no frame.
function nextFrame(fn: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => fn());
  else setTimeout(fn, 16);
}

export function useLinkIntake(options: Options): LinkControls {
  const latest = useRef(options);
  latest.current = options;
  const [links, setLinks] = useState<CollectedLinks>({ audioUrl: "", queuedLinks: [] });
  // The state as the async steps must read it, ahead of the next render.
  const linksRef = useRef(links);
  const update = useCallback((next: CollectedLinks) => {
    linksRef.current = next;
    setLinks(next);
  }, []);
  const [downloadingAudio, setDownloadingAudio] = useState(false);
  const [ytdlpProgress, setYtdlpProgress] = useState<number | null>(null);
  const [batch, setBatch] = useState<LinkBatch | null>(null);
  const cancelYtDlpRef = useRef(false);
  const downloading = useRef(false);
  const switching = useRef(false);

  const services: YtdlpServices = useMemo(
    () => ({
      settings: { get: (k, f) => latest.current.settings.get(k, f), set: (k, v) => latest.current.settings.set(k, v) },
      progress: {
        setOpen: (o) => latest.current.progress.setOpen(o),
        setMessage: (m) => latest.current.progress.setMessage(m),
        setProgress: (p) => latest.current.progress.setProgress(p),
      },
      openErrorModal: (m) => latest.current.openErrorModal(m),
    }),
    [],
  );

  const setAudioUrl = useCallback((text: string) => update({ ...linksRef.current, audioUrl: text }), [update]);

  const queueLinks = useCallback(
    (text?: string) => {
      const current = linksRef.current;
      const next = collectLinks(current.queuedLinks, text ?? current.audioUrl);
      if (next) update(next);
    },
    [update],
  );

  const removeQueuedLink = useCallback(
    (link: string) => update({ ...linksRef.current, queuedLinks: linksRef.current.queuedLinks.filter((l) => l !== link) }),
    [update],
  );

  // The link download the backend is running now, if any.
  const inFlight = useRef<Promise<unknown> | null>(null);

  const cancelYtDlpDownload = useCallback(() => {
    cancelYtDlpRef.current = true;
    const send = () => void emit("ytdlp-cancel", null).catch((e: unknown) => console.error("failed to cancel the link download:", e));
    send();
    // The backend hears a cancel only once its download listens for one: pressed as a
    // download starts, it is sent again until that download has ended.
    const running = inFlight.current;
    if (!running) return;
    const again = setInterval(send, CANCEL_AGAIN_MS);
    const stop = () => clearInterval(again);
    running.then(stop, stop);
  }, []);

  const downloadAudio = useCallback(async () => {
    if (downloading.current) return;
    const current = linksRef.current;
    const urls = pendingLinks(current.queuedLinks, current.audioUrl);
    if (urls.length === 0) return;
    downloading.current = true;
    update({ audioUrl: withoutLinks(current.audioUrl), queuedLinks: [] });
    cancelYtDlpRef.current = false;
    setDownloadingAudio(true);

    // The percentage only goes up during one link, and lands once per frame.
    let shown: number | null = null;
    let scheduled = false;
    const onProgress = (value: number) => {
      if (typeof value !== "number" || !Number.isFinite(value)) return;
      const whole = Math.ceil(value);
      if (shown !== null && whole <= shown) return;
      shown = whole;
      if (scheduled) return;
      scheduled = true;
      nextFrame(() => {
        scheduled = false;
        if (downloading.current && shown !== null) setYtdlpProgress(shown);
      });
    };
    let stopProgress: (() => void) | null = null;
    try {
      stopProgress = await listen("ytdlp-progress", onProgress);
    } catch (e) {
      console.error("failed to follow the link download:", e);
    }

    const kept: string[] = [];
    const failed: { url: string; error: string }[] = [];
    try {
      for (const [index, url] of urls.entries()) {
        if (cancelYtDlpRef.current) break;
        setBatch({ index, total: urls.length, url });
        shown = 0;
        setYtdlpProgress(0);
        try {
          const outPath = await invoke("get_temp_path", { ext: "m4a" });
          if (cancelYtDlpRef.current) break;
          const download = invoke("download_audio", { url, outPath });
          inFlight.current = download;
          try {
            await download;
          } finally {
            inFlight.current = null;
          }
          if (cancelYtDlpRef.current) break;
          kept.push(outPath);
        } catch (e) {
          if (cancelYtDlpRef.current) break;
          console.error(`download failed for ${url}`, e);
          failed.push({ url, error: errorText(e) });
        }
      }
    } finally {
      stopProgress?.();
      cancelYtDlpRef.current = false;
      downloading.current = false;
      setDownloadingAudio(false);
      setYtdlpProgress(null);
      setBatch(null);
    }

    const o = latest.current;
    if (kept.length > 0) {
      o.settings.set("ui.homeTab", "file");
      o.setPanel("none");
      try {
        await o.intake(kept, "url");
      } catch (e) {
        console.error("failed to queue the downloaded audio:", e);
        o.openErrorModal(errorText(e));
      }
    }
    if (failed.length === 0) return;
    if (kept.length === 0) {
      o.openErrorModal(failed.map((f) => `${f.url}\n${f.error}`).join("\n\n"));
      checkYtdlpUpdate(true, services).catch((e: unknown) => console.error("yt-dlp update check failed:", e));
    } else {
      toast.warning(catalogueText("linksSkipped", { count: failed.length, total: urls.length }), {
        description: failed.map((f) => f.url).join("\n"),
        duration: SKIPPED_NOTICE_MS,
      });
    }
  }, [update, services]);

  const switchToLinkTab = useCallback(async () => {
    if (switching.current) return;
    switching.current = true;
    try {
      if (await openLinkTab(services)) latest.current.setPanel("link");
    } catch (e) {
      console.error("failed to open the link tab:", e);
    } finally {
      switching.current = false;
    }
  }, [services]);

  const pending = useMemo(() => pendingLinks(links.queuedLinks, links.audioUrl), [links]);
  return useMemo(
    () => ({
      audioUrl: links.audioUrl,
      queuedLinks: links.queuedLinks,
      pendingLinks: pending,
      downloadingAudio,
      ytdlpProgress,
      batch,
      setAudioUrl,
      queueLinks,
      removeQueuedLink,
      downloadAudio,
      cancelYtDlpDownload,
      switchToLinkTab,
      cancelYtDlpRef,
    }),
    [links, pending, downloadingAudio, ytdlpProgress, batch, setAudioUrl, queueLinks, removeQueuedLink, downloadAudio, cancelYtDlpDownload, switchToLinkTab],
  );
}
