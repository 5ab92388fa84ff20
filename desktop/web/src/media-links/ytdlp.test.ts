import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../shell/mock";
import { freshPage } from "../test/mock-window";
import { resetToastsForTests, toast } from "../views/toast";
import { YTDLP_UPDATE_INTERVAL_MS, checkYtdlpUpdate, openLinkTab, type YtdlpServices } from "./ytdlp";

const DAY = 24 * 60 * 60 * 1000;
const NOW = Date.UTC(2026, 11, 19, 12, 0, 0);

// The settings as a plain map, the progress notice and the error modal as notes.
function services(store: Record<string, unknown> = {}) {
  const notes: string[] = [];
  const s: YtdlpServices = {
    settings: {
      get: <T>(k: string, f: T) => (k in store ? (store[k] as T) : f),
      set: (k, v) => void (store[k] = v),
    },
    progress: {
      setOpen: (o) => void notes.push(`progress ${o ? "open" : "closed"}`),
      setMessage: (m) => void notes.push(`progress "${m}"`),
      setProgress: (p) => void notes.push(`progress ${String(p)}`),
    },
    openErrorModal: (m) => void notes.push(`error modal: ${m}`),
  };
  return { store, notes, services: s };
}

// The release host's newest version, or a failure to learn it.
function page(latest: string | Error, script?: (b: MockBackend) => void) {
  const { backend } = freshPage();
  backend.handle("get_latest_ytdlp_version", () => {
    if (latest instanceof Error) throw latest.message;
    return latest;
  });
  script?.(backend);
  return backend;
}

beforeEach(() => {
  // Only the clock and the notice timers: the page API's replies stay on microtasks.
  vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
  vi.setSystemTime(NOW);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  resetToastsForTests();
  vi.restoreAllMocks();
});

// The page API answers on microtasks; the clock stands still meanwhile.
async function flush() {
  for (let i = 0; i < 100; i++) await Promise.resolve();
}

const shown = () => toast.list().map((n) => [n.type, n.title, n.body, n.action?.label ?? null, n.timeout]);

describe("the yt-dlp update check", () => {
  it.each<[string, boolean, Record<string, unknown>, boolean, string | null]>([
    ["a week after the last check", false, { "tools.ytDlpLastUpdateCheck": NOW - 7 * DAY, "tools.ytDlpVersion": "2026.01.01" }, true, "Version 2026.12.01 is out. Updating usually fixes links that stopped working."],
    ["a moment short of a week", false, { "tools.ytDlpLastUpdateCheck": NOW - 7 * DAY + 1, "tools.ytDlpVersion": "2026.01.01" }, false, null],
    ["never checked and nothing installed", false, {}, true, "Version 2026.12.01 is out. Updating usually fixes links that stopped working."],
    ["the installed version already the newest", false, { "tools.ytDlpVersion": "2026.12.01" }, true, null],
    ["the newest version once let go by", false, { "tools.ytDlpVersion": "2026.01.01", "tools.ytDlpDeclinedVersion": "2026.12.01" }, true, null],
    ["a version newer than the one let go by", false, { "tools.ytDlpVersion": "2026.01.01", "tools.ytDlpDeclinedVersion": "2026.11.30" }, true, "Version 2026.12.01 is out. Updating usually fixes links that stopped working."],
    ["forced after a complete failure, the week and the declined version regardless", true, { "tools.ytDlpLastUpdateCheck": NOW - 1000, "tools.ytDlpVersion": "2026.01.01", "tools.ytDlpDeclinedVersion": "2026.12.01" }, true, "The download failed. Updating yt-dlp to 2026.12.01 usually fixes links that stopped working."],
    ["switched off", false, { "tools.checkYtDlpUpdates": false }, false, null],
    ["switched off, even forced", true, { "tools.checkYtDlpUpdates": false }, false, null],
  ])("%s", async (_what, forced, store, asks, offer) => {
    const backend = page("2026.12.01");
    const before = { ...store };
    const s = services(store);
    await checkYtdlpUpdate(forced, s.services);
    expect(backend.callsOf("get_latest_ytdlp_version")).toHaveLength(asks ? 1 : 0);
    expect(s.store["tools.ytDlpLastUpdateCheck"]).toBe(asks ? NOW : before["tools.ytDlpLastUpdateCheck"]);
    expect(shown()).toEqual(offer === null ? [] : [["default", "A new yt-dlp version is available", offer, "Update now", 3000]]);
  });

  it("keeps the check time when the newest version cannot be learned, so the next opening asks again", async () => {
    const backend = page(new Error("no connection"));
    const s = services({ "tools.ytDlpLastUpdateCheck": NOW - 8 * DAY, "tools.ytDlpVersion": "2026.01.01" });
    await checkYtdlpUpdate(false, s.services);
    expect(s.store["tools.ytDlpLastUpdateCheck"]).toBe(NOW - 8 * DAY);
    expect(shown()).toEqual([]);
    expect(console.error).toHaveBeenCalledWith("Failed to fetch latest yt-dlp version", expect.objectContaining({ message: "no connection" }));
    await checkYtdlpUpdate(false, s.services);
    expect(backend.callsOf("get_latest_ytdlp_version")).toHaveLength(2);
  });

  it("remembers an offer that timed out and does not make it again within the next weeks' checks", async () => {
    const backend = page("2026.12.01");
    const s = services({ "tools.ytDlpVersion": "2026.01.01" });
    await checkYtdlpUpdate(false, s.services);
    expect(shown()).toHaveLength(1);
    vi.advanceTimersByTime(2999);
    expect(s.store["tools.ytDlpDeclinedVersion"]).toBeUndefined();
    vi.advanceTimersByTime(1);
    expect(shown()).toEqual([]);
    expect(s.store["tools.ytDlpDeclinedVersion"]).toBe("2026.12.01");

    vi.setSystemTime(NOW + YTDLP_UPDATE_INTERVAL_MS);
    await checkYtdlpUpdate(false, s.services);
    expect(backend.callsOf("get_latest_ytdlp_version")).toHaveLength(2);
    expect(shown()).toEqual([]);
  });

  it("installs the offered version from the notice's action, which is no refusal", async () => {
    const backend = page("2026.12.01", (b) =>
      b.handle("download_ytdlp", () => {
        // The backend's own notice takes over from the progress notice.
        b.emit("download_started", { filename: "yt-dlp_linux", total: 0 });
        return null;
      }),
    );
    const s = services({ "tools.ytDlpVersion": "2026.01.01", "tools.ytDlpDeclinedVersion": "2025.06.01" });
    await checkYtdlpUpdate(false, s.services);
    vi.setSystemTime(NOW + 500);
    toast.act(toast.list()[0]!.id);
    await flush();
    expect(s.store["tools.ytDlpVersion"]).toBe("2026.12.01");
    expect(backend.callsOf("download_ytdlp").map((c) => c.args)).toEqual([{ version: "2026.12.01" }]);
    expect(s.store).toMatchObject({ "tools.ytDlpDeclinedVersion": null, "tools.ytDlpLastUpdateCheck": NOW + 500 });
    expect(s.notes).toEqual(['progress "Downloading yt-dlp"', "progress 0", "progress open", "progress closed", "progress closed"]);
    vi.advanceTimersByTime(5000);
    expect(s.store["tools.ytDlpDeclinedVersion"]).toBeNull();
  });
});

