import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryFileSystem } from "../shell/memory-fs";
import type { MockBackend } from "../shell/mock";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import type { ConfigBridge } from "../settings/bridge";
import { resetToastsForTests, toast } from "../views/toast";
import { PLAYER_TIME, requestPlayerSeek, requestPlayerToggle, type PlayerTimeDetail } from "./events";
import { PlayerBar } from "./player-bar";
import { clampSeek, extensionOf, folderOf, formatClock, nextPlaybackRate } from "./rules";

describe("player rules", () => {
  it("format the clock as whole minutes and two-digit seconds", () => {
    const cases: [number | null, string][] = [
      [null, "--:--"],
      [Number.NaN, "--:--"],
      [Number.POSITIVE_INFINITY, "--:--"],
      [0, "0:00"],
      [59.99, "0:59"],
      [65, "1:05"],
      [4500, "75:00"],
      [-3, "0:00"],
    ];
    for (const [seconds, text] of cases) expect([seconds, formatClock(seconds)]).toEqual([seconds, text]);
  });

  it("name the folder to reveal and the extension to save with", () => {
    const folders: [string, string][] = [
      ["/home/u/talk.wav", "/home/u"],
      ["C:\\media\\talk.wav", "C:\\media"],
      ["/home/u\\odd/talk.wav", "/home/u\\odd"],
      ["talk.wav", "talk.wav"],
      ["/talk.wav", "/"],
    ];
    for (const [path, folder] of folders) expect([path, folderOf(path)]).toEqual([path, folder]);
    const extensions: [string, string | null][] = [
      ["/m/talk.wav", "wav"],
      ["/m/archive.tar.GZ", "GZ"],
      ["/m/.bashrc", null],
      ["/m/notes", null],
      ["/m.d/notes", null],
      ["C:\\m.d\\notes", null],
      ["/m/ends.", null],
    ];
    for (const [path, ext] of extensions) expect([path, extensionOf(path)]).toEqual([path, ext]);
  });

  it("clamp seeks at 0, and at the duration only once it is known; speeds go round", () => {
    expect([clampSeek(-4, null), clampSeek(500, null), clampSeek(500, 120), clampSeek(-1, 120), clampSeek(30, 120)]).toEqual([0, 500, 120, 0, 30]);
    expect([nextPlaybackRate(1), nextPlaybackRate(1.5), nextPlaybackRate(2)]).toEqual([1.5, 2, 1]);
  });
});

let backend: MockBackend;
let bridge: ConfigBridge;
let times: PlayerTimeDetail[];
const onTime = (e: Event) => times.push((e as CustomEvent<PlayerTimeDetail>).detail);

// The probe answers nothing unless a test gives one.
const noLength = async () => undefined;

async function mount({
  stored = {},
  path = "/home/u/talk.wav",
  name = "talk.wav",
  duration,
  probe = noLength,
}: { stored?: Record<string, unknown>; path?: string; name?: string; duration?: number; probe?: (path: string) => Promise<number | undefined> } = {}) {
  ({ backend } = freshPage({ stores: { "app_config.json": stored } }));
  bridge = bridgeFor(window.__NEMBROSA__!);
  await bridge.open();
  const view = render(<PlayerBar name={name} path={path} duration={duration} bridge={bridge} probe={probe} />);
  await act(settle);
  return view;
}

const media = () => document.querySelector("audio")!;

// The element learns its duration as the real one does, from the file's metadata.
function metadataArrives(el: HTMLAudioElement, seconds: number) {
  Object.defineProperty(el, "duration", { configurable: true, get: () => seconds });
  Object.defineProperty(el, "readyState", { configurable: true, get: () => HTMLMediaElement.HAVE_METADATA });
  act(() => {
    el.dispatchEvent(new Event("loadedmetadata"));
  });
}

const slider = () => screen.getByRole("slider", { name: "Seek" });
const clocks = () => [document.querySelector("[data-clock=position]")!.textContent, document.querySelector("[data-clock=duration]")!.textContent];

beforeEach(() => {
  times = [];
  window.addEventListener(PLAYER_TIME, onTime);
  resetToastsForTests();
});
afterEach(() => {
  cleanup();
  window.removeEventListener(PLAYER_TIME, onTime);
  vi.restoreAllMocks();
});

