import { afterEach, describe, expect, it, vi } from "vitest";
import type { AudioDevice, DictationIndicatorPayload, ShortcutEvent, TranscriptionReply, TranscriptSegment } from "../shell";
import { isObject } from "../shared/values";
import { CLEAN_UP_LIMIT_MS, COMPLETED_HIDE_MS, DictationController, ERROR_HIDE_MS, type DictationServices } from "./controller";

afterEach(() => {
  vi.useRealTimers();
});

const MIC: AudioDevice = { isDefault: true, isInput: true, id: "alsa:default", name: "Default microphone" };
const USB: AudioDevice = { isDefault: false, isInput: true, id: "alsa:usb", name: "USB microphone" };

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}
function deferred<T = void>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Whether the stored `ai` setting has its dictation task on.
function dictationTaskOn(ai: unknown): boolean {
  const tasks = isObject(ai) ? ai.tasks : undefined;
  const dictation = isObject(tasks) ? tasks.dictation : undefined;
  return isObject(dictation) && dictation.enabled === true;
}

const seg = (text: string, speaker?: number): TranscriptSegment => ({ start: 0, stop: 1, text, ...(speaker !== undefined ? { speaker } : {}) }) as TranscriptSegment;

// Lets the promise jobs that a step queued run, also under fake timers.
async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

function harness(settings: Record<string, unknown> = {}, over: Partial<DictationServices> = {}) {
  const log: string[] = [];
  const shown: DictationIndicatorPayload[] = [];
  const hidden: number[] = [];
  const tracked: [string, Record<string, unknown>][] = [];
  const notes: [string, string][] = [];
  const errors: [string, unknown][] = [];
  const flags: boolean[] = [];
  const handlers = new Map<string, (e: ShortcutEvent) => void>();
  const store: Record<string, unknown> = { "model.path": "/models/tiny.bin", ...settings };
  let reply: TranscriptionReply = { processing_time_sec: 0.1, segments: [seg(" hello  world ")] };
  const s: DictationServices = {
    setting: <T>(key: string, fallback: T) => (key in store ? (store[key] as T) : fallback),
    listDevices: async () => [USB, MIC],
    startRecord: async (devices) => void log.push(`start_record ${devices.map((d) => d.id).join(",")}`),
    stopRecord: async () => void log.push("stop_record"),
    loadModel: async (args) => void log.push(`load_model ${JSON.stringify(args)}`),
    modelMetadata: async () => null,
    modelsFolder: async () => "/models",
    daverizezi: async (options, id) => {
      log.push(`daverizezi ${id} ${JSON.stringify(options)}`);
      return reply;
    },
    typeText: async (text) => void log.push(`type ${JSON.stringify(text)}`),
    writeClipboard: async (text) => void log.push(`clipboard ${JSON.stringify(text)}`),
    notify: async (title, body) => void notes.push([title, body]),
    showIndicator: async (state) => void shown.push(state),
    hideIndicator: async (id) => void hidden.push(id),
    track: (name, props) => void tracked.push([name, props]),
    cleanUpEnabled: () => dictationTaskOn(store.ai),
    cleanUp: async (text) => text,
    text: (key) => ({ appTitle: "Nembrosa Daverizezi", hotkeyTranscriptionCopied: "Transcription copied to clipboard", speakerPrefix: "Speaker", noModelSelected: "No model selected", error: "Error" })[key],
    uuid: () => "0b4c2f1e-7d3a-4e5b-9c8d-1a2b3c4d5e6f",
    now: () => 0,
    shortcut: {
      register: async (sc, h) => {
        log.push(`register ${sc}`);
        handlers.set(sc, h);
      },
      unregister: async (sc) => {
        log.push(`unregister ${sc}`);
        handlers.delete(sc);
      },
      isRegistered: async (sc) => handlers.has(sc),
    },
    setRecording: (on) => void flags.push(on),
    log: { error: (m: string, e?: unknown) => void errors.push([m, e]), info: (m: string) => void log.push(`info ${m}`) },
    ...over,
  };
  const c = new DictationController(s);
  const key = async (state: "Pressed" | "Released", sc = "Ctrl+Space") => {
    c.onKey({ shortcut: sc, state });
    await flush();
  };
  const statuses = () => shown.map((x) => `${x.sessionId}:${x.status}${x.output ? `/${x.output}` : ""}${x.message ? `/${x.message}` : ""}`);
  return {
    c,
    s,
    store,
    log,
    shown,
    statuses,
    hidden,
    tracked,
    notes,
    errors,
    flags,
    handlers,
    key,
    setReply: (r: TranscriptionReply) => void (reply = r),
    // One whole dictation: the key pressed and released, then the recording's end.
    async dictate(path = "/tmp/rec.wav") {
      await key("Pressed");
      await key("Released");
      await c.onRecordFinish({ path });
      await flush();
    },
  };
}