describe("opening the link tab", () => {
  const DATA = "/home/user/.local/share/com.nembrosa.daverizezi";
  function folders(b: MockBackend, present: boolean) {
    b.handle("plugin:path|resolve_directory", (a) => {
      if (a.directory !== 15) throw `folder ${String(a.directory)}`;
      return DATA;
    });
    b.handle("plugin:path|join", (a) => (a.paths as string[]).join("/"));
    b.handle("plugin:fs|exists", (a) => present && a.path === `${DATA}/yt-dlp_linux`);
  }

  it("with yt-dlp in the data folder goes straight to the tab and checks for a newer one", async () => {
    const backend = page("2026.12.01", (b) => folders(b, true));
    const s = services({ "tools.ytDlpVersion": "2026.01.01" });
    expect(await openLinkTab(s.services)).toBe(true);
    expect(backend.questions).toEqual([]);
    expect(s.store["ui.homeTab"]).toBe("link");
    await flush();
    expect(shown()).toHaveLength(1);
    expect(backend.callsOf("download_ytdlp")).toEqual([]);
  });

  it("with the update check switched off asks no release host", async () => {
    const backend = page("2026.12.01", (b) => folders(b, true));
    const s = services({ "tools.checkYtDlpUpdates": false });
    expect(await openLinkTab(s.services)).toBe(true);
    await flush();
    expect(backend.callsOf("get_latest_ytdlp_version")).toEqual([]);
  });

  it.each<[string, string | Error, Record<string, unknown>, string]>([
    ["the newest version", "2026.12.01", { "tools.ytDlpVersion": "2026.01.01" }, "2026.12.01"],
    ["the stored version when the newest cannot be learned", new Error("offline"), { "tools.ytDlpVersion": "2026.01.01" }, "2026.01.01"],
    ["the built-in version when neither is known", new Error("offline"), {}, "2026.08.19"],
  ])("without it offers the install, and a yes installs %s", async (_what, latest, store, version) => {
    const backend = page(latest, (b) => {
      folders(b, false);
      b.handle("download_ytdlp", () => null);
      b.dialogAnswers.push(true);
    });
    const s = services(store);
    expect(await openLinkTab(s.services)).toBe(true);
    expect(backend.questions).toEqual([
      {
        message: "Do you want to install yt-dlp which is used for downloading audio from popular websites?",
        title: "Install yt-dlp",
        kind: "info",
        okLabel: "Install Now",
        cancelLabel: "Cancel",
      },
    ]);
    expect(backend.callsOf("download_ytdlp").map((c) => c.args)).toEqual([{ version }]);
    expect(s.store).toMatchObject({ "tools.ytDlpVersion": version, "tools.ytDlpDeclinedVersion": null, "tools.ytDlpLastUpdateCheck": NOW, "ui.homeTab": "link" });
  });

  it("stays where it was when the offer is declined, or the install fails or is cancelled in the download notice", async () => {
    const declined = page("2026.12.01", (b) => folders(b, false));
    const s = services();
    expect(await openLinkTab(s.services)).toBe(false);
    expect(declined.callsOf("download_ytdlp")).toEqual([]);
    expect(declined.callsOf("get_latest_ytdlp_version")).toEqual([]);

    for (const failure of ["Corrupt download: expected sha256 aa, got bb", "Download cancelled"]) {
      page("2026.12.01", (b) => {
        folders(b, false);
        b.handle("download_ytdlp", () => {
          throw failure;
        });
        b.dialogAnswers.push(true);
      });
      const f = services();
      expect(await openLinkTab(f.services)).toBe(false);
      expect(f.notes).toEqual(['progress "Downloading yt-dlp"', "progress 0", "progress open", "progress closed", `error modal: ${failure}`]);
      expect(f.store).toEqual({});
    }
  });
});
