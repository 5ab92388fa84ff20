import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ProjectStore } from "../projects/store";
import { useSession, type SessionValue } from "../session/context";
import { SessionProvider, resetStartUpChecksForTests } from "../session/provider";
import { SettingsProvider } from "../settings/provider";
import type { AudioDevice } from "../shell";
import { MemoryFileSystem, memoryPath } from "../shell/memory-fs";
import type { MockBackend } from "../shell/mock";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { ErrorModalProvider } from "../views/error-modal";
import { ProgressNoticeProvider } from "../views/notices";
import { resetToastsForTests, toast } from "../views/toast";
import { resetDeviceWarningsForTests, resolveDevice } from "./devices";
import { saveRecording } from "./home-recording";
import { LevelSmoother } from "./level";
import { RecordingShortcutProvider } from "./shortcut";

afterEach(() => {
  cleanup();
  resetToastsForTests();
  resetDeviceWarningsForTests();
  resetStartUpChecksForTests();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const MIC: AudioDevice = { isDefault: true, isInput: true, id: "alsa:default", name: "Default microphone" };
const USB: AudioDevice = { isDefault: false, isInput: true, id: "alsa:usb", name: "USB microphone" };
const OUT: AudioDevice = { isDefault: true, isInput: false, id: "pulse:out.monitor", name: "Speakers" };
const DEVICES = [USB, MIC, OUT];

describe("the stored device id", () => {
  it.each([
    ["never chosen (null) takes the default", null, true, MIC, false],
    ["None (\"\") takes nothing", "", true, null, false],
    ["only digits takes the default", "12", true, MIC, false],
    ["a listed id takes that device", "alsa:usb", true, USB, false],
    ["an id of the other direction is missing", "pulse:out.monitor", true, MIC, true],
    ["an unlisted id takes the default and counts as missing", "alsa:gone", true, MIC, true],
    ["an output id takes the output device", "pulse:out.monitor", false, OUT, false],
  ] as const)("%s", (_, stored, input, device, missing) => {
    expect(resolveDevice(DEVICES, stored, input)).toEqual({ device, missing });
  });

  it("without a default of that direction, null means no device", () => {
    expect(resolveDevice([USB], null, true)).toEqual({ device: null, missing: false });
    expect(resolveDevice([USB], "alsa:gone", true)).toEqual({ device: null, missing: true });
  });
});

describe("the level meter", () => {
  it("rises by 70 % and falls by 30 % of the gap, snaps when close, clamps what arrives", () => {
    const s = new LevelSmoother(0);
    s.level(1, 0);
    s.tick(60);
    expect(s.shown).toBeCloseTo(0.7);
    s.tick(100);
    expect(s.shown).toBeCloseTo(0.91);
    s.level(0.5, 110);
    s.tick(120);
    expect(s.shown).toBeCloseTo(0.91 - 0.41 * 0.3);
    s.level(Number.NaN, 130);
    expect(s.target).toBe(0);
    s.level(7, 140);
    expect(s.target).toBe(1);
    s.level(-3, 150);
    expect(s.target).toBe(0);
    s.shown = 0.003;
    s.tick(160);
    expect(s.shown).toBe(0);
  });

  it("decays a target that no level refreshed for 160 ms", () => {
    const s = new LevelSmoother(0);
    s.level(0.5, 0);
    s.tick(150);
    expect(s.target).toBe(0.5);
    s.tick(200);
    expect(s.target).toBeCloseTo(0.3);
  });

  it("draws five weighted bars, flat and dimmed after a second without sound", () => {
    const s = new LevelSmoother(0);
    s.level(1, 0);
    s.shown = 1;
    s.tick(60);
    expect(s.dimmed).toBe(false);
    expect(s.bars()).toEqual([13, 6 + 0.78 * 14, 20, 6 + 0.78 * 14, 13]);
    // Levels keep coming but are below the sound threshold.
    for (let t = 100; t <= 1100; t += 100) s.level(0.02, t);
    s.tick(1000);
    expect(s.dimmed).toBe(false);
    s.tick(1001);
    expect(s.dimmed).toBe(true);
    expect(s.bars()).toEqual([6, 6, 6, 6, 6]);
  });
});

async function mainWindow(store: Record<string, unknown> = {}, script?: (b: MockBackend) => void) {
  const page = freshPage({ stores: { "app_config.json": { "model.path": "/models/base.bin", ...store } } });
  const b = page.backend;
  b.handle("get_audio_devices", () => DEVICES);
  b.handle("start_record", () => ({ deviceFallbacks: [] }));
  b.handle("keepawake_start", () => null);
  b.handle("keepawake_stop", () => null);
  b.handle("plugin:fs|read_dir", () => [{ name: "base.bin", isFile: true, isDirectory: false, isSymlink: false }]);
  b.handle("check_model_files", (a) => (a.paths as string[]).map((path) => ({ path, valid: true, size: 1, reason: null })));
  script?.(b);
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
            <RecordingShortcutProvider>
              <SessionProvider>
                <Probe />
              </SessionProvider>
            </RecordingShortcutProvider>
          </ProgressNoticeProvider>
        </ErrorModalProvider>
      </SettingsProvider>,
    );
    await settle();
  });
  const run = async (fn: () => unknown) =>
    act(async () => {
      await fn();
      await settle();
    });
  const started = () => b.callsOf("start_record").map((c) => (c.args.devices as AudioDevice[]).map((d) => d.id));
  const stops = () => b.emitted.filter((e) => e.event === "stop_record").length;
  return { ...page, bridge, value: () => session.current!, run, started, stops };
}

