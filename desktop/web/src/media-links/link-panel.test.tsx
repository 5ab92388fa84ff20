import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HomePage } from "../pages/home";
import { SessionProvider, resetStartUpChecksForTests } from "../session/provider";
import { useSession, type SessionValue } from "../session/context";
import { SettingsProvider } from "../settings/provider";
import type { MockBackend } from "../shell/mock";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { ErrorModalProvider, useErrorModal } from "../views/error-modal";
import { NoticeStack, ProgressNoticeProvider } from "../views/notices";
import { resetToastsForTests, toast } from "../views/toast";

afterEach(() => {
  cleanup();
  resetToastsForTests();
  resetStartUpChecksForTests();
  vi.restoreAllMocks();
});

const DATA = "/home/user/.local/share/com.nembrosa.daverizezi";
const STAGING = "/tmp/nembrosa-staging";

// The backend's side of the link downloads: each `download_audio` waits until
// the test finishes it, or until "ytdlp-cancel" ends it as yt-dlp's kill would.
function linkBackend(backend: MockBackend, { ytdlp = true }: { ytdlp?: boolean } = {}) {
  const running: { url: string; finish(error?: string): void }[] = [];
  let temp = 0;
  backend.handle("plugin:path|resolve_directory", (a) => {
    if (a.directory !== 15) throw `folder ${String(a.directory)}`;
    return DATA;
  });
  backend.handle("plugin:path|join", (a) => (a.paths as string[]).join("/"));
  backend.handle("plugin:fs|exists", (a) => ytdlp && a.path === `${DATA}/yt-dlp_linux`);
  backend.handle("get_latest_ytdlp_version", () => "2026.01.01");
  backend.handle("get_temp_path", (a) => `${STAGING}/link-${++temp}.${String(a.ext)}`);
  backend.handle(
    "download_audio",
    (a) =>
      new Promise<null>((resolve, reject) => {
        const entry = { url: String(a.url), finish: (error?: string) => (error === undefined ? resolve(null) : reject(error)) };
        running.push(entry);
      }),
  );
  return {
    // The download that runs now, finished well or with an error.
    async finish(error?: string) {
      await act(async () => {
        const r = running.shift();
        if (!r) throw new Error("no download is running");
        r.finish(error);
        await settle();
      });
    },
    // Cancels that come before the backend listens for them: dropped.
    unheard: 0,
    cancelled() {
      if (this.unheard > 0) {
        this.unheard -= 1;
        return;
      }
      // What the backend does on "ytdlp-cancel": the running download resolves.
      const r = running.shift();
      r?.finish();
    },
    urls: () => backend.callsOf("download_audio").map((c) => c.args.url),
  };
}

function ErrorLog({ into }: { into: { current: string | null } }) {
  const { state } = useErrorModal();
  into.current = state.open ? state.log : null;
  return null;
}

