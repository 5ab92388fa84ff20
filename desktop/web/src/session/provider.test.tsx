import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../shell/mock";
import { DRAG_DROP, DRAG_ENTER, DRAG_LEAVE } from "../shell/mock";
import { SettingsProvider } from "../settings/provider";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { ErrorModalProvider } from "../views/error-modal";
import { ProgressNoticeProvider } from "../views/notices";
import { resetToastsForTests, toast } from "../views/toast";
import { useSession, type SessionValue } from "./context";
import { Root } from "../app/root";
import { workWouldBeLost } from "../queue/use-queue";
import type { TranscriptionJob } from "../queue/types";
import { isHiddenStart, resetStartUpChecksForTests, SessionProvider } from "./provider";

afterEach(() => {
  cleanup();
  resetToastsForTests();
  resetStartUpChecksForTests();
  vi.restoreAllMocks();
});

const PATTERNS = ["mp3", "wav", "aac", "flac", "oga", "ogg", "opus", "m4a", "m4b", "wma", "mp4", "mkv", "avi", "mov", "wmv", "webm", "mxf"];

// A small folder tree the scripted `glob_files` searches as the backend would.
const TREE: Record<string, string[]> = {
  "/in/talks": ["/in/talks/one.mp3", "/in/talks/notes.txt", "/in/talks/deep/two.wav"],
};

function globFiles(backend: MockBackend) {
  backend.handle("glob_files", (a) => {
    const files = TREE[String(a.folder)] ?? [];
    const depthOk = (p: string) => a.recursive === true || !p.slice(String(a.folder).length + 1).includes("/");
    const patterns = a.patterns as string[];
    return files.filter((p) => depthOk(p) && patterns.includes(p.slice(p.lastIndexOf(".") + 1)));
  });
}

const CAPABILITIES = {
  engine: "whisper",
  requires_vad: false,
  languages: ["en"],
  language_detection: true,
  streaming: true,
  translation: true,
  timestamps: true,
  text_prompts: true,
};

async function mount(store: Record<string, unknown> = {}, script?: (b: MockBackend) => void) {
  const page = freshPage({ stores: { "app_config.json": { "model.path": "/models/base.bin", ...store } } });
  page.backend.handle("load_model", (a) => a.modelPath);
  // The jobs stay running, so what the intake queued can be read.
  page.backend.handle("daverizezi", () => new Promise(() => {}));
  page.backend.handle("keepawake_start", () => null);
  page.backend.handle("track_analytics_event", () => null);
  // The models folder holds the chosen model, so the start-up pass keeps it.
  page.backend.handle("plugin:fs|read_dir", () => [{ name: "base.bin", isFile: true, isDirectory: false, isSymlink: false }]);
  page.backend.handle("check_model_files", (a) => (a.paths as string[]).map((path) => ({ path, valid: true, size: 1, reason: null })));
  page.backend.handle("get_model_metadata", () => ({ format: "ggml", capabilities: CAPABILITIES }));
  globFiles(page.backend);
  script?.(page.backend);
  const bridge = bridgeFor(page.api);
  await bridge.open();
  const session: { current: SessionValue | null } = { current: null };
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
            </SessionProvider>
          </ProgressNoticeProvider>
        </ErrorModalProvider>
      </SettingsProvider>,
    );
    await settle();
  });
  const value = () => session.current!;
  const jobs = () => value().queue.jobs.map((j) => [j.name, j.path]);
  return { ...page, value, jobs };
}

async function drop(backend: MockBackend, paths: string[]) {
  await act(async () => {
    backend.emit(DRAG_DROP, { paths }, "main");
    await settle();
  });
}