describe("the key handler", () => {
  it("push-to-talk: the press records from the stored microphone, the release stops, the end outputs and the indicator hides after 1.5 s", async () => {
    vi.useFakeTimers();
    const h = harness({ "recording.inputDeviceId": "alsa:usb", "model.gpuOutOfMemoryModels": ["/models/tiny.bin"] });
    await h.key("Pressed");
    expect(h.log).toEqual(["start_record alsa:usb"]);
    expect(h.flags).toEqual([true]);
    expect(h.statuses()).toEqual(["1:recording"]);
    await h.key("Released");
    expect(h.log.at(-1)).toBe("stop_record");
    await h.c.onRecordFinish({ path: "/tmp/rec.wav" });
    expect(h.log.slice(2)).toEqual([
      `load_model {"modelPath":"/models/tiny.bin","gpuDevice":null,"noGpu":true,"unloadTimeoutMinutes":5}`,
      expect.stringMatching(/^daverizezi hotkey-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} \{"path":"\/tmp\/rec.wav",/),
      `clipboard "hello world"`,
    ]);
    expect(h.statuses()).toEqual(["1:recording", "1:transcribing", "1:completed/clipboard"]);
    expect(h.notes).toEqual([["Nembrosa Daverizezi", "Transcription copied to clipboard"]]);
    expect(h.flags).toEqual([true, false]);
    expect(h.tracked.map(([n, p]) => [n, p.source])).toEqual([
      ["daverizezi_started", "hotkey"],
      ["daverizezi_succeeded", "hotkey"],
    ]);
    vi.advanceTimersByTime(COMPLETED_HIDE_MS - 1);
    expect(h.hidden).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(h.hidden).toEqual([1]);
  });

  it("push-to-talk: a release while the start is still under way stops the recording once it runs", async () => {
    const started = deferred();
    const h = harness({}, { startRecord: () => started.promise });
    await h.key("Pressed");
    await h.key("Released");
    expect(h.log).not.toContain("stop_record");
    started.resolve();
    await flush();
    expect(h.log).toEqual(["stop_record"]);
  });

  it("toggle: a held key does not stop what it started, the next press after a release stops, repeated presses are harmless", async () => {
    const h = harness();
    await h.c.configure({ enabled: true, shortcut: "Ctrl+Space", activationMode: "toggle", capturing: false });
    h.log.length = 0;
    await h.key("Pressed");
    await h.key("Pressed");
    await h.key("Pressed");
    expect(h.log).toEqual(["start_record alsa:default"]);
    await h.key("Released");
    expect(h.log).not.toContain("stop_record");
    await h.key("Pressed");
    await h.key("Pressed");
    expect(h.log.filter((l) => l === "stop_record")).toHaveLength(1);
    await h.key("Released");
    await h.key("Pressed");
    // Still stopping: nothing new starts and no second stop goes out.
    expect(h.log).toEqual(["start_record alsa:default", "stop_record"]);
  });

  it("one dictation at a time: presses while it starts, records or transcribes start nothing", async () => {
    const devices = deferred<AudioDevice[]>();
    const h = harness({}, { listDevices: () => devices.promise });
    void h.c.start();
    void h.c.start();
    devices.resolve([MIC]);
    await flush();
    await h.c.start();
    expect(h.log).toEqual(["start_record alsa:default"]);
    expect(h.c.sessionId).toBe(1);
  });

  it("without an input device nothing shows; a refused start clears the marks and hides its indicator", async () => {
    const none = harness({ "recording.inputDeviceId": "" });
    await none.key("Pressed");
    expect(none.log).toEqual(["info No input device found"]);
    expect(none.shown).toEqual([]);
    expect(none.flags).toEqual([]);

    const refused = harness({}, { startRecord: async () => Promise.reject(new Error("device busy")) });
    await refused.key("Pressed");
    expect(refused.errors.map(([m]) => m)).toEqual(["Hotkey start_record error:"]);
    expect(refused.flags).toEqual([true, false]);
    expect(refused.hidden).toEqual([1]);
    expect(refused.c.isRecording).toBe(false);
    await refused.key("Released");
    await refused.key("Pressed");
    expect(refused.c.sessionId).toBe(2);
  });

  it("a recording's end that is not a dictation's is left alone", async () => {
    const h = harness();
    await h.c.onRecordFinish({ path: "/tmp/other.wav" });
    h.c.onRecordError("broken");
    expect(h.log).toEqual([]);
    expect(h.shown).toEqual([]);
  });
});

