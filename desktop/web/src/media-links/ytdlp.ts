// yt-dlp as the link tab needs it: where the program keeps it, the install
// offer, installing a version, and the weekly look for a newer one.
import { catalogueText } from "../i18n/catalogue";
import { isNewerVersion } from "../models/catalog";
import type { ProgressNoticeControls, SettingsAccess } from "../models/downloads";
import { appLocalDataDir, dialog, invoke, listen, os, shellFs, shellPath } from "../shell";
import { errorText } from "../shared/values";
import { toast } from "../views/toast";

// Installed when the newest version cannot be learned and none was installed before.
export const YTDLP_FALLBACK_VERSION = "2026.08.19";
// yt-dlp's sites change often, but a release host is not asked more than weekly.
export const YTDLP_UPDATE_INTERVAL_MS = 10_080 * 60 * 1000;

const ASSETS: Record<string, string> = {
  "linux-x86_64": "yt-dlp_linux",
  "linux-aarch64": "yt-dlp_linux_aarch64",
  "windows-x86_64": "yt-dlp.exe",
  "windows-aarch64": "yt-dlp_arm64.exe",
  "macos-x86_64": "yt-dlp_macos",
  "macos-aarch64": "yt-dlp_macos",
};

export function ytdlpAssetName(platform: string, arch: string): string | undefined {
  return ASSETS[`${platform}-${arch}`];
}

// Where the yt-dlp file of this computer is expected; null on a platform without one.
export async function ytdlpFilePath(): Promise<string | null> {
  const [platform, arch] = await Promise.all([os.platform(), os.arch()]);
  const asset = ytdlpAssetName(platform, arch);
  return asset === undefined ? null : shellPath.join(await appLocalDataDir(), asset);
}

// What the install and the update check use of the window.
export interface YtdlpServices {
  settings: SettingsAccess;
  progress: ProgressNoticeControls;
  openErrorModal(message: string): void;
}

async function latestVersion(): Promise<string | null> {
  try {
    return await invoke("get_latest_ytdlp_version");
  } catch (e) {
    console.error("Failed to fetch latest yt-dlp version", e);
    return null;
  }
}

// Downloads, verifies and installs `version`; true when it is in place. The
// backend's download notice can cancel it, which fails the install.
export async function installYtdlpVersion(version: string, services: YtdlpServices): Promise<boolean> {
  const { settings, progress } = services;
  progress.setMessage(catalogueText("downloadingYtdlp"));
  progress.setProgress(0);
  progress.setOpen(true);
  // The notice bridges the version checks; once the backend's download notice
  // (with the real progress and the Cancel) shows, it alone stays.
  let handOver: (() => void) | null = null;
  try {
    handOver = await listen("download_started", (p) => {
      if (p.filename.startsWith("yt-dlp")) progress.setOpen(false);
    });
  } catch (e) {
    console.error("failed to follow the yt-dlp download:", e);
  }
  try {
    await invoke("download_ytdlp", { version });
  } catch (e) {
    console.error("failed to install yt-dlp:", e);
    progress.setOpen(false);
    services.openErrorModal(errorText(e));
    return false;
  } finally {
    handOver?.();
  }
  settings.set("tools.ytDlpVersion", version);
  settings.set("tools.ytDlpDeclinedVersion", null);
  settings.set("tools.ytDlpLastUpdateCheck", Date.now());
  progress.setOpen(false);
  return true;
}

// Offers a newer yt-dlp: at most weekly unless `forced` (after a download in
// which no link could be fetched), never again for a version the user let go by.
export async function checkYtdlpUpdate(forced: boolean, services: YtdlpServices): Promise<void> {
  const { settings } = services;
  if (settings.get<boolean>("tools.checkYtDlpUpdates", true) === false) return;
  const last = settings.get<number>("tools.ytDlpLastUpdateCheck", 0);
  if (!forced && Date.now() - (Number.isFinite(last) ? last : 0) < YTDLP_UPDATE_INTERVAL_MS) return;
  const latest = await latestVersion();
  if (latest === null) return;
  settings.set("tools.ytDlpLastUpdateCheck", Date.now());
  if (!isNewerVersion(latest, settings.get<string | null>("tools.ytDlpVersion", null))) return;
  if (!forced && !isNewerVersion(latest, settings.get<string | null>("tools.ytDlpDeclinedVersion", null))) return;
  toast.default(catalogueText("ytdlpUpdateAvailable"), {
    description: catalogueText(forced ? "ytdlpUpdateAfterFailure" : "ytdlpUpdateAvailableInfo", { version: latest }),
    action: { label: catalogueText("updateYtdlpNow"), onClick: () => void installYtdlpVersion(latest, services) },
    // Timed out or closed: this version is not offered again by the weekly check.
    onClose: () => settings.set("tools.ytDlpDeclinedVersion", latest),
  });
}

// The link tab's entry: true when yt-dlp is there (then the update check runs
// behind it) or the user had it installed now.
export async function openLinkTab(services: YtdlpServices): Promise<boolean> {
  const { settings } = services;
  let present = false;
  try {
    const path = await ytdlpFilePath();
    present = path !== null && (await shellFs.exists(path));
  } catch (e) {
    console.error("failed to look for yt-dlp:", e);
  }
  if (present) {
    settings.set("ui.homeTab", "link");
    checkYtdlpUpdate(false, services).catch((e: unknown) => console.error("yt-dlp update check failed:", e));
    return true;
  }
  const yes = await dialog.ask(catalogueText("askForInstallYtdlpMessage"), {
    title: catalogueText("askForInstallYtdlpTitle"),
    kind: "info",
    okLabel: catalogueText("installNow"),
    cancelLabel: catalogueText("cancel"),
  });
  if (!yes) return false;
  const version = (await latestVersion()) ?? settings.get<string | null>("tools.ytDlpVersion", null) ?? YTDLP_FALLBACK_VERSION;
  const installed = await installYtdlpVersion(version, services);
  if (installed) settings.set("ui.homeTab", "link");
  return installed;
}
