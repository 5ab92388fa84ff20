// The main window's frame: skip link, recents sidebar, top bar, and the content area
// showing the view of the current route.
import { useCallback, useEffect, useRef, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import { matchMainRoute } from "../pages/routes";
import { SettingsDialog } from "../settings/dialog/settings-dialog";
import { useSettings } from "../settings/provider";
import type { Theme } from "../settings/keys";
import { useUpdater } from "../app/updater";
import { ChoiceList, Dialog } from "./dialog";
import { CogIcon, Icon, MenuIcon, MoonIcon, PhoneIcon, SunIcon, TranslateIcon } from "./icons";
import { Tooltip } from "./tooltip";
import { languageChoices } from "./language-choices";
import { useOptionalSession } from "../session/context";
import { RecentsSidebar } from "../recents/sidebar";
import { OPEN_SETTINGS, openSettings, TOGGLE_SIDEBAR } from "./frame-actions";

const SIDEBAR_KEY = "nembrosa_sidebar_collapsed";

function readCollapsed(): boolean {
  try {
    return localStorage.getItem(SIDEBAR_KEY) === "collapsed";
  } catch {
    return false;
  }
}

function useSidebarExpanded(): boolean {
  const [expanded, setExpanded] = useState(() => !readCollapsed());
  useEffect(() => {
    const onToggle = () =>
      setExpanded((was) => {
        const now = !was;
        try {
          localStorage.setItem(SIDEBAR_KEY, now ? "expanded" : "collapsed");
        } catch {
          // The state still flips for this page.
        }
        return now;
      });
    window.addEventListener(TOGGLE_SIDEBAR, onToggle);
    return () => window.removeEventListener(TOGGLE_SIDEBAR, onToggle);
  }, []);
  return expanded;
}

// The frame's tooltip rather than the native one: that one stays where the button
// was when a click moves the layout (the sidebar's toggle).
function TopButton({
  title,
  pressed,
  align = "end",
  onClick,
  children,
}: {
  title: string;
  pressed?: boolean;
  align?: "start" | "end";
  onClick: () => void;
  children: React.ReactNode;
}) {
  return (
    <Tooltip title={title} placement="bottom" align={align}>
      <button
        type="button"
        aria-label={title}
        aria-pressed={pressed}
        onClick={onClick}
        className="rounded-lg p-2 text-muted hover:bg-hover hover:text-ink aria-pressed:text-ink"
      >
        {children}
      </button>
    </Tooltip>
  );
}

// Once the queue grows from one job or none to more, an expanded sidebar makes room
// for the file list; it is never expanded again on its own.
function useCollapseOnQueueGrowth(jobCount: number, expanded: boolean): void {
  const previous = useRef(jobCount);
  useEffect(() => {
    const before = previous.current;
    previous.current = jobCount;
    if (before <= 1 && jobCount > 1 && expanded) window.dispatchEvent(new Event(TOGGLE_SIDEBAR));
  }, [jobCount, expanded]);
}

// The frame's parts that follow the session sit in components of their own: the
// session changes with every publish of a running job, the rest of the frame does not.
function QueueGrowthCollapse({ expanded }: { expanded: boolean }) {
  const session = useOptionalSession();
  useCollapseOnQueueGrowth(session?.queue.jobs.length ?? 0, expanded);
  return null;
}

function DropOverlay() {
  const t = useMessages();
  const session = useOptionalSession();
  if (session === null || !session.dragging || session.mode === "idle") return null;
  return (
    <div
      data-testid="drop-overlay"
      className="pointer-events-none absolute inset-3 z-40 flex items-center justify-center rounded-2xl border-2 border-dashed border-accent bg-page/85 text-lg font-semibold text-accent"
    >
      {t("dropToAddToQueue")}
    </div>
  );
}

// Shown while a newer version was found: installs it, or restarts into it once downloaded.
function UpdateButton() {
  const t = useMessages();
  const { availableUpdate, updateReady, updateApp } = useUpdater();
  if (!availableUpdate) return null;
  const label = updateReady ? t("restartToUpdate") : t("updateNow");
  return (
    <Tooltip title={label}>
      <button
        type="button"
        aria-label={label}
        onClick={() => void updateApp()}
        className="flex w-full items-center gap-2 rounded-lg px-3 py-2 text-sm text-accent hover:bg-hover"
      >
        <Icon name="download" size={18} />
        <span className="truncate">{label}</span>
      </button>
    </Tooltip>
  );
}

export function MainLayout() {
  const t = useMessages();
  const settings = useSettings();
  const expanded = useSidebarExpanded();
  const content = useRef<HTMLElement>(null);
  const [dialog, setDialog] = useState<"appearance" | "language" | null>(null);
  const [settingsOpen, setSettingsOpen] = useState<{ scrollTo: string } | null>(() =>
    location.hash === "#settings" ? { scrollTo: "" } : null,
  );

  useEffect(() => {
    const onOpen = (e: Event) => {
      const scrollTo = String((e as CustomEvent<{ scrollTo?: unknown }>).detail?.scrollTo ?? "");
      // The starting section is chosen only when the dialog opens.
      setSettingsOpen((open) => open ?? { scrollTo });
    };
    window.addEventListener(OPEN_SETTINGS, onOpen);
    return () => window.removeEventListener(OPEN_SETTINGS, onOpen);
  }, []);

  const route = matchMainRoute(location.pathname);
  const close = useCallback(() => setDialog(null), []);
  const themes: { value: Theme; label: string }[] = [
    { value: "auto", label: t("ui_shell_themeAuto") },
    { value: "light", label: t("ui_shell_themeLight") },
    { value: "dark", label: t("ui_shell_themeDark") },
  ];

  return (
    <div className="flex h-screen w-full overflow-hidden bg-page text-ink">
      <a
        href="#content"
        className="sr-only focus:not-sr-only focus:absolute focus:start-2 focus:top-2 focus:z-50 focus:rounded focus:bg-surface focus:px-3 focus:py-2"
        onClick={(e) => {
          e.preventDefault();
          content.current?.focus();
        }}
      >
        {t("ui_shell_skipToContent")}
      </a>
      <QueueGrowthCollapse expanded={expanded} />
      <RecentsSidebar expanded={expanded} updateButton={<UpdateButton />} />
      <div className="flex min-w-0 flex-1 flex-col">
        <nav aria-label={t("ui_shell_toolbar")} className="flex items-center justify-between px-2 py-1">
          <TopButton title={t("toggleRecents")} pressed={expanded} align="start" onClick={() => window.dispatchEvent(new Event(TOGGLE_SIDEBAR))}>
            <MenuIcon />
          </TopButton>
          <div className="flex items-center gap-1">
            <TopButton title={t("phone")} onClick={() => openSettings("phone")}>
              <PhoneIcon />
            </TopButton>
            <TopButton title={t("ui_shell_appearance")} onClick={() => setDialog("appearance")}>
              {settings.effectiveTheme === "dark" ? <MoonIcon /> : <SunIcon />}
            </TopButton>
            <TopButton title={t("ui_shell_language")} onClick={() => setDialog("language")}>
              <TranslateIcon />
            </TopButton>
            <TopButton title={t("ui_shell_openSettings")} onClick={() => openSettings("")}>
              <CogIcon />
            </TopButton>
          </div>
        </nav>
        {/* The overlay sits outside the scrolling area so it covers what is in view. */}
        <div className="relative flex min-h-0 flex-1 flex-col">
          <main id="content" ref={content} tabIndex={-1} className="min-h-0 flex-1 overflow-auto outline-none">
            <route.View />
          </main>
          <DropOverlay />
        </div>
      </div>
      {dialog === "appearance" ? (
        <Dialog open title={t("ui_shell_appearance")} onClose={close} size="sm">
          <ChoiceList
            choices={themes}
            current={settings.theme}
            onChoose={(v) => {
              settings.setTheme(v);
              close();
            }}
          />
        </Dialog>
      ) : null}
      {dialog === "language" ? (
        <Dialog open title={t("ui_shell_language")} onClose={close} size="sm">
          <ChoiceList
            choices={languageChoices(settings.catalogueLocale)}
            current={settings.displayLanguage}
            onChoose={(v) => {
              settings.setDisplayLanguage(v);
              close();
            }}
          />
        </Dialog>
      ) : null}
      {settingsOpen ? <SettingsDialog start={settingsOpen.scrollTo} onClose={() => setSettingsOpen(null)} /> : null}
    </div>
  );
}