async function mount(store: Record<string, unknown> = { "model.path": "/models/base.bin", "tools.ytDlpVersion": "2026.01.01", "tools.ytDlpLastUpdateCheck": Date.now() }, ytdlp = true) {
  const page = freshPage({ stores: { "app_config.json": store } });
  page.backend.handle("load_model", (a) => a.modelPath);
  // The jobs stay running, so what the intake queued can be read.
  page.backend.handle("daverizezi", () => new Promise(() => {}));
  page.backend.handle("keepawake_start", () => null);
  page.backend.handle("track_analytics_event", () => null);
  // The models folder holds the chosen model, so the start-up pass keeps it.
  page.backend.handle("plugin:fs|read_dir", () => [{ name: "base.bin", isFile: true, isDirectory: false, isSymlink: false }]);
  page.backend.handle("get_model_metadata", () => ({ format: "ggml", capabilities: { engine: "whisper", requires_vad: false, languages: ["en"], language_detection: true, streaming: true, translation: true, timestamps: true, text_prompts: true } }));
  page.backend.handle("check_model_files", (a) => (a.paths as string[]).map((path) => ({ path, valid: true, size: 1, reason: null })));
  const links = linkBackend(page.backend, { ytdlp });
  page.backend.handle("plugin:event|emit", (a) => {
    page.backend.emitted.push({ label: "main", event: String(a.event), payload: a.payload, target: null });
    if (a.event === "ytdlp-cancel") links.cancelled();
    return null;
  });
  const bridge = bridgeFor(page.api);
  await bridge.open();
  const session: { current: SessionValue | null } = { current: null };
  const errorLog: { current: string | null } = { current: null };
  function Probe() {
    session.current = useSession();
    return null;
  }
  await act(async () => {
    render(
      <SettingsProvider bridge={bridge}>
        <ErrorModalProvider>
          <ProgressNoticeProvider>
            <SessionProvider>
              <Probe />
              <ErrorLog into={errorLog} />
              {/* The idle home only: the session view takes over once jobs are queued. */}
              <IdleOnly />
            </SessionProvider>
            <NoticeStack />
          </ProgressNoticeProvider>
        </ErrorModalProvider>
      </SettingsProvider>,
    );
    await settle();
  });
  const value = () => session.current!;
  const jobs = () => value().queue.jobs.map((j) => [j.name, j.path, j.source]);
  return { ...page, bridge, links, value, jobs, errorLog };
}

function IdleOnly() {
  const { mode } = useSession();
  return mode === "idle" ? <HomePage /> : null;
}

// A click, and what it set going settled.
async function click(target: HTMLElement) {
  await act(async () => {
    fireEvent.click(target);
    await settle();
  });
}

async function openLinkPanel() {
  await click(screen.getByRole("radio", { name: "From link" }));
  return screen.getByTestId("panel-link");
}

const input = () => screen.getByRole("textbox") as HTMLInputElement;
const collected = () => within(screen.getByTestId("panel-link")).queryAllByRole("listitem").filter((li) => li.querySelector('button[aria-label="Remove"]')).map((li) => li.textContent);

function paste(text: string): boolean {
  const event = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
  event.clipboardData = { getData: (kind: string) => (kind === "text" ? text : "") };
  act(() => void input().dispatchEvent(event));
  return event.defaultPrevented;
}

function type(text: string) {
  fireEvent.change(input(), { target: { value: text } });
}

const daverizezi = () => screen.getByRole("button", { name: /^Daverizezi/ }) as HTMLButtonElement;