const warnings = () => toast.list().filter((n) => n.type === "warning").map((n) => [n.title, n.body, n.timeout]);
const errors = () => toast.list().filter((n) => n.type === "error").map((n) => [n.title, n.body]);

describe("the home's recording", () => {
  it("warns once per run about a missing stored device, and about every fallback the backend reports", async () => {
    const w = await mainWindow(
      { "recording.inputDeviceId": "alsa:gone", "recording.inputDeviceName": "Desk mic", "recording.outputDeviceId": "" },
      (b) => b.handle("start_record", () => ({ deviceFallbacks: [{ requested: "USB microphone", used: "Default microphone", isInput: true }] })),
    );
    await w.run(() => w.value().setPanel("record"));
    await w.run(() => w.value().setPanel("none"));
    await w.run(() => w.value().setPanel("record"));
    const missing = ["Recording device not connected", "“Desk mic” is not connected, so Nembrosa Daverizezi records from “Default microphone” instead. Your choice comes back when it reconnects.", 10_000];
    expect(warnings()).toEqual([missing]);
    expect(w.value().recording.inputDevice).toEqual(MIC);
    expect(w.value().recording.outputDevice).toBeNull();
    // The stored choice stays, so it comes back with the device.
    expect(w.bridge.get("recording.inputDeviceId", null)).toBe("alsa:gone");

    for (let i = 0; i < 2; i++) {
      await w.run(() => w.value().recording.startRecord());
      await w.run(() => w.backend.emit("record_error", { message: "device busy" }));
    }
    const fallback = ["Recording device not connected", "“USB microphone” is not connected, so Nembrosa Daverizezi records from “Default microphone” instead. Your choice comes back when it reconnects.", 10_000];
    expect(warnings()).toEqual([missing, fallback, fallback]);
    // Only the microphone: "" is None for the speakers.
    expect(w.started()).toEqual([["alsa:default"], ["alsa:default"]]);
    expect(w.backend.callsOf("keepawake_start").map((c) => c.args.tag)).toEqual(["record", "record"]);
    expect(w.backend.callsOf("keepawake_stop").map((c) => c.args.tag)).toEqual(["record", "record"]);
    expect(errors()).toEqual([["Error", "device busy"], ["Error", "device busy"]]);
  });

  it("stores a chosen device with its name and None as an empty id", async () => {
    const w = await mainWindow();
    await w.run(() => w.value().setPanel("record"));
    await w.run(() => w.value().recording.setInputDevice(USB));
    await w.run(() => w.value().recording.setOutputDevice(null));
    expect(w.backend.storeContents()).toMatchObject({
      "recording.inputDeviceId": "alsa:usb",
      "recording.inputDeviceName": "USB microphone",
      "recording.outputDeviceId": "",
      "recording.outputDeviceName": null,
    });
  });

  it("a refused start releases the keep-awake tag and opens the error", async () => {
    const w = await mainWindow({}, (b) => b.handle("start_record", () => Promise.reject("no such device")));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await w.run(() => w.value().setPanel("record"));
    await w.run(() => w.value().recording.startRecord());
    expect(w.value().recording.isRecording).toBe(false);
    expect(w.backend.callsOf("keepawake_stop").map((c) => c.args.tag)).toEqual(["record"]);
    expect(console.error).toHaveBeenCalledWith("startRecord error: ", expect.anything());
  });
});

