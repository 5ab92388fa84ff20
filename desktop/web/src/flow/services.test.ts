import { afterEach, describe, expect, it, vi } from "vitest";
import { freshPage, settle } from "../test/mock-window";
import {
  errorCodeProperty,
  fatalErrorClass,
  fileExtProperty,
  isGpuOutOfMemory,
  isUserError,
  keepAwakeStop,
  probeAudioDuration,
  showNotification,
  trackUsageEvent,
} from "./services";

afterEach(() => vi.useRealTimers());

describe("usage events", () => {
  it.each([
    [{ analytics_enabled: false }, 0],
    [{}, 1],
    [{ analytics_enabled: true }, 1],
  ])("with the store %j sends %d event", async (store, count) => {
    const { backend } = freshPage({ stores: { "app_config.json": store } });
    backend.handle("track_analytics_event", () => null);
    await trackUsageEvent("daverizezi_started", { source: "main", file_ext: "mp3" });
    await settle();
    expect(backend.callsOf("track_analytics_event").map((c) => c.args)).toEqual(
      count ? [{ name: "daverizezi_started", props: { source: "main", file_ext: "mp3" } }] : [],
    );
  });

  it("never fails when the backend refuses the event", async () => {
    const { backend } = freshPage();
    backend.handle("track_analytics_event", () => {
      throw "track_analytics_event is not built yet";
    });
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    await expect(trackUsageEvent("daverizezi_cancelled", { source: "main" })).resolves.toBeUndefined();
    await settle();
    expect(debug).toHaveBeenCalledWith("analytics track failed", expect.anything());
  });
});

describe("property helpers", () => {
  it.each([
    ["/a/b.MP3", "mp3"],
    ["C:\\x\\clip.mkv", "mkv"],
    ["/a/.hidden", "none"],
    ["/a/b.tar", "other"],
    ["/a/b.", "none"],
    ["/a.d/noext", "none"],
    ["/a/b.verylongext", "other"],
  ])("file_ext of %s is %s", (path, want) => {
    expect(fileExtProperty(path)).toBe(want);
  });

  it.each([
    [{ code: "no_model" }, "no_model"],
    [{ code: "has blanks" }, "unknown"],
    [{ code: "x".repeat(41) }, "unknown"],
    ["plain text", "unknown"],
    [{ code: 5 }, "unknown"],
  ])("error_code of %j is %s", (error, want) => {
    expect(errorCodeProperty(error)).toBe(want);
  });

  it("probes file after file through one element, however many are asked for at once", async () => {
    freshPage();
    const made: HTMLAudioElement[] = [];
    vi.stubGlobal(
      "Audio",
      class extends window.Audio {
        constructor() {
          super();
          made.push(this);
        }
      },
    );
    const files: [string, number][] = [["/a.wav", 5.2], ["/b.wav", 7.6], ["/c.wav", 9.1]];
    const probes = files.map(([path]) => probeAudioDuration(path));
    for (const [path, seconds] of files) {
      await vi.waitFor(() => expect(made[0]?.getAttribute("src")).toBe(`asset://localhost/${encodeURIComponent(path)}`));
      Object.defineProperty(made[0], "duration", { value: seconds, configurable: true });
      made[0]!.dispatchEvent(new Event("loadedmetadata"));
    }
    expect(await Promise.all(probes)).toEqual([5.2, 7.6, 9.1]);
    expect(made).toHaveLength(1);

    // Asked again for a file while its probe runs: the same read answers.
    const reads = vi.spyOn(made[0]!, "src", "set");
    const twice = [probeAudioDuration("/d.wav"), probeAudioDuration("/d.wav")];
    await vi.waitFor(() => expect(reads).toHaveBeenCalled());
    Object.defineProperty(made[0], "duration", { value: 3.5, configurable: true });
    made[0]!.dispatchEvent(new Event("loadedmetadata"));
    expect(await Promise.all(twice)).toEqual([3.5, 3.5]);
    expect(reads).toHaveBeenCalledTimes(1);
    vi.unstubAllGlobals();
  });

  it("gives a probe's duration and empties the element; none after the time limit", async () => {
    freshPage();
    const el = document.createElement("audio");
    Object.defineProperty(el, "duration", { value: 61.6 });
    const done = probeAudioDuration("/media/a b.mp3", () => el);
    expect(el.getAttribute("src")).toBe("asset://localhost/%2Fmedia%2Fa%20b.mp3");
    el.dispatchEvent(new Event("loadedmetadata"));
    expect(await done).toBe(61.6);
    expect(el.getAttribute("src")).toBeNull();

    vi.useFakeTimers();
    const silent = document.createElement("audio");
    const late = probeAudioDuration("/b.mp3", () => silent);
    vi.advanceTimersByTime(5000);
    expect(await late).toBeUndefined();
    const inf = document.createElement("audio");
    Object.defineProperty(inf, "duration", { value: Infinity });
    const endless = probeAudioDuration("/c.mp3", () => inf);
    inf.dispatchEvent(new Event("loadedmetadata"));
    expect(await endless).toBeUndefined();
  });
});

describe("error classes", () => {
  const died = "nembrosa-transcribe-server process died during transcription";
  it.each([
    ["gpu_out_of_memory", "", false, true, undefined],
    [null, `${died}\nmemory allocation of 1024 bytes failed`, false, true, "engine_died"],
    [null, died, false, false, "engine_died"],
    ["no_model", "", false, false, "no_model"],
    ["internal_error", "Error: no model loaded", false, false, "no_model"],
    ["invalid_audio", "bad file", true, false, undefined],
    ["invalid_request", "", true, false, undefined],
    ["busy", "", false, false, undefined],
  ])("code %s, message %j", (code, message, user, gpu, fatal) => {
    expect(isUserError(code)).toBe(user);
    expect(isGpuOutOfMemory(code, message)).toBe(gpu);
    expect(fatalErrorClass(code, message)).toBe(fatal);
  });
});

describe("notifications and keep-awake", () => {
  it("asks for permission when needed and shows nothing when it is refused", async () => {
    const { backend } = freshPage();
    backend.handle("plugin:notification|is_permission_granted", () => false);
    backend.handle("plugin:notification|request_permission", () => "denied");
    await showNotification("Done", "a.mp3");
    expect(backend.callsOf("plugin:notification|notify")).toEqual([]);
    backend.handle("plugin:notification|request_permission", () => "granted");
    await showNotification("Done", "a.mp3");
    expect(backend.notifications).toEqual([{ title: "Done", body: "a.mp3" }]);
  });

  it("logs keep-awake failures and goes on", async () => {
    const { backend } = freshPage();
    backend.handle("keepawake_stop", () => {
      throw "no such tag";
    });
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(keepAwakeStop("record")).resolves.toBeUndefined();
    expect(err).toHaveBeenCalledWith("Keep awake failed: no such tag");
  });
});
