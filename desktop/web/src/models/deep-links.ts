// Download links opened from outside ("nembrosa://download?url=..."): parsing,
// the verdict on the target, the question asked and the download it starts.
// Nothing from a link runs: it can only name a model file to fetch.
import { catalogueText } from "../i18n/catalogue";
import { dialog, invoke } from "../shell";
import { errorText } from "../shared/values";
import { toast } from "../views/toast";
import { HUB, RELEASE } from "./builtin-catalog";
import { builtinCatalog, catalogFileName, fetchRemoteCatalog, lastPathSegment, modelDisplayName, type CatalogModel, type ModelCatalog } from "./catalog";
import { downloadModelFromSources, installCatalogModel, selectModel, type SettingsAccess } from "./downloads";
import { fileName } from "./files";
import { testCatalogLinkHosts } from "./test-catalog";

const PREFIXES = ["nembrosa://download/?", "nembrosa://download?"] as const;

export type DeepLinkVerdict =
  | { kind: "refused"; reason: "invalid" | "insecure" | "host"; url: string | null }
  | { kind: "catalog"; url: string; model: CatalogModel }
  | { kind: "unverified"; url: string };

function hostOf(url: string): string | undefined {
  try {
    return new URL(url).hostname || undefined;
  } catch {
    return undefined;
  }
}

// The public model hub and the code-hosting site of the downloads repository
// (both build settings): the hosts an unverified link may name.
export const PUBLIC_LINK_HOSTS: readonly string[] = [hostOf(HUB), hostOf(RELEASE)].filter((h): h is string => h !== undefined);

// What `classify_link_target` accepts: the public hosts, and in a test build
// the loopback hosts (with their ports) of its catalog override.
export function allowedLinkHosts(): string[] {
  return [...PUBLIC_LINK_HOSTS, ...testCatalogLinkHosts()];
}

export function isDeepLink(text: string): boolean {
  const t = text.trim().toLowerCase();
  return PREFIXES.some((p) => t.startsWith(p));
}

// extract_link_target: the text of the "url" parameter, which runs to the end
// of the link (later parameters belong to it).
export function extractLinkTarget(text: string): string | null {
  if (!isDeepLink(text)) return null;
  const link = text.trim();
  const query = link.slice(link.indexOf("?") + 1);
  let start: number;
  if (query.startsWith("url=")) {
    start = 4;
  } else {
    const at = query.indexOf("&url=");
    if (at < 0) return null;
    start = at + 5;
  }
  let target = query.slice(start).trim();
  // A target whose scheme separator was encoded is decoded as a whole.
  if (/^https?%3a/i.test(target)) {
    try {
      target = decodeURIComponent(target);
    } catch {
      return null;
    }
  }
  return target === "" ? null : target;
}

function samePlace(a: URL, b: string): boolean {
  try {
    const u = new URL(b);
    return u.host === a.host && u.pathname === a.pathname;
  } catch {
    return false;
  }
}

// classify_link_target: first match wins. `allowed` lists host names; an entry
// with a port (only test builds have such) also admits that port.
export function classifyLinkTarget(target: string | null, models: readonly CatalogModel[], allowed: readonly string[] = allowedLinkHosts()): DeepLinkVerdict {
  if (target === null) return { kind: "refused", reason: "invalid", url: null };
  let u: URL;
  try {
    u = new URL(target);
  } catch {
    return { kind: "refused", reason: "invalid", url: target };
  }
  if (u.protocol !== "https:") return { kind: "refused", reason: "insecure", url: target };
  // An explicit default port is dropped by the parser, so 443 passes here.
  if (u.username !== "" || u.password !== "" || (u.port !== "" && !allowed.includes(u.host))) {
    return { kind: "refused", reason: "host", url: target };
  }
  const model = models.find((m) => [m.url, ...m.mirrors].some((src) => samePlace(u, src)));
  if (model) return { kind: "catalog", url: u.href, model };
  if (allowed.includes(u.host)) return { kind: "unverified", url: u.href };
  return { kind: "refused", reason: "host", url: target };
}

// The verdict with the second look: an unverified target is classified again
// against the remote catalog's models that the built-in one lacks.
export async function judgeDeepLink(
  text: string,
  catalog: ModelCatalog = builtinCatalog,
  remote: () => Promise<ModelCatalog | undefined> = () => fetchRemoteCatalog(),
  allowed: readonly string[] = allowedLinkHosts(),
): Promise<DeepLinkVerdict> {
  const target = extractLinkTarget(text);
  const first = classifyLinkTarget(target, catalog.models, allowed);
  if (first.kind !== "unverified") return first;
  const known = new Set(catalog.models.map((m) => m.id));
  const fresh = (await remote())?.models.filter((m) => !known.has(m.id)) ?? [];
  return fresh.length > 0 ? classifyLinkTarget(target, fresh, allowed) : first;
}