describe("the indicator", () => {
  it("an error stays 3.5 s; a new dictation cancels the older hide, and each hide names its own session", async () => {
    vi.useFakeTimers();
    const h = harness({}, { loadModel: async () => Promise.reject(new Error("bad model")) });
    await h.dictate();
    expect(h.statuses()).toEqual(["1:recording", "1:transcribing", "1:error/bad model"]);
    vi.advanceTimersByTime(ERROR_HIDE_MS - 1);
    expect(h.hidden).toEqual([]);
    await h.key("Pressed");
    vi.advanceTimersByTime(ERROR_HIDE_MS);
    expect(h.hidden).toEqual([]);
    expect(h.statuses().at(-1)).toBe("2:recording");
    h.s.loadModel = async () => undefined;
    await h.key("Released");
    await h.c.onRecordFinish({ path: "/tmp/b.wav" });
    await flush();
    vi.advanceTimersByTime(COMPLETED_HIDE_MS);
    expect(h.hidden).toEqual([2]);
  });

  it("a pending hide goes away with the provider; indicator failures are logged, not thrown", async () => {
    vi.useFakeTimers();
    const h = harness({}, { showIndicator: async () => Promise.reject(new Error("no window")) });
    await h.dictate();
    expect(h.errors.map(([m]) => m)).toContain("Could not show dictation indicator:");
    await h.c.dispose();
    vi.advanceTimersByTime(ERROR_HIDE_MS);
    expect(h.hidden).toEqual([]);
  });
});