describe("intake", () => {
  it.each([
    ["top level only with sub-folders off", false, [["File-one", "/in/talks/one.mp3"]]],
    [
      "every level with sub-folders on",
      true,
      [
        ["File-one", "/in/talks/one.mp3"],
        ["File-two", "/in/talks/deep/two.wav"],
      ],
    ],
  ])("of a dropped folder takes %s", async (_what, includeSubFolders, expected) => {
    const { backend, value, jobs } = await mount({ "transcription.advancedOptions": { includeSubFolders } });
    await drop(backend, ["/in/talks"]);
    expect(backend.callsOf("glob_files").map((c) => c.args)).toEqual([{ folder: "/in/talks", patterns: PATTERNS, recursive: includeSubFolders }]);
    expect(jobs()).toEqual(expected);
    expect(value().mode).toBe("working");
    expect(value().collectingFolder).toBe(false);
  });

  it("takes clip.MP4 as a file and a text file, searched as a folder, adds nothing and says nothing", async () => {
    const { backend, jobs } = await mount();
    await drop(backend, ["/in/clip.MP4"]);
    expect(jobs()).toEqual([["File-clip", "/in/clip.MP4"]]);
    await drop(backend, ["/in/readme.txt"]);
    expect(backend.callsOf("glob_files").map((c) => c.args.folder)).toEqual(["/in/readme.txt"]);
    expect(jobs()).toEqual([["File-clip", "/in/clip.MP4"]]);
    expect(toast.list()).toEqual([]);
  });

  it("hands a path whose search fails to the queue, which refuses it unless it is media", async () => {
    const { backend, jobs } = await mount({}, (b) =>
      b.handle("glob_files", () => {
        throw "No such file or directory";
      }),
    );
    vi.spyOn(console, "error").mockImplementation(() => {});
    await drop(backend, ["/gone/folder"]);
    expect(jobs()).toEqual([]);
    expect(toast.list().map((n) => n.title)).toEqual(["Supports audio and video files"]);
  });

  it("follows the shell's drag over the window and resets the panel on a drop", async () => {
    const { backend, value } = await mount();
    act(() => value().setPanel("record"));
    await act(async () => {
      backend.emit(DRAG_ENTER, { paths: [] }, "main");
      await settle();
    });
    expect(value().dragging).toBe(true);
    await act(async () => {
      backend.emit(DRAG_LEAVE, null, "main");
      await settle();
    });
    expect(value().dragging).toBe(false);
    await drop(backend, []);
    expect(value().panel).toBe("record");
    await drop(backend, ["/in/a.mp3"]);
    expect(value()).toMatchObject({ panel: "none", dragging: false, mode: "working" });
  });

  it("counts the page's own drags and names the first file of a drop the shell did not take", async () => {
    const { value } = await mount();
    const fire = (type: string, files: { name: string }[] = []) =>
      act(() => {
        const event = new Event(type, { cancelable: true }) as Event & { dataTransfer: unknown };
        event.dataTransfer = { files };
        window.dispatchEvent(event);
      });
    fire("dragenter");
    fire("dragenter");
    fire("dragleave");
    expect(value().dragging).toBe(true);
    fire("dragleave");
    fire("dragleave");
    expect(value().dragging).toBe(false);
    fire("dragenter");
    fire("drop", [{ name: "talk.mp3" }, { name: "other.mp3" }]);
    expect(value().dragging).toBe(false);
    expect(toast.list().map((n) => [n.type, n.title])).toEqual([["info", "Browser preview can't read “talk.mp3” from disk. Use Browse to pick a file."]]);
    expect(value().queue.jobs).toEqual([]);
  });
});

describe("browse", () => {
  it.each([
    ["the picker's list", (b: MockBackend) => b.handle("pick_media_paths", () => ["/in/a.mp3", "/in/b.wav"]), [["File-a", "/in/a.mp3"], ["File-b", "/in/b.wav"]], 0],
    ["the file dialog when the picker has none", (b: MockBackend) => b.handle("pick_media_paths", () => null).handle("plugin:dialog|open", () => ["/in/c.ogg"]), [["File-c", "/in/c.ogg"]], 1],
    ["a single path from the dialog", (b: MockBackend) => b.handle("pick_media_paths", () => null).handle("plugin:dialog|open", () => "/in/d.m4a"), [["File-d", "/in/d.m4a"]], 1],
    ["nothing when the dialog is cancelled", (b: MockBackend) => b.handle("pick_media_paths", () => null).handle("plugin:dialog|open", () => null), [], 1],
  ])("queues %s", async (_what, script, expected, dialogs) => {
    const { backend, value, jobs } = await mount({}, script);
    act(() => value().setPanel("link"));
    await act(async () => {
      await value().browse();
      await settle();
    });
    expect(jobs()).toEqual(expected);
    expect(value().panel).toBe(expected.length ? "none" : "link");
    const opened = backend.callsOf("plugin:dialog|open");
    expect(opened).toHaveLength(dialogs);
    if (dialogs) expect(opened[0]!.args).toMatchObject({ title: "Choose files to transcribe", multiple: true, directory: false, filters: [{ name: "Audio or Video files", extensions: PATTERNS }] });
  });
});