describe("a finished recording", () => {
  const finish = { path: "/staging/2026-12-19 10-00-00.wav", name: "2026-12-19 10-00-00.wav", warning: null };

  function fixture(files: Record<string, string | null> = { [finish.path]: "RIFF" }) {
    const fs = new MemoryFileSystem().seed(files);
    const store = new ProjectStore({ fs, path: memoryPath(), log: { warn: () => {}, error: () => {} } });
    const calls: unknown[][] = [];
    const engine = {
      hydrate: (...args: unknown[]) => (calls.push(["hydrate", ...args]), "job-1"),
      daverizeziJob: (id: string) => void calls.push(["daverizeziJob", id]),
    };
    return { fs, store, calls, engine };
  }

  it.each([
    ["is opened in the queue", false, ["hydrate"]],
    ["is opened and transcribed at once with automatic transcription", true, ["hydrate", "daverizeziJob"]],
  ])("is saved as a project that %s", async (_, auto, wanted) => {
    const { fs, store, calls, engine } = fixture();
    const settings = new Map<string, unknown>([
      ["model.path", "/models/base.bin"],
      ["transcription.modelOptions", { lang: "de" }],
      ["transcription.projectsPath", "/projects"],
      ["recording.autoDaverizeziAfterRecording", auto],
    ]);
    const at = new Date(2026, 11, 19, 10, 0, 5);
    const id = await saveRecording({ get: <T,>(k: string, d: T) => (settings.has(k) ? (settings.get(k) as T) : d) }, finish, engine, store, at);
    expect(id).toBe("job-1");
    expect(calls.map((c) => c[0])).toEqual(wanted);
    const folder = "/projects/Record-2026-12-19 10-00-00-20261219-100005";
    const [, project, recordPath, mediaPath, source] = calls[0]!;
    expect([recordPath, mediaPath, source]).toEqual([`${folder}/transcript.json`, `${folder}/audio.wav`, "record"]);
    expect(project).toEqual({
      version: 1,
      name: "Record-2026-12-19 10-00-00",
      sourcePath: `${folder}/audio.wav`,
      createdAt: at.toISOString(),
      language: "de",
      modelPath: "/models/base.bin",
      segments: [],
    });
    // The staged file moved into the project.
    expect(await fs.exists(finish.path)).toBe(false);
    expect(JSON.parse(await fs.readTextFile(`${folder}/transcript.json`))).toMatchObject({ name: "Record-2026-12-19 10-00-00", audioFile: "audio.wav", segments: [] });
  });

  it("that cannot be saved stays where it is, and the notice says where", async () => {
    const { store, calls, engine } = fixture({});
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await saveRecording({ get: <T,>(_k: string, d: T) => d }, finish, engine, store)).toBeNull();
    expect(calls).toEqual([]);
    expect(errors()).toEqual([["Error", `Failed to save recording project; the recording remains at ${finish.path}`]]);
  });
});