// This build's recognition server loads whisper .bin files only.
function runsHere(fileNameOrUrl: string): boolean {
  return !fileNameOrUrl.toLowerCase().endsWith(".gguf");
}

export interface DeepLinkServices {
  // A download that failed for another reason than the outcomes below.
  reportError(message: string): void;
  // Where a model installed while none is chosen becomes the current one.
  settings?: SettingsAccess;
}

// A first model from a link is taken into use, so the home does not go on
// saying that none is installed; a model already chosen stays.
async function useIfNoneChosen(path: string, services: DeepLinkServices): Promise<void> {
  const settings = services.settings;
  if (!settings || settings.get<string | null>("model.path", null)) return;
  await selectModel(path, settings);
}

const title = () => catalogueText("deepLinkTitle");

function blockedText(shown: string): string {
  const hosts = PUBLIC_LINK_HOSTS.reduce((all, h) => (all === "" ? h : catalogueText("deepLinkHostsOr", { first: all, second: h })), "");
  return catalogueText("deepLinkBlocked", { hosts, target: shown });
}

async function notInThisBuild(): Promise<void> {
  await dialog.message(catalogueText("modelCatalogNotInThisBuild"), { title: title(), kind: "info" });
}

// handle_deep_link: the verdict, its question, and after a yes the download.
export async function handleDeepLink(text: string, services: DeepLinkServices, judge: (text: string) => Promise<DeepLinkVerdict> = (t) => judgeDeepLink(t)): Promise<void> {
  const verdict = await judge(text);
  if (verdict.kind === "refused") {
    await dialog.message(blockedText(verdict.url ?? text.trim()), { title: title(), kind: "error" });
    return;
  }
  if (verdict.kind === "catalog") {
    const { model } = verdict;
    if (!runsHere(catalogFileName(model))) return notInThisBuild();
    const host = new URL(verdict.url).hostname;
    const yes = await dialog.ask(catalogueText("deepLinkCatalogQuestion", { host, name: model.name }), { title: title(), kind: "info" });
    if (!yes) return;
    try {
      const outcome = await installCatalogModel(model);
      if (outcome.status === "offline") toast.error(catalogueText("noConnection"));
      else if (outcome.status === "busy") toast.info(catalogueText("downloadingUnknown"));
      else if (outcome.status === "installed") {
        toast.success(catalogueText("modelCatalogInstalledToast", { name: model.name }));
        await useIfNoneChosen(outcome.path, services);
      }
    } catch (e) {
      console.error("[deep link] the install failed:", e);
      services.reportError(errorText(e));
    }
    return;
  }
  if (!runsHere(lastPathSegment(verdict.url))) return notInThisBuild();
  const yes = await dialog.ask(catalogueText("deepLinkUnverifiedQuestion", { url: verdict.url }), { title: title(), kind: "warning" });
  if (!yes) return;
  const online = await invoke("is_online", {}).catch((e: unknown) => {
    console.error("[deep link] the connection check failed:", e);
    return true;
  });
  if (!online) {
    toast.error(catalogueText("noConnection"));
    return;
  }
  const outcome = await downloadModelFromSources({ url: verdict.url });
  if (outcome.status === "busy") toast.info(catalogueText("downloadingUnknown"));
  else if (outcome.status === "completed") {
    toast.success(catalogueText("modelCatalogInstalledToast", { name: modelDisplayName(fileName(outcome.path)) }));
    await useIfNoneChosen(outcome.path, services).catch((e: unknown) => services.reportError(errorText(e)));
  } else if (outcome.status === "failed") {
    console.error("[deep link] the download failed:", outcome.error);
    services.reportError(errorText(outcome.error));
  }
}

// The launch's arguments, in order: the first download link is handled and
// ends the walk. Other arguments are not this flow's.
export function launchDeepLink(argv: readonly string[]): string | undefined {
  return argv.find(isDeepLink);
}

// A second launch: only the first argument after the program may be a link.
export function secondLaunchDeepLink(argv: readonly string[]): string | undefined {
  const second = argv[1];
  return second !== undefined && isDeepLink(second) ? second : undefined;
}