describe("the player bar", () => {
  it("plays the file through its asset address, reading it only once played, and starts from nothing known", async () => {
    await mount({ path: "/home/u/a b.wav" });
    expect(media().hasAttribute("src")).toBe(false);
    expect(media().preload).toBe("metadata");
    expect(times[0]).toEqual({ seconds: 0, playing: false });
    expect(clocks()).toEqual(["0:00", "--:--"]);
    expect(slider().getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await act(settle);
    expect(media().getAttribute("src")).toBe("asset://localhost/%2Fhome%2Fu%2Fa%20b.wav");
    metadataArrives(media(), 125.7);
    expect(clocks()).toEqual(["0:00", "2:05"]);
    expect([slider().getAttribute("aria-disabled"), slider().getAttribute("aria-valuemax")]).toEqual(["false", "125"]);
  });

  it.each([
    [1.25, 1, "1×"],
    ["fast", 1, "1×"],
    [1.5, 1.5, "1.5×"],
  ])("with a stored speed of %s plays at %s", async (stored, plays, label) => {
    await mount({ stored: { "player.playbackRate": stored } });
    expect(media().playbackRate).toBe(plays);
    expect(media().preservesPitch).toBe(true);
    expect(screen.getByRole("button", { name: label })).toBeTruthy();
    await act(settle);
    expect(backend.storeContents()["player.playbackRate"]).toBe(plays);
  });

  it("leaves an unset speed unwritten and moves through 1, 1.5 and 2 on clicks, storing each", async () => {
    await mount();
    expect(backend.storeContents()).not.toHaveProperty("player.playbackRate");
    const seen: [string, number, unknown][] = [];
    for (let i = 0; i < 3; i++) {
      fireEvent.click(screen.getByRole("button", { name: /×$/ }));
      await act(settle);
      seen.push([screen.getByRole("button", { name: /×$/ }).textContent!, media().playbackRate, backend.storeContents()["player.playbackRate"]]);
    }
    expect(seen).toEqual([
      ["1.5×", 1.5, 1.5],
      ["2×", 2, 2],
      ["1×", 1, 1],
    ]);
  });

  it("clamps seek requests at 0 before the metadata and at the duration after it, and plays from there", async () => {
    await mount();
    const el = media();
    requestPlayerSeek(500);
    expect(el.currentTime).toBe(500);
    requestPlayerSeek(-3);
    expect(el.currentTime).toBe(0);
    metadataArrives(el, 90);
    act(() => el.pause());
    times = [];
    act(() => requestPlayerSeek(500));
    expect(el.currentTime).toBe(90);
    expect(times[0]).toEqual({ seconds: 90, playing: true });
    expect(el.paused).toBe(false);
    for (const bad of [Number.NaN, Number.POSITIVE_INFINITY, "12", null]) {
      window.dispatchEvent(new CustomEvent("nembrosa:player-seek", { detail: { seconds: bad } }));
    }
    window.dispatchEvent(new CustomEvent("nembrosa:player-seek"));
    expect(el.currentTime).toBe(90);
  });

  it("drops a seek the element refuses and marks a refused start as not playing", async () => {
    await mount();
    const el = media();
    metadataArrives(el, 60);
    Object.defineProperty(el, "currentTime", { configurable: true, get: () => 7, set: () => { throw new Error("not seekable"); } });
    times = [];
    act(() => requestPlayerSeek(30));
    expect(times).toEqual([]);
    vi.spyOn(el, "play").mockImplementation(() => {
      el.dispatchEvent(new Event("play"));
      return Promise.reject(new DOMException("not allowed", "NotAllowedError"));
    });
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await act(settle);
    expect(screen.getByRole("button", { name: "Play" })).toBeTruthy();
  });

  it("toggles from its button and from the toggle event, reporting each change", async () => {
    await mount();
    const el = media();
    el.currentTime = 12;
    times = [];
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await act(settle);
    expect(screen.getByRole("button", { name: "Pause" })).toBeTruthy();
    act(() => requestPlayerToggle());
    expect(el.paused).toBe(true);
    expect(screen.getByRole("button", { name: "Play" })).toBeTruthy();
    expect(times.filter((t) => t.seconds === 12)).toEqual(expect.arrayContaining([{ seconds: 12, playing: true }, { seconds: 12, playing: false }]));
    expect(times.at(-1)).toEqual({ seconds: 12, playing: false });
  });

  it("reports 0 and not playing at the end, and the position goes back to 0", async () => {
    await mount();
    const el = media();
    metadataArrives(el, 30);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await act(settle);
    el.currentTime = 30;
    act(() => {
      el.dispatchEvent(new Event("timeupdate"));
    });
    expect(clocks()[0]).toBe("0:30");
    act(() => {
      el.pause();
      el.dispatchEvent(new Event("ended"));
    });
    expect(times.at(-1)).toEqual({ seconds: 0, playing: false });
    expect(el.currentTime).toBe(0);
    expect(clocks()[0]).toBe("0:00");
  });

  it("seeks from the slider's keys only with a known duration, in 5 s steps within the media", async () => {
    await mount();
    const el = media();
    fireEvent.keyDown(slider(), { key: "ArrowRight" });
    expect(el.currentTime).toBe(0);
    metadataArrives(el, 12);
    const positions: number[] = [];
    for (const key of ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft", "ArrowLeft", "ArrowLeft", "ArrowLeft"]) {
      fireEvent.keyDown(slider(), { key });
      positions.push(el.currentTime);
    }
    expect(positions).toEqual([5, 10, 12, 7, 2, 0, 0]);
    expect(times.at(-1)).toEqual({ seconds: 0, playing: false });
    fireEvent.keyDown(slider(), { key: " " });
    await act(settle);
    expect(el.paused).toBe(false);
  });

  it("seeks to the pointer's fraction of the slider", async () => {
    await mount();
    const el = media();
    vi.spyOn(slider(), "getBoundingClientRect").mockReturnValue({ left: 100, width: 200, top: 0, height: 8, right: 300, bottom: 8, x: 100, y: 0, toJSON: () => ({}) });
    fireEvent.pointerDown(slider(), { clientX: 150, pointerId: 1 });
    expect(el.currentTime).toBe(0);
    metadataArrives(el, 80);
    fireEvent.pointerDown(slider(), { clientX: 150, pointerId: 1 });
    expect(el.currentTime).toBe(20);
    fireEvent.pointerMove(slider(), { clientX: 400, pointerId: 1 });
    expect(el.currentTime).toBe(80);
    fireEvent.pointerUp(slider(), { pointerId: 1 });
    fireEvent.pointerMove(slider(), { clientX: 100, pointerId: 1 });
    expect(el.currentTime).toBe(80);
  });

  it("on a new media file stops and empties the old element and starts again from 0", async () => {
    const view = await mount({ stored: { "player.playbackRate": 2 } });
    const old = media();
    metadataArrives(old, 50);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await act(settle);
    act(() => requestPlayerSeek(20));
    times = [];
    view.rerender(<PlayerBar name="next.mp3" path="/home/u/next.mp3" bridge={bridge} />);
    await act(settle);
    expect([old.paused, old.hasAttribute("src")]).toEqual([true, false]);
    const now = media();
    expect(now).not.toBe(old);
    expect([now.getAttribute("src"), now.currentTime, now.playbackRate]).toEqual([null, 0, 2]);
    expect(times.at(-1)).toEqual({ seconds: 0, playing: false });
    expect(clocks()).toEqual(["0:00", "--:--"]);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await act(settle);
    expect([now.getAttribute("src"), now.playbackRate]).toEqual(["asset://localhost/%2Fhome%2Fu%2Fnext.mp3", 2]);
  });

  it("shows a known length before anything reads the file, and lands a seek made before the metadata once it arrives", async () => {
    const asked: string[] = [];
    await mount({ duration: 95.5, probe: async (p) => (asked.push(p), undefined) });
    const el = media();
    expect([clocks(), slider().getAttribute("aria-disabled"), slider().getAttribute("aria-valuemax"), el.hasAttribute("src"), asked]).toEqual([
      ["0:00", "1:35"],
      "false",
      "95",
      false,
      [],
    ]);
    // As a real element does: no position before it knows the media.
    let at = 0;
    const notLoaded = () => {
      Object.defineProperty(el, "readyState", { configurable: true, get: () => 0 });
      Object.defineProperty(el, "currentTime", { configurable: true, get: () => at, set: () => {} });
    };
    const loaded = () => Object.defineProperty(el, "currentTime", { configurable: true, get: () => at, set: (v: number) => void (at = v) });
    notLoaded();
    fireEvent.keyDown(slider(), { key: "ArrowRight" });
    fireEvent.keyDown(slider(), { key: "ArrowRight" });
    expect([el.getAttribute("src"), el.currentTime, clocks()[0], el.paused]).toEqual(["asset://localhost/%2Fhome%2Fu%2Ftalk.wav", 0, "0:10", true]);
    loaded();
    metadataArrives(el, 95.5);
    expect(el.currentTime).toBe(10);
    // A seek from the transcript is bounded by the known length too.
    notLoaded();
    act(() => requestPlayerSeek(500));
    loaded();
    metadataArrives(el, 95.5);
    expect([el.currentTime, times.at(-1)]).toEqual([95.5, { seconds: 95.5, playing: true }]);
  });

  it("asks the probe for the length it was not given, and the element's own wins once loaded", async () => {
    const asked: string[] = [];
    let answer: (d: number | undefined) => void = () => {};
    await mount({ probe: (p) => (asked.push(p), new Promise((r) => (answer = r))) });
    expect([asked, clocks()[1]]).toEqual([["/home/u/talk.wav"], "--:--"]);
    await act(async () => answer(61.2));
    expect([clocks()[1], slider().getAttribute("aria-valuemax"), media().hasAttribute("src")]).toEqual(["1:01", "61", false]);
    fireEvent.click(screen.getByRole("button", { name: "Play" }));
    await act(settle);
    metadataArrives(media(), 62.9);
    expect(clocks()[1]).toBe("1:02");
  });

  it.each([
    ["/home/u/talk.wav", "/home/u"],
    ["talk.wav", "talk.wav"],
  ])("reveals the folder of %s as %s", async (path, folder) => {
    await mount({ path });
    backend.handle("open_path", () => null);
    fireEvent.click(screen.getByRole("button", { name: path }));
    await act(settle);
    expect(backend.callsOf("open_path").map((c) => c.args)).toEqual([{ path: folder }]);
  });

  it("says so when the folder cannot be opened", async () => {
    await mount();
    backend.handle("open_path", () => {
      throw "no file manager";
    });
    fireEvent.click(screen.getByRole("button", { name: "/home/u/talk.wav" }));
    await act(settle);
    expect(toast.list().map((n) => [n.type, n.title])).toEqual([["error", "Could not open the containing folder"]]);
  });
});

describe("saving a copy of the media", () => {
  let files: MemoryFileSystem;
  let dialogs: Record<string, unknown>[];

  async function mountWithFiles(path: string, answer: string | null, savePath: (a: Record<string, unknown>) => unknown) {
    await mount({ path, name: "Interview" });
    files = new MemoryFileSystem().seed({ [path]: "RIFF-media", "/out": null });
    backend.serveFiles(files);
    dialogs = [];
    backend.handle("plugin:dialog|save", (a) => {
      dialogs.push(a);
      return answer;
    });
    backend.handle("get_save_path", savePath);
    backend.handle("open_path", () => null);
  }

  const clickSave = async () => {
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(settle);
  };

  it("copies the media where the dialog says, keeps the original, and offers its folder", async () => {
    await mountWithFiles("/media/talk.WAV", "/out/copy.WAV", () => ({ name: "talk.WAV", path: "/home/u/Downloads/talk.WAV" }));
    await clickSave();
    expect(backend.callsOf("get_save_path").map((c) => c.args)).toEqual([{ srcPath: "/media/talk.WAV", targetExt: "WAV" }]);
    expect(dialogs).toEqual([{ title: null, filters: [{ name: "WAV", extensions: ["WAV"] }], defaultPath: "/home/u/Downloads/talk.WAV", canCreateDirectories: true }]);
    expect([files.text("/out/copy.WAV"), files.text("/media/talk.WAV")]).toEqual(["RIFF-media", "RIFF-media"]);
    const [notice] = toast.list();
    expect([notice?.type, notice?.title, notice?.body, notice?.action?.label]).toEqual(["success", "Saved Successfully!", "Interview", "Find Here"]);
    act(() => toast.act(notice!.id));
    await act(settle);
    expect(backend.callsOf("open_path").map((c) => c.args)).toEqual([{ path: "/out" }]);
  });

  it("offers no filter for a file without an extension and falls back to the media path", async () => {
    await mountWithFiles("/media/recording", null, () => {
      throw "no downloads folder";
    });
    await clickSave();
    expect(backend.callsOf("get_save_path").map((c) => c.args)).toEqual([{ srcPath: "/media/recording", targetExt: "" }]);
    expect(dialogs).toEqual([{ title: null, filters: null, defaultPath: "/media/recording", canCreateDirectories: true }]);
    // Cancelled: nothing copied, nothing said.
    expect(files.tree()).toEqual(["/media", "/media/recording", "/out"]);
    expect(toast.list()).toEqual([]);
  });

  it("shows the error notice when the copy fails, and never copies the file onto itself", async () => {
    await mountWithFiles("/media/talk.wav", "/locked/copy.wav", () => ({ name: "talk.wav", path: "/locked/talk.wav" }));
    files.fail("copyFile", "/locked/copy.wav");
    await clickSave();
    expect(toast.list().map((n) => [n.type, n.title])).toEqual([["error", "Saving a copy of the audio is not available here"]]);

    cleanup();
    resetToastsForTests();
    await mountWithFiles("/media/talk.wav", "/media/talk.wav", () => ({ name: "talk.wav", path: "/media/talk.wav" }));
    const copy = vi.spyOn(files, "copyFile");
    await clickSave();
    expect(copy).not.toHaveBeenCalled();
    expect(files.text("/media/talk.wav")).toBe("RIFF-media");
    expect(toast.list().map((n) => n.title)).toEqual(["Saved Successfully!"]);
  });
});