describe("start-up checks", () => {
  it("show the crash notice once, move the marker aside, then bring the window up", async () => {
    let crashed = true;
    const script = (b: MockBackend) =>
      b.handle("is_crashed_recently", () => crashed).handle("rename_crash_file", () => {
        crashed = false;
        return null;
      });
    const first = await mount({}, script);
    expect(first.backend.messages).toEqual([{ message: "Since the app is crashed recently, the GPU is disabled. you can enable it in the settings.", kind: "warning" }]);
    expect(first.backend.callsOf("rename_crash_file")).toHaveLength(1);
    expect(first.backend.callsOf("cleanup_partial_downloads")).toHaveLength(1);
    expect(first.backend.windows.get("main")).toMatchObject({ visible: true, focused: true });
    const order = first.backend.calls.map((c) => c.cmd).filter((c) => ["plugin:dialog|message", "rename_crash_file", "cleanup_partial_downloads", "plugin:window|show"].includes(c));
    expect(order).toEqual(["plugin:dialog|message", "rename_crash_file", "cleanup_partial_downloads", "plugin:window|show"]);
    cleanup();
    resetStartUpChecksForTests();
    const second = await mount({}, script);
    expect(second.backend.messages).toEqual([]);
    expect(second.backend.callsOf("rename_crash_file")).toHaveLength(0);
  });

  it("run once however often the provider mounts", async () => {
    const { backend } = await mount();
    cleanup();
    const bridge = bridgeFor(window.__NEMBROSA__!);
    await bridge.open();
    await act(async () => {
      render(
        <SettingsProvider bridge={bridge}>
          <ErrorModalProvider>
            <ProgressNoticeProvider>
              <SessionProvider>{null}</SessionProvider>
            </ProgressNoticeProvider>
          </ErrorModalProvider>
        </SettingsProvider>,
      );
      await settle();
    });
    expect(backend.callsOf("is_crashed_recently")).toHaveLength(1);
  });

  it("leave an autostart launch hidden", async () => {
    const { backend } = await mount({}, (b) => b.handle("get_argv", () => ["/usr/bin/nembrosa-daverizezi", "--hidden"]));
    expect(backend.callsOf("plugin:window|show")).toHaveLength(0);
    expect(backend.callsOf("plugin:window|set_focus")).toHaveLength(0);
  });

  it.each([
    [["/usr/bin/nembrosa-daverizezi", "--hidden"], true],
    [["/usr/bin/nembrosa-daverizezi"], false],
    [["/usr/bin/nembrosa-daverizezi", "--hidden", "/in/a.mp3"], false],
    [["/usr/bin/nembrosa-daverizezi", "/in/--hidden"], false],
    [["--hidden"], false],
  ])("%j is a hidden start: %s", (argv, hidden) => {
    expect(isHiddenStart(argv)).toBe(hidden);
  });
});

describe("the session", () => {
  it("is idle without jobs, working while they run, and starts anew on the panel of files", async () => {
    const { backend, value } = await mount();
    expect(value().mode).toBe("idle");
    await drop(backend, ["/in/a.mp3"]);
    expect(value().mode).toBe("working");
    act(() => value().setPanel("link"));
    act(() => value().startNew());
    // The running job stays; the panel goes back to files.
    expect(value().queue.jobs.map((j) => j.status)).toEqual(["running"]);
    expect(value().panel).toBe("none");
  });

  it("fails outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    function Lost() {
      useSession();
      return null;
    }
    expect(() => render(<Lost />)).toThrow("useSession must be used inside <SessionProvider>");
  });
});

describe("the close handler's input", () => {
  const job = (over: Partial<TranscriptionJob>): TranscriptionJob => ({ id: "job-1", name: "n", path: "/a.mp3", source: "file", status: "done", progress: 100, segments: [], ...over });
  it.each([
    ["nothing in the queue", false, [], false],
    ["a run going", true, [job({ status: "running" })], true],
    ["a finished job not saved", false, [job({})], true],
    ["a finished job saved", false, [job({ savedPath: "/p/transcript.json" })], false],
    ["a job opened from a project", false, [job({ hydrated: true })], false],
    ["only failed and cancelled jobs", false, [job({ status: "error" }), job({ status: "cancelled" })], false],
  ])("%s: %s", (_what, running, jobs, lost) => {
    expect(workWouldBeLost({ running, jobs })).toBe(lost);
  });

  it("asks before the main window closes during a run", async () => {
    const page = freshPage({ stores: { "app_config.json": { "model.path": "/models/base.bin" } } });
    page.backend.handle("load_model", (a) => a.modelPath);
    page.backend.handle("daverizezi", () => new Promise(() => {}));
    page.backend.handle("plugin:fs|read_dir", () => [{ name: "base.bin", isFile: true, isDirectory: false, isSymlink: false }]);
    page.backend.handle("check_model_files", (a) => (a.paths as string[]).map((path) => ({ path, valid: true, size: 1, reason: null })));
    page.backend.handle("get_model_metadata", () => ({ format: "ggml", capabilities: CAPABILITIES }));
    const bridge = bridgeFor(page.api);
    await bridge.open();
    await act(async () => {
      render(<Root view="main" bridge={bridge} />);
      await settle();
    });
    await drop(page.backend, ["/in/a.mp3"]);
    await act(async () => {
      await page.backend.requestClose("main");
      await settle();
    });
    expect(page.backend.questions.map((q) => q.message)).toEqual(["Do you want to exit? Unsaved changes will be lost."]);
    expect(page.backend.processEvents).toEqual([]);
  });
});