describe("collecting links", () => {
  it("takes three pasted links into the list without putting them into the input; one pasted link is an ordinary paste", async () => {
    await mount();
    await openLinkPanel();
    expect(input().placeholder).toBe("Paste a video or audio link");
    type("notes");
    expect(paste("https://a.test/1\nhttp://b.test/2  https://c.test/3 ftp://d.test/4")).toBe(true);
    expect(collected()).toEqual(["https://a.test/1", "http://b.test/2", "https://c.test/3"]);
    expect(input().value).toBe("notes ftp://d.test/4");
    expect(input().placeholder).toBe("Paste another link");
    expect(paste("https://e.test/5")).toBe(false);
    expect(collected()).toHaveLength(3);
  });

  it("collects the typed link with the + button and leaves the word; the button counts pending links, also those in the input", async () => {
    await mount();
    await openLinkPanel();
    expect(screen.queryByRole("button", { name: "Add to the list" })).toBeNull();
    expect(daverizezi().disabled).toBe(true);
    type("interview https://a.test/talk");
    expect(daverizezi().disabled).toBe(false);
    expect(within(daverizezi()).queryByTestId("pending-count")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add to the list" }));
    expect(collected()).toEqual(["https://a.test/talk"]);
    expect(input().value).toBe("interview");
    // A word alone is no link: nothing changes.
    fireEvent.click(screen.getByRole("button", { name: "Add to the list" }));
    expect(input().value).toBe("interview");
    type("https://b.test/x https://a.test/talk");
    expect(within(daverizezi()).getByTestId("pending-count").textContent).toBe("2");
    fireEvent.click(screen.getAllByRole("button", { name: "Remove" })[0]!);
    expect(collected()).toEqual([]);
  });

  it("keeps the Daverizezi button off without a model", async () => {
    const { bridge } = await mount();
    await openLinkPanel();
    type("https://a.test/talk");
    expect(daverizezi().disabled).toBe(false);
    act(() => bridge.set("model.path", null));
    expect(daverizezi().disabled).toBe(true);
  });
});

describe("downloading links", () => {
  it("fetches a link given twice once, with the progress that only goes up, and queues the audio", async () => {
    const { backend, links, jobs, value } = await mount();
    await openLinkPanel();
    paste("https://a.test/one https://b.test/two");
    type("https://a.test/one draft");
    await act(async () => {
      fireEvent.keyDown(input(), { key: "Enter" });
      await settle();
    });
    const panel = screen.getByTestId("panel-link");
    expect(within(panel).getByTestId("link-counter").textContent).toBe("1 of 2");
    expect(within(panel).getByTestId("link-current").textContent).toBe("https://a.test/one");
    // At 0 % the bar has no value: it moves without one.
    expect(within(panel).getByRole("progressbar").getAttribute("aria-valuenow")).toBeNull();
    for (const p of [12.2, 40, 7.5]) {
      await act(async () => {
        backend.emit("ytdlp-progress", p);
        await settle();
        await new Promise((r) => setTimeout(r, 40));
      });
    }
    expect(within(panel).getByRole("progressbar").getAttribute("aria-valuenow")).toBe("40");
    expect(panel.textContent).toContain("Downloading... 40%");
    await links.finish();
    expect(value().link.ytdlpProgress).toBe(0);
    expect(within(panel).getByTestId("link-counter").textContent).toBe("2 of 2");
    await links.finish();
    expect(links.urls()).toEqual(["https://a.test/one", "https://b.test/two"]);
    expect(jobs()).toEqual([
      ["Url-link-1", `${STAGING}/link-1.m4a`, "url"],
      ["Url-link-2", `${STAGING}/link-2.m4a`, "url"],
    ]);
    expect(value().link).toMatchObject({ audioUrl: "draft", queuedLinks: [], downloadingAudio: false, ytdlpProgress: null, batch: null });
    expect(backend.storeContents()["ui.homeTab"]).toBe("file");
  });

  const cancel = () => within(screen.getByTestId("panel-link")).getByRole("button", { name: "Cancel" });

  it("cancelled during the second of three queues the first only and fetches no third", async () => {
    const { backend, links, jobs, value } = await mount();
    await openLinkPanel();
    paste("https://a.test/1 https://b.test/2 https://c.test/3");
    await click(daverizezi());
    await links.finish();
    expect(links.urls()).toEqual(["https://a.test/1", "https://b.test/2"]);
    await click(cancel());
    expect(backend.emitted.filter((e) => e.event === "ytdlp-cancel")).toHaveLength(1);
    expect(links.urls()).toEqual(["https://a.test/1", "https://b.test/2"]);
    expect(jobs()).toEqual([["Url-link-1", `${STAGING}/link-1.m4a`, "url"]]);
    expect(value().link).toMatchObject({ downloadingAudio: false, batch: null });
    expect(value().link.cancelYtDlpRef.current).toBe(false);
  });

  it("a cancel pressed before the backend listens is sent again until the download ends", async () => {
    const { backend, links, jobs, value } = await mount();
    await openLinkPanel();
    paste("https://a.test/1 https://b.test/2");
    await click(daverizezi());
    links.unheard = 1;
    await click(cancel());
    await waitFor(() => expect(value().link.downloadingAudio).toBe(false), { timeout: 5_000 });
    expect(backend.emitted.filter((e) => e.event === "ytdlp-cancel")).toHaveLength(2);
    expect(links.urls()).toEqual(["https://a.test/1"]);
    expect(jobs()).toEqual([]);
  });

  it("when some links fail, queues the others and names the failed ones in a warning", async () => {
    const { links, jobs, errorLog } = await mount();
    vi.spyOn(console, "error").mockImplementation(() => {});
    await openLinkPanel();
    paste("https://a.test/1 https://b.test/2");
    await click(daverizezi());
    await links.finish("Failed to download audio: ERROR: Unsupported URL");
    await links.finish();
    expect(jobs()).toEqual([["Url-link-2", `${STAGING}/link-2.m4a`, "url"]]);
    expect(errorLog.current).toBeNull();
    expect(toast.list().map((n) => [n.type, n.title, n.body, n.timeout])).toEqual([["warning", "1 of 2 links could not be downloaded", "https://a.test/1", 10000]]);
    expect(console.error).toHaveBeenCalledWith("download failed for https://a.test/1", expect.anything());
  });

  it("when every link fails, lists each with its error and offers a newer yt-dlp at once", async () => {
    const { backend, links, jobs, errorLog, value } = await mount();
    vi.spyOn(console, "error").mockImplementation(() => {});
    await openLinkPanel();
    // The tab's own weekly check was done at this start.
    expect(backend.callsOf("get_latest_ytdlp_version")).toEqual([]);
    backend.handle("get_latest_ytdlp_version", () => "2026.12.01");
    paste("https://a.test/1 https://b.test/2");
    await click(daverizezi());
    await links.finish("Failed to download audio: ERROR: HTTP Error 403");
    await links.finish("Failed to download audio: ERROR: Unsupported URL");
    await act(settle);
    expect(jobs()).toEqual([]);
    expect(value().panel).toBe("link");
    expect(errorLog.current).toBe("https://a.test/1\nFailed to download audio: ERROR: HTTP Error 403\n\nhttps://b.test/2\nFailed to download audio: ERROR: Unsupported URL");
    expect(toast.list().map((n) => [n.title, n.body])).toEqual([
      ["A new yt-dlp version is available", "The download failed. Updating yt-dlp to 2026.12.01 usually fixes links that stopped working."],
    ]);
  });
});

describe("the link tab", () => {
  it("without yt-dlp offers its install; a no leaves the panel where it was, a yes installs and opens it", async () => {
    const { backend } = await mount({ "model.path": "/models/base.bin" }, false);
    backend.handle("download_ytdlp", () => null);
    await click(screen.getByRole("radio", { name: "From link" }));
    expect(backend.questions.map((q) => q.title)).toEqual(["Install yt-dlp"]);
    expect(screen.queryByTestId("panel-link")).toBeNull();
    expect(screen.getByRole("radio", { name: "File" }).getAttribute("aria-checked")).toBe("true");
    backend.dialogAnswers.push(true);
    await openLinkPanel();
    expect(backend.callsOf("download_ytdlp").map((c) => c.args)).toEqual([{ version: "2026.01.01" }]);
    expect(screen.getByRole("radio", { name: "From link" }).getAttribute("aria-checked")).toBe("true");
    expect(backend.storeContents()).toMatchObject({ "ui.homeTab": "link", "tools.ytDlpVersion": "2026.01.01" });
  });

  it("asks once however often the choice is clicked while the question is open", async () => {
    const { backend } = await mount({ "model.path": "/models/base.bin" }, false);
    let answer!: (yes: boolean) => void;
    backend.handle("plugin:dialog|ask", () => new Promise<boolean>((r) => (answer = r)));
    for (let i = 0; i < 3; i++) {
      await click(screen.getByRole("radio", { name: "From link" }));
    }
    expect(backend.callsOf("plugin:dialog|ask")).toHaveLength(1);
    await act(async () => {
      answer(false);
      await settle();
    });
    await click(screen.getByRole("radio", { name: "From link" }));
    expect(backend.callsOf("plugin:dialog|ask")).toHaveLength(2);
  });
});