describe("the text steps", () => {
  it.each([
    ["speaker prefixes, normalized into one line", true, [seg(" Hi there. ", 0), seg("Yes.", 1)], "[Speaker 1] Hi there. [Speaker 2] Yes."],
    ["two lines around an empty one, normalized", true, [seg("first line\n\nsecond   line")], "first line second line"],
    ["not normalized: only the outer white space goes", false, [seg("  first\n\nsecond  "), seg("third")], "first\n\nsecond\nthird"],
    ["a segment without a speaker has no prefix", true, [seg("plain"), seg("said", 2)], "plain [Speaker 3] said"],
  ] as const)("%s", async (_, normalize, segments, out) => {
    const h = harness({ "dictation.normalizeOutput": normalize });
    h.setReply({ processing_time_sec: 1, segments: [...segments] });
    await h.dictate();
    expect(h.log.at(-1)).toBe(`clipboard ${JSON.stringify(out)}`);
  });

  const aiOn = { ai: { tasks: { dictation: { enabled: true, prompt: "Fix: {text}" } } } };
  it.each([
    ["an answer replaces the text", aiOn, async (): Promise<string> => "Cleaned  text.", "Cleaned text."],
    ["a blank answer keeps the text", aiOn, async (): Promise<string> => "  \n ", "hello world"],
    ["a failure keeps the text", aiOn, (): Promise<string> => Promise.reject(new Error("connection refused")), "hello world"],
    ["with the task off nothing is asked", { ai: { tasks: { dictation: { enabled: false } } } }, async (): Promise<string> => "never", "hello world"],
  ] as const)("clean-up: %s", async (_, settings, cleanUp, out) => {
    const asked: string[] = [];
    const h = harness(settings, { cleanUp: (t) => (asked.push(t), cleanUp()) });
    await h.dictate();
    expect(h.log.at(-1)).toBe(`clipboard ${JSON.stringify(out)}`);
    expect(asked).toEqual(settings === aiOn ? ["hello  world\n"] : []);
  });

  it("a clean-up that never answers lets the raw text out after the limit", async () => {
    vi.useFakeTimers();
    const h = harness({ ...aiOn, "dictation.outputMode": "type" }, { cleanUp: () => new Promise<string>(() => {}) });
    await h.key("Pressed");
    await h.key("Released");
    const done = h.c.onRecordFinish({ path: "/tmp/rec.wav" });
    await flush();
    vi.advanceTimersByTime(CLEAN_UP_LIMIT_MS - 1);
    await flush();
    expect(h.log.filter((l) => l.startsWith("type"))).toEqual([]);
    vi.advanceTimersByTime(1);
    await done;
    expect(h.log.at(-1)).toBe(`type "hello world"`);
    expect(h.statuses().at(-1)).toBe("1:completed/type");
    expect(h.errors.map(([m]) => m)).toEqual(["dictation clean-up failed, using the raw text:"]);
  });

  it("blank text is not sent to the clean-up; a model that needs voice activity gets the detector's file", async () => {
    const asked: string[] = [];
    const h = harness(
      { ai: { tasks: { dictation: { enabled: true } } }, "transcription.modelOptions": { lang: "de", init_prompt: "x", translate: true } },
      {
        cleanUp: async (t) => (asked.push(t), t),
        modelMetadata: async () => ({ format: "bin", capabilities: { engine: "w", requires_vad: true, languages: ["de"], language_detection: false, streaming: false, translation: false, timestamps: true, text_prompts: false } }),
      },
    );
    h.setReply({ processing_time_sec: 1, segments: [seg("   ")] });
    await h.dictate();
    expect(asked).toEqual([]);
    const call = h.log.find((l) => l.startsWith("daverizezi "))!;
    const options = JSON.parse(call.slice(call.indexOf("{"))) as Record<string, unknown>;
    expect(options).toMatchObject({ path: "/tmp/rec.wav", lang: "de", vad_model: "/models/ggml-silero-v6.2.0.bin" });
    expect(options).not.toHaveProperty("init_prompt");
    expect(options).not.toHaveProperty("translate");
  });
});

describe("failures", () => {
  const failed = (h: ReturnType<typeof harness>) => h.tracked.filter(([n]) => n === "daverizezi_failed").map(([, p]) => p);

  it.each([
    ["no model", { "model.path": null }, {}, "No model selected", "unknown", "internal"],
    ["a refused recording", {}, { daverizezi: async () => Promise.reject(Object.assign(new Error("not audio"), { code: "invalid_audio" })) }, "not audio", "invalid_audio", "user"],
    ["a model that does not load", {}, { loadModel: async () => Promise.reject({ code: "internal_error", message: "load failed" }) }, "load failed", "internal_error", "internal"],
  ] as const)("before the transcription succeeded (%s): reported as a failed transcription, shown and notified", async (_, settings, over, message, code, kind) => {
    const h = harness(settings, over);
    await h.dictate("/tmp/rec.wav");
    expect(failed(h)).toEqual([{ source: "hotkey", error_code: code, error_message: message, file_ext: "wav", error_kind: kind }]);
    expect(h.statuses().at(-1)).toBe(`1:error/${message}`);
    expect(h.notes).toEqual([["Nembrosa Daverizezi", message]]);
    expect(h.errors.map(([m]) => m)).toContain("Hotkey transcription error:");
    expect(h.flags).toEqual([true, false]);
  });

  it.each([
    ["typing refused", { "dictation.outputMode": "type" }, { typeText: async () => Promise.reject(new Error("Could not type 3 characters")) }, "Could not type 3 characters"],
    ["the clipboard refused", {}, { writeClipboard: async () => Promise.reject("no clipboard owner") }, "no clipboard owner"],
  ] as const)("after the transcription succeeded (%s): shown and notified, not reported as failed", async (_, settings, over, message) => {
    const h = harness(settings, over);
    await h.dictate();
    expect(failed(h)).toEqual([]);
    expect(h.tracked.map(([n]) => n)).toContain("daverizezi_succeeded");
    expect(h.statuses().at(-1)).toBe(`1:error/${message}`);
    expect(h.notes).toEqual([["Nembrosa Daverizezi", message]]);
    expect(h.c.isRecording).toBe(false);
  });

  it.each([
    ["a text", "mic unplugged", "mic unplugged"],
    ["a message", { message: "stream died" }, "stream died"],
    ["an error field", { error: "overrun" }, "overrun"],
    ["nothing usable", { code: 3 }, "Error"],
  ])("a recording error with %s is shown and notified; the marks clear after the other listeners", async (_, payload, message) => {
    vi.useFakeTimers();
    const h = harness();
    await h.key("Pressed");
    h.c.onRecordError(payload);
    expect(h.statuses().at(-1)).toBe(`1:error/${message}`);
    expect(h.notes).toEqual([["Nembrosa Daverizezi", message]]);
    expect(h.flags).toEqual([true]);
    vi.advanceTimersByTime(0);
    expect(h.flags).toEqual([true, false]);
    vi.advanceTimersByTime(ERROR_HIDE_MS);
    expect(h.hidden).toEqual([1]);
  });
});