describe("the recording shortcut", () => {
  const KEY = "CmdOrCtrl+Shift+R";

  it("a press starts with the microphone, a held key does not toggle, a press after the release stops", async () => {
    const w = await mainWindow({ "recording.shortcutEnabled": true });
    expect(w.backend.shortcuts.get(KEY)?.label).toBe("main");
    await w.run(() => expect(w.backend.shortcutKey(KEY, "Pressed")).toBe(true));
    expect(w.started()).toEqual([["alsa:default"]]);
    expect(w.value().recording.isRecording).toBe(true);
    expect(w.value().panel).toBe("record");
    // The key is still down: a repeat is nothing.
    await w.run(() => w.backend.shortcutKey(KEY, "Pressed"));
    expect([w.started().length, w.stops()]).toEqual([1, 0]);
    await w.run(() => w.backend.shortcutKey(KEY, "Released"));
    await w.run(() => w.backend.shortcutKey(KEY, "Pressed"));
    expect(w.stops()).toBe(1);
    // A second press while stopping is harmless.
    await w.run(() => w.backend.shortcutKey(KEY, "Released"));
    await w.run(() => w.backend.shortcutKey(KEY, "Pressed"));
    expect([w.started().length, w.stops()]).toEqual([1, 1]);
    await w.run(() => w.backend.emit("record_error", "device lost"));
    expect(w.value().recording.isRecording).toBe(false);
    // No keep-awake tag for a shortcut recording.
    expect(w.backend.callsOf("keepawake_start")).toEqual([]);
  });

  it("a press while a home recording runs stops that recording", async () => {
    const w = await mainWindow({ "recording.shortcutEnabled": true });
    await w.run(() => w.value().setPanel("record"));
    await w.run(() => w.value().recording.startRecord());
    await w.run(() => w.backend.shortcutKey(KEY, "Pressed"));
    expect([w.started().length, w.stops()]).toEqual([1, 1]);
  });

  it("follows the switch and the shortcut, stands aside while the recorder captures, and reports a refused key", async () => {
    const w = await mainWindow();
    expect(w.backend.shortcuts.size).toBe(0);
    w.backend.heldElsewhere.add(KEY);
    vi.spyOn(console, "error").mockImplementation(() => {});
    await w.run(() => w.bridge.set("recording.shortcutEnabled", true));
    expect(errors()).toEqual([["Could not register the recording shortcut", `${KEY} is already grabbed by another client`]]);
    await w.run(() => w.bridge.set("recording.shortcut", "Alt+F9"));
    expect([...w.backend.shortcuts.keys()]).toEqual(["Alt+F9"]);
    await w.run(() => w.bridge.set("recording.shortcutEnabled", false));
    expect(w.backend.shortcuts.size).toBe(0);
  });
});

describe("the meeting prompt's request", () => {
  const answers = (b: MockBackend) => b.emitted.filter((e) => e.event === "meeting-prompt-recording-result").map((e) => e.payload);

  it("starts a recording with the chosen inputs, and answers started false while one runs", async () => {
    const w = await mainWindow();
    await w.run(() => w.backend.emit("meeting-prompt-start-recording", { microphone: true, systemAudio: true }));
    expect(w.started()).toEqual([["alsa:default", "pulse:out.monitor"]]);
    await w.run(() => w.backend.emit("meeting-prompt-start-recording", { microphone: false, systemAudio: true }));
    expect(answers(w.backend)).toEqual([{ started: true }, { started: false }]);
    expect(w.started()).toHaveLength(1);
  });

  it("answers started false while a home recording runs, and when the start fails", async () => {
    const w = await mainWindow({}, (b) => b.handle("get_audio_devices", () => [USB]));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await w.run(() => w.backend.emit("meeting-prompt-start-recording", { microphone: true, systemAudio: false }));
    expect(errors()).toEqual([["Could not start recording", "No default microphone is available."]]);
    await w.run(() => w.value().recording.setInputDevice(USB));
    await w.run(() => w.value().recording.startRecord());
    await w.run(() => w.backend.emit("meeting-prompt-start-recording", { microphone: true, systemAudio: false }));
    expect(answers(w.backend)).toEqual([{ started: false }, { started: false }]);
    expect(w.started()).toHaveLength(1);
  });
});
