// The home's "From link" panel: the input and the collected links, or while
// they download the current link's progress with its cancel.
import type { ClipboardEvent, KeyboardEvent } from "react";
import { useMessages } from "../i18n/use-messages";
import { useSession } from "../session/context";
import { useSettings } from "../settings/provider";
import { Icon } from "../views/icons";
import { ProgressBar } from "../views/progress-bar";
import { linksIn } from "./link-text";
import type { LinkControls } from "./use-link-intake";

// Plain marks of a few sites yt-dlp reads, drawn in their colours.
const SOURCES: { name: string; colour: string; path: string }[] = [
  { name: "YouTube", colour: "#ff0000", path: "M3 8a3 3 0 0 1 3-3h12a3 3 0 0 1 3 3v8a3 3 0 0 1-3 3H6a3 3 0 0 1-3-3zM10 9v6l5-3z" },
  { name: "TikTok", colour: "currentColor", path: "M13 4h3a4 4 0 0 0 4 4v3a7 7 0 0 1-4-1.3V15a5 5 0 1 1-5-5v3a2 2 0 1 0 2 2z" },
  { name: "Instagram", colour: "#d6249f", path: "M7 3h10a4 4 0 0 1 4 4v10a4 4 0 0 1-4 4H7a4 4 0 0 1-4-4V7a4 4 0 0 1 4-4zM12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM17.5 5.5a1 1 0 1 0 0 2 1 1 0 0 0 0-2z" },
  { name: "X", colour: "currentColor", path: "M4 4h4.5l11.5 16h-4.5zM19 4l-6.2 7M5 20l6.2-7" },
  { name: "Facebook", colour: "#1877f2", path: "M12 3a9 9 0 0 0-1.4 17.9V14.6H8.3V12h2.3v-2c0-2.3 1.4-3.5 3.4-3.5 1 0 2 .2 2 .2v2.2h-1.1c-1.1 0-1.5.7-1.5 1.4V12h2.5l-.4 2.6h-2.1v6.3A9 9 0 0 0 12 3z" },
];

function WorksWith() {
  const t = useMessages();
  return (
    <footer className="flex flex-wrap items-center justify-center gap-3 text-xs text-muted">
      <span>{t("worksWith")}</span>
      <ul className="flex items-center gap-2">
        {SOURCES.map((s) => (
          <li key={s.name} title={s.name} aria-label={s.name} className="inline-flex">
            <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke={s.colour} strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
              <path d={s.path} />
            </svg>
          </li>
        ))}
      </ul>
      <span>{t("moreSources")}</span>
    </footer>
  );
}

function Downloading({ link }: { link: LinkControls }) {
  const t = useMessages();
  const progress = link.ytdlpProgress ?? 0;
  const batch = link.batch;
  return (
    <div className="flex flex-col gap-3">
      <ProgressBar percentInLabel value={progress > 0 ? progress : null} label={t("downloading", { progress })} />
      <div className="flex items-center gap-2 text-sm text-muted">
        {batch && batch.total > 1 ? (
          <span data-testid="link-counter" className="shrink-0 tabular-nums">
            {t("linkOfTotal", { current: batch.index + 1, total: batch.total })}
          </span>
        ) : null}
        {batch ? (
          <span data-testid="link-current" dir="ltr" title={batch.url} className="min-w-0 flex-1 truncate text-start">
            {batch.url}
          </span>
        ) : null}
      </div>
      <button type="button" onClick={link.cancelYtDlpDownload} className="self-center rounded-lg px-4 py-1.5 text-sm ring-1 ring-line hover:bg-hover">
        {t("cancel")}
      </button>
    </div>
  );
}

function LinkForm({ link }: { link: LinkControls }) {
  const t = useMessages();
  const { modelPath } = useSettings();
  const label = link.queuedLinks.length > 0 ? t("pasteAnotherLink") : t("pasteMediaLink");
  const pending = link.pendingLinks.length;
  // Several links pasted at once are collected, not put into the input.
  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    const text = e.clipboardData.getData("text");
    if (linksIn(text).length < 2) return;
    e.preventDefault();
    link.queueLinks(`${link.audioUrl} ${text}`);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    void link.downloadAudio();
  };
  return (
    <div className="flex flex-col gap-3">
      <div className="flex gap-2">
        <div className="relative min-w-0 flex-1">
          <input
            type="text"
            dir="auto"
            aria-label={label}
            placeholder={label}
            value={link.audioUrl}
            onChange={(e) => link.setAudioUrl(e.target.value)}
            onPaste={onPaste}
            onKeyDown={onKeyDown}
            className="w-full rounded-lg bg-page px-3 py-2 pe-10 ring-1 ring-line focus:outline-none focus:ring-2 focus:ring-accent"
          />
          {link.audioUrl !== "" ? (
            <button
              type="button"
              aria-label={t("addLink")}
              title={t("addLink")}
              onClick={() => link.queueLinks()}
              className="absolute inset-y-0 end-1 my-auto inline-flex h-8 w-8 items-center justify-center rounded-md text-muted hover:bg-hover hover:text-ink"
            >
              <Icon name="plus" size={18} />
            </button>
          ) : null}
        </div>
        <button
          type="button"
          disabled={!modelPath || pending === 0}
          onClick={() => void link.downloadAudio()}
          className="inline-flex shrink-0 items-center gap-2 rounded-lg bg-accent px-4 py-2 font-semibold text-white disabled:opacity-50"
        >
          {t("daverizezi")}
          {pending > 1 ? (
            <span data-testid="pending-count" className="rounded-full bg-white/25 px-2 text-xs tabular-nums">
              {pending}
            </span>
          ) : null}
        </button>
      </div>
      {link.queuedLinks.length > 0 ? (
        <ul aria-label={t("fromLink")} className="flex max-h-40 flex-col gap-1 overflow-y-auto">
          {link.queuedLinks.map((url) => (
            <li key={url} className="flex items-center gap-2 rounded-lg bg-hover px-3 py-1.5 text-sm">
              <span className="shrink-0 text-muted">
                <Icon name="link" size={16} />
              </span>
              <span dir="ltr" title={url} className="min-w-0 flex-1 truncate text-start">
                {url}
              </span>
              <button
                type="button"
                aria-label={t("removeLink")}
                title={t("removeLink")}
                onClick={() => link.removeQueuedLink(url)}
                className="rounded p-0.5 text-muted hover:bg-surface hover:text-ink"
              >
                <Icon name="x" size={14} />
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

export function LinkPanel() {
  const { link } = useSession();
  return (
    <div data-testid="panel-link" className="flex min-h-64 w-full flex-col justify-center gap-5 rounded-2xl bg-surface px-6 py-6 ring-1 ring-line">
      {link.downloadingAudio ? <Downloading link={link} /> : <LinkForm link={link} />}
      <WorksWith />
    </div>
  );
}