describe("the registration chain", () => {
  const on = { enabled: true, shortcut: "Ctrl+Space", activationMode: "push-to-talk", capturing: false } as const;

  it("an unregister never overtakes its register; disabling unregisters", async () => {
    const reg = deferred();
    const h = harness();
    const register = h.s.shortcut.register;
    h.s.shortcut.register = async (sc, fn) => {
      await reg.promise;
      await register(sc, fn);
    };
    void h.c.configure(on);
    const off = h.c.configure({ ...on, enabled: false });
    await flush();
    expect(h.log).toEqual([]);
    reg.resolve();
    await off;
    // The superseded register is taken back at once; nothing stays registered.
    expect(h.log).toEqual(["register Ctrl+Space", "unregister Ctrl+Space"]);
    expect(h.handlers.size).toBe(0);
    expect(h.c.registration).toBeNull();

    await h.c.configure(on);
    expect(h.c.registration).toEqual({ shortcut: "Ctrl+Space", error: null });
    await h.c.configure({ ...on, enabled: false });
    expect(h.log.slice(2)).toEqual(["register Ctrl+Space", "unregister Ctrl+Space"]);
    expect(h.c.registration).toBeNull();
  });

  it("a new shortcut replaces the old one; capture releases it and logs a failed release as such", async () => {
    const h = harness();
    await h.c.configure(on);
    await h.c.configure({ ...on, shortcut: "Alt+D" });
    expect(h.log).toEqual(["register Ctrl+Space", "unregister Ctrl+Space", "register Alt+D"]);
    h.s.shortcut.unregister = async () => Promise.reject(new Error("X refused"));
    await h.c.configure({ ...on, shortcut: "Alt+D", capturing: true });
    expect(h.errors.map(([m]) => m)).toEqual(["Failed to release shortcut for capture:"]);
    expect(h.c.registration).toBeNull();
  });

  it("a refused register is recorded with its message, and the handler takes the activation mode it was registered with", async () => {
    const h = harness({}, {});
    h.s.shortcut.register = async () => Promise.reject(new Error("Ctrl+Space is held by another client"));
    await h.c.configure(on);
    expect(h.c.registration).toEqual({ shortcut: "Ctrl+Space", error: "Ctrl+Space is held by another client" });
    expect(h.errors.map(([m]) => m)).toEqual(["Failed to register shortcut:"]);

    const t = harness();
    await t.c.configure({ ...on, activationMode: "toggle" });
    const handler = t.handlers.get("Ctrl+Space")!;
    handler({ shortcut: "Ctrl+Space", state: "Pressed" });
    await flush();
    handler({ shortcut: "Ctrl+Space", state: "Pressed" });
    await flush();
    expect(t.log.filter((l) => l.startsWith("start_record") || l === "stop_record")).toEqual(["start_record alsa:default"]);
  });

  it("the provider going away unregisters the shortcut and registers nothing later", async () => {
    const h = harness();
    await h.c.configure(on);
    await h.c.dispose();
    await h.c.configure(on);
    expect(h.log).toEqual(["register Ctrl+Space", "unregister Ctrl+Space"]);
  });
});
