import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Root } from "../../app/root";
import { startInterface } from "../../app/start";
import { catalogueText, setCatalogueLocale } from "../../i18n/catalogue";
import { LOCALES, textDirection } from "../../i18n/locales";
import { MemoryFileSystem } from "../../shell/memory-fs";
import { DRAG_DROP, type MockBackend } from "../../shell/mock";
import { bridgeFor, freshPage, settle } from "../../test/mock-window";
import { openSettings } from "../../views/frame-actions";
import { resetToastsForTests, toast } from "../../views/toast";
import { addRecent, isCustomized, languageGroups, resetModelOptions, startPlace } from "./logic";

afterEach(() => {
  cleanup();
  resetToastsForTests();
  document.documentElement.removeAttribute("dir");
});

const PROJECTS = "/home/user/Documents/Nembrosa Daverizezi";
const record = (name: string) => JSON.stringify({ version: 1, name, sourcePath: "", createdAt: "2025-01-31T09:05:00.000Z", modelPath: null, segments: [] });

async function mainWindow(store: Record<string, unknown> = {}, script?: (b: MockBackend, fs: MemoryFileSystem) => void) {
  const page = freshPage({ stores: { "app_config.json": store } });
  const fs = new MemoryFileSystem();
  page.backend.serveFiles(fs);
  page.backend.handle("plugin:app|version", () => "1.2.1");
  page.backend.handle("get_default_projects_path", () => PROJECTS);
  page.backend.handle("get_api_base_url", () => null);
  page.backend.handle("get_gpu_devices", () => []);
  page.backend.handle("get_screen_recording_permission_status", () => "not_applicable");
  page.backend.handle("plugin:autostart|is_enabled", () => false);
  script?.(page.backend, fs);
  const bridge = bridgeFor(page.api);
  await startInterface(bridge);
  await act(async () => {
    render(<Root view="main" bridge={bridge} />);
    await settle();
  });
  return { ...page, fs };
}

async function open(id: string) {
  await act(async () => {
    openSettings(id);
    await settle();
  });
  return screen.getByRole("dialog", { name: "Settings" });
}

const where = (d: HTMLElement) => {
  const el = d.querySelector("[data-settings-section]")!;
  return [el.getAttribute("data-settings-section"), el.getAttribute("data-settings-page")];
};
const heading = (d: HTMLElement) => within(d).getAllByRole("heading", { level: 3 })[0]!.textContent;

describe("opening the settings dialog", () => {
  it.each([
    ["whisper-options", "tuning", "whisper-options"],
    ["ai-dictation", "ai", "ai-dictation"],
    ["auto-export", "transcription", "auto-export"],
    ["phone", "phone", null],
    ["", "general", null],
    ["nonsense", "general", null],
  ])("%j opens section %j on page %j", (id, section, page) => {
    expect(startPlace(id)).toEqual({ section, page });
  });

  it("opens a page by id, returns with Back, and ignores a second request while open", async () => {
    await mainWindow();
    const d = await open("auto-export");
    expect(where(d)).toEqual(["transcription", "auto-export"]);
    expect(heading(d)).toBe("Auto-export");
    const current = within(d).getByRole("button", { name: "Transcription" });
    expect(current.getAttribute("aria-current")).toBe("page");
    await open("advanced");
    expect(where(d)).toEqual(["transcription", "auto-export"]);
    fireEvent.click(within(d).getByRole("button", { name: "Back" }));
    expect(where(d)).toEqual(["transcription", null]);
    expect(heading(d)).toBe("Transcription");
    // The four groups, in order.
    const groups = Array.from(d.querySelectorAll("nav > div"))
      .map((g) => Array.from(g.querySelectorAll("[data-section]")).map((b) => b.getAttribute("data-section")))
      .filter((g) => g.length > 0);
    expect(groups).toEqual([["general", "privacy"], ["transcription", "models", "tuning"], ["recording", "dictation", "ai", "phone"], ["api", "advanced"]]);
    expect(within(d).getByRole("button", { name: "v1.2.1" })).toBeTruthy();
  });

  it("never shows the Permissions group or the Google Meet row on Linux", async () => {
    await mainWindow({ "recording.meetingDetectionEnabled": true });
    const d = await open("recording");
    expect(d.textContent).not.toContain("Google Meet detection");
    expect(d.textContent).not.toContain("Microphone");
    expect(within(d).getByRole("list", { name: "Supported meeting services" }).textContent).toBe("Google MeetZoomMicrosoft Teams");
  });
});

describe("the recording section's shortcut rows", () => {
  it("register the shortcut while switched on, stand aside while the recorder captures, and take a new one", async () => {
    const { backend } = await mainWindow();
    const d = await open("recording");
    expect(within(d).queryByRole("button", { name: "Change shortcut" })).toBeNull();
    await act(async () => {
      fireEvent.click(within(d).getByRole("switch", { name: /Global recording shortcut/ }));
      await settle();
    });
    expect([...backend.shortcuts.keys()]).toEqual(["CmdOrCtrl+Shift+R"]);
    expect(d.textContent).toContain("Press once to start recording and again to stop.");
    const recorder = within(d).getByRole("button", { name: "Change shortcut" });
    await act(async () => {
      fireEvent.click(recorder);
      await settle();
    });
    expect(backend.shortcuts.size).toBe(0);
    await act(async () => {
      fireEvent.keyDown(window, { key: "F9", code: "F9", altKey: true });
      await settle();
    });
    expect([...backend.shortcuts.keys()]).toEqual(["Alt+F9"]);
    expect(backend.storeContents()["recording.shortcut"]).toBe("Alt+F9");
    await act(async () => {
      fireEvent.click(within(d).getByRole("switch", { name: /Global recording shortcut/ }));
      await settle();
    });
    expect(backend.shortcuts.size).toBe(0);
    expect(within(d).queryByRole("button", { name: "Change shortcut" })).toBeNull();
  });
});

describe("the general section", () => {
  it("shows the notice and stays off when autostart cannot be enabled", async () => {
    const { backend } = await mainWindow({}, (b) => b.handle("plugin:autostart|enable", () => Promise.reject("no autostart folder")));
    const d = await open("general");
    const sw = within(d).getByRole("switch", { name: /Launch at startup/ }) as HTMLInputElement;
    await act(async () => {
      fireEvent.click(sw);
      await settle();
    });
    expect(sw.checked).toBe(false);
    expect(sw.disabled).toBe(false);
    expect(toast.list().map((n) => [n.type, n.title])).toEqual([["error", "Could not enable launch at startup: no autostart folder"]]);
    expect(backend.callsOf("plugin:autostart|is_enabled")).toHaveLength(2);
  });

  it("lists all six interface languages in the picker, finds them by search and switches direction", async () => {
    await mainWindow();
    const d = await open("general");
    const box = within(d).getByRole("combobox", { name: "Display language" });
    fireEvent.focus(box);
    const shown = () => within(within(d).getByRole("listbox")).getAllByRole("option").map((o) => o.textContent);
    expect(shown()).toEqual(["English", "Español", "Français", "Italiano", "Türkçe", "العربية"]);
    fireEvent.change(box, { target: { value: "tür" } });
    expect(shown()).toEqual(["Türkçe"]);
    fireEvent.change(box, { target: { value: "ar" } });
    await act(async () => {
      fireEvent.click(within(d).getByRole("option", { name: "العربية" }));
      await settle();
    });
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(LOCALES.map((l) => [l, textDirection(l)])).toEqual([
      ["ar-SA", "rtl"],
      ["en-US", "ltr"],
      ["es-ES", "ltr"],
      ["fr-FR", "ltr"],
      ["it-IT", "ltr"],
      ["tr-TR", "ltr"],
    ]);
  });
});

const NOW = Date.UTC(2026, 11, 19, 8, 0, 0);
const DAY = 24 * 60 * 60 * 1000;
const groupsOf = (over: Partial<Parameters<typeof languageGroups>[0]> = {}) =>
  languageGroups({
    codes: ["en", "fr", "de", "hi", "es", "tr", "ja"],
    detection: true,
    displayLanguage: "en-US",
    interfaceLanguage: "en",
    recent: [],
    now: NOW,
    query: "",
    autoLabel: "Auto Detect",
    groupLabels: { recent: "Recently Used", popular: "Popular", others: "Others" },
    ...over,
  }).map((g) => [g.label ?? null, g.items.map((i) => i.code)]);

describe("the transcription languages", () => {
  it("groups auto, recent (within seven days, stored order), popular and the rest", () => {
    expect(groupsOf({ recent: [{ code: "ja", ts: NOW - DAY }, { code: "de", ts: NOW - 8 * DAY }, { code: "en", ts: NOW - 2 * DAY }] })).toEqual([
      [null, ["auto"]],
      ["Recently Used", ["ja", "en"]],
      ["Popular", ["hi", "es"]],
      ["Others", ["fr", "de", "tr"]],
    ]);
    // With the interface in Turkish, Turkish is popular (sorted by the Turkish names).
    expect(groupsOf({ interfaceLanguage: "tr", displayLanguage: "tr-TR" })[2]).toEqual(["Popular", ["hi", "en", "es", "tr"]]);
    expect(groupsOf({ query: "GERM" })).toEqual([[null, ["de"]]]);
    expect(groupsOf({ query: "auto" })).toEqual([[null, ["auto"]]]);
    expect(groupsOf({ detection: false })[0]).toEqual(["Recently Used", []]);
  });

  it("keeps five recent languages, newest first, and never auto", () => {
    let list: unknown = [];
    for (let i = 0; i < 5; i++) list = addRecent(list, "fr", NOW + i);
    expect(list).toEqual([{ code: "fr", ts: NOW + 4 }]);
    for (const [i, code] of ["de", "es", "it", "auto", "ja", "ko", "pt"].entries()) list = addRecent(list, code, NOW + 10 + i);
    expect(list).toEqual([
      { code: "pt", ts: NOW + 16 },
      { code: "ko", ts: NOW + 15 },
      { code: "ja", ts: NOW + 14 },
      { code: "it", ts: NOW + 12 },
      { code: "es", ts: NOW + 11 },
    ]);
  });

  it("says to select a model when the model has no languages and no detection, and records a choice", async () => {
    await mainWindow({ "model.path": "/m/base.bin" }, (b) =>
      b.handle("get_model_metadata", () => ({ format: "ggml", capabilities: { engine: "whisper", requires_vad: false, languages: [], language_detection: false, streaming: false, translation: false, timestamps: true, text_prompts: true } })),
    );
    const d = await open("transcription");
    expect((within(d).getByRole("combobox", { name: "Language" }) as HTMLInputElement).value).toBe("Select a model in Settings to get started");
    cleanup();
    const second = await mainWindow({ "model.path": "/m/base.bin", "transcription.modelOptions": { lang: "en" } }, (b) =>
      b.handle("get_model_metadata", () => ({ format: "ggml", capabilities: { engine: "whisper", requires_vad: false, languages: ["en", "fr"], language_detection: true, streaming: false, translation: true, timestamps: true, text_prompts: true } })),
    );
    const d2 = await open("transcription");
    const box = within(d2).getByRole("combobox", { name: "Language" }) as HTMLInputElement;
    expect(box.value).toBe("English");
    fireEvent.focus(box);
    expect(within(within(d2).getByRole("listbox")).getAllByRole("option").map((o) => o.textContent)).toEqual(["Auto Detect", "English", "French"]);
    await act(async () => {
      fireEvent.click(within(d2).getByRole("option", { name: "French" }));
      await settle();
    });
    const saved = second.backend.storeContents();
    expect(saved["transcription.modelOptions"]).toMatchObject({ lang: "fr" });
    expect((saved["transcription.recentLanguages"] as { code: string }[]).map((r) => r.code)).toEqual(["fr"]);
  });
});

describe("the projects folder", () => {
  it("counts the projects, asks, deletes them all and reports what failed", async () => {
    const { fs } = await mainWindow({}, (b, f) => {
      f.seed({ [`${PROJECTS}/A-20250131-090500/transcript.json`]: record("A"), [`${PROJECTS}/B-20250201-080000/transcript.json`]: record("B"), [`${PROJECTS}/C-20240105-101500.transcript.json`]: record("C") });
      f.fail("remove", `${PROJECTS}/A-20250131-090500`, "Device or resource busy");
      b.handle("plugin:dialog|ask", () => true);
    });
    const d = await open("transcription");
    expect((within(d).getByRole("textbox", { name: "Projects folder" }) as HTMLInputElement).value).toBe(PROJECTS);
    const row = within(d).getByRole("button", { name: /Delete all projects/ });
    expect(row.textContent).toContain("Removes 3 saved project(s).");
    await act(async () => {
      fireEvent.click(row);
      await settle();
    });
    expect(toast.list().map((n) => [n.type, n.title])).toEqual([
      ["success", "Deleted 2 project(s)"],
      ["error", "1 project(s) could not be deleted"],
    ]);
    expect(row.textContent).toContain("Removes 1 saved project(s).");
    await expect(fs.exists(`${PROJECTS}/B-20250201-080000/transcript.json`)).resolves.toBe(false);
  });

  it("shows Nothing saved yet and disables the row when the folder is empty", async () => {
    await mainWindow();
    const d = await open("transcription");
    const row = within(d).getByRole("button", { name: /Delete all projects/ }) as HTMLButtonElement;
    expect(row.textContent).toContain("Nothing saved yet");
    expect(row.disabled).toBe(true);
  });
});

describe("the Whisper options", () => {
  it("are what the queue sends: the shown defaults with nothing stored, then what the page changed", async () => {
    const sent: Record<string, unknown>[] = [];
    const { backend } = await mainWindow({ "model.path": "/m/p.bin" }, (b) =>
      b
        .handle("get_model_metadata", () => ({ format: "ggml", capabilities: { engine: "whisper", requires_vad: false, languages: ["en", "fr"], language_detection: true, streaming: false, translation: true, timestamps: true, text_prompts: true } }))
        .handle("load_model", (a) => a.modelPath)
        .handle("daverizezi", (a) => {
          sent.push(a.options as Record<string, unknown>);
          return { processing_time_sec: 1, segments: [] };
        })
        .handle("keepawake_start", () => null)
        .handle("keepawake_stop", () => null)
        .handle("track_analytics_event", () => null),
    );
    expect(backend.storeContents()["transcription.modelOptions"]).toBeUndefined();
    const d = await open("whisper-options");
    const field = (name: string) => (within(d).getByRole("textbox", { name }) as HTMLInputElement).value;
    const sampling = () => (within(d).getByRole("combobox", { name: "Sampling strategy" }) as HTMLSelectElement).value;
    const shown = () => ({ beam_size: Number(field("Beam size")), n_threads: Number(field("Threads")), temperature: Number(field("Temperature")), sampling_strategy: sampling() });
    const transcribe = async (path: string) => {
      await act(async () => {
        backend.emit(DRAG_DROP, { paths: [path] }, "main");
        await settle();
      });
      await vi.waitFor(() => expect(sent.map((o) => o.path)).toContain(path), { timeout: 2000, interval: 5 });
      return sent.find((o) => o.path === path)!;
    };

    expect(shown()).toEqual({ beam_size: 5, n_threads: 4, temperature: 0, sampling_strategy: "beam search" });
    const first = await transcribe("/in/a.mp3");
    expect(first).toEqual({ path: "/in/a.mp3", init_prompt: "", verbose: false, lang: "en", n_threads: 4, temperature: 0, word_timestamps: false, sampling_strategy: "beam search", best_of: 5, beam_size: 5 });
    expect(first).toMatchObject(shown());

    const step = (name: string, button: "Increase" | "Decrease") => {
      const row = within(d).getByRole("textbox", { name }).parentElement!;
      const b = within(row).getByRole("button", { name: button });
      fireEvent.pointerDown(b, { button: 0 });
      fireEvent.pointerUp(b);
    };
    await act(async () => {
      step("Beam size", "Increase");
      step("Threads", "Decrease");
      await settle();
    });
    const second = await transcribe("/in/b.mp3");
    expect(shown()).toMatchObject({ beam_size: 6, n_threads: 3 });
    expect(second).toMatchObject({ ...shown(), best_of: 5, lang: "en" });
    await act(async () => {
      fireEvent.change(within(d).getByRole("combobox", { name: "Sampling strategy" }), { target: { value: "greedy" } });
      await settle();
    });
    expect(Number(field("Best of"))).toBe(5);
    expect(await transcribe("/in/c.mp3")).toMatchObject({ sampling_strategy: "greedy", best_of: 5, beam_size: 6, n_threads: 3 });
  });

  it("warns about word timestamps without a length and the length without word timestamps", async () => {
    await mainWindow();
    const d = await open("whisper-options");
    fireEvent.click(within(d).getByRole("switch", { name: /Timestamps per each word/ }));
    expect(within(d).getByRole("note").textContent).toBe(
      "Word timestamps also need a max sentence length — on its own this option changes nothing.Set it to 1 for a timestamp per word, or higher to group words into lines.",
    );
    fireEvent.click(within(d).getByRole("switch", { name: /Timestamps per each word/ }));
    fireEvent.pointerDown(within(d).getAllByRole("button", { name: "Increase" })[0]!, { button: 0 });
    fireEvent.pointerUp(within(d).getAllByRole("button", { name: "Increase" })[0]!);
    expect(within(d).getByRole("note").textContent).toBe("Please enable word timestamps to use this option!Also make sure to disable this option once you finished or reset the model options!");
  });

  it("counts the prompt down, notes a model without prompts, and resets keeping lang and verbose", async () => {
    const { backend } = await mainWindow({ "model.path": "/m/p.bin", "transcription.modelOptions": { lang: "de", verbose: true, n_threads: 2, temperature: 0.4 } }, (b) =>
      b.handle("get_model_metadata", () => ({ format: "onnx", capabilities: { engine: "parakeet", requires_vad: false, languages: ["en"], language_detection: false, streaming: false, translation: false, timestamps: true, text_prompts: false } })),
    );
    const d = await open("tuning");
    expect(within(d).getByRole("button", { name: /Whisper options/ }).textContent).toContain("Customized");
    fireEvent.click(within(d).getByRole("button", { name: /Whisper options/ }));
    const prompt = within(d).getByRole("textbox", { name: "Prompt" });
    await act(async () => {
      fireEvent.change(prompt, { target: { value: "Kubernetes, Nembrosa, Şule and two dozen more words" } });
      await settle();
    });
    expect(d.textContent).toContain("973 characters left");
    expect(d.textContent).toContain("The selected model does not use prompts.");
    await act(async () => {
      fireEvent.change(prompt, { target: { value: "x".repeat(1100) } });
      await settle();
    });
    expect((backend.storeContents()["transcription.modelOptions"] as { init_prompt: string }).init_prompt).toHaveLength(1024);
    await act(async () => {
      fireEvent.click(within(d).getByRole("button", { name: "Reset Whisper options" }));
      await settle();
    });
    expect(backend.storeContents()["transcription.modelOptions"]).toEqual({
      init_prompt: "",
      verbose: true,
      lang: "de",
      n_threads: 4,
      temperature: 0,
      word_timestamps: false,
      sampling_strategy: "beam search",
      best_of: 5,
      beam_size: 5,
      translate: false,
    });
    fireEvent.click(within(d).getByRole("button", { name: "Back" }));
    expect(within(d).getByRole("button", { name: /Whisper options/ }).textContent).not.toContain("Customized");
  });

  it.each([
    [{ lang: "fr", verbose: true }, false],
    [{ translate: true }, true],
    [{ translate: false, max_sentence_len: 0 }, false],
    [{ max_sentence_len: 1 }, true],
    [{ sampling_strategy: "greedy" }, true],
  ])("calls %j customized: %s", (options, expected) => {
    expect(isCustomized({ ...resetModelOptions({}), ...options } as never)).toBe(expected);
  });
});

describe("the audio processing page", () => {
  it("shows where the custom text goes and stores an empty field as null", async () => {
    const { backend } = await mainWindow({ "transcription.ffmpegOptions": { normalize_loudness: true, custom_command: "-af volume=2" } });
    const d = await open("audio-processing");
    expect(within(d).getByTestId("ffmpeg-help").textContent).toBe("ffmpeg -i {input} -ar 16000 -ac 1 -c:a pcm_s16le {custom_command} -hide_banner -y -loglevel error");
    const field = within(d).getByRole("textbox", { name: "Custom command" }) as HTMLInputElement;
    expect(field.placeholder).toBe("-af loudnorm=I=-16:TP=-1.5:LRA=11");
    await act(async () => {
      fireEvent.change(field, { target: { value: "" } });
      await settle();
    });
    expect(backend.storeContents()["transcription.ffmpegOptions"]).toEqual({ normalize_loudness: true, custom_command: null });
  });
});

describe("the catalogue", () => {
  it("has the section labels in Arabic", () => {
    setCatalogueLocale("ar-SA");
    expect(catalogueText("settingsApi")).toBe("الوكلاء");
  });
});

describe("the privacy and agents sections", () => {
  it("saves the analytics choice to the file at once and explains the switch while off", async () => {
    const { backend } = await mainWindow();
    const d = await open("privacy");
    const before = backend.callsOf("plugin:store|save").length;
    await act(async () => {
      fireEvent.click(within(d).getByRole("switch", { name: /Anonymous analytics/ }));
      await settle();
    });
    expect(backend.storeContents()["analytics_enabled"]).toBe(false);
    expect(backend.callsOf("plugin:store|save").length).toBe(before + 1);
    expect(d.textContent).toContain("Recommended — it helps us find and fix issues faster.");
  });

  it("starts the API server with the unload timeout and follows a stop made elsewhere on focus", async () => {
    let running: string | null = null;
    const { backend } = await mainWindow({ "model.unloadTimeoutMinutes": 15 }, (b) => {
      b.handle("get_api_base_url", () => running);
      b.handle("start_api_server", () => (running = "http://127.0.0.1:52300"));
    });
    const d = await open("api");
    const sw = within(d).getByRole("switch", { name: /API server is off/ });
    await act(async () => {
      fireEvent.click(sw);
      await settle();
    });
    expect(backend.callsOf("start_api_server").map((c) => c.args)).toEqual([{ unloadTimeoutMinutes: 15 }]);
    expect(within(d).getByRole("switch", { name: /API server is running/ }).closest("div")!.textContent).toContain("http://127.0.0.1:52300");
    await act(async () => {
      fireEvent.click(within(d).getByRole("button", { name: "Swagger docs" }));
      await settle();
    });
    expect(backend.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual(["http://127.0.0.1:52300/docs"]);
    running = null;
    await act(async () => {
      backend.emit("nembrosa://focus", null, "main");
      await settle();
    });
    expect((within(d).getByRole("switch", { name: /API server is off/ }) as HTMLInputElement).checked).toBe(false);
  });
});

describe("the advanced section", () => {
  it("copies the logs as a collapsible console block", async () => {
    const { backend } = await mainWindow({}, (b) => b.handle("get_logs", () => "INFO start\nWARN slow"));
    const d = await open("advanced");
    await act(async () => {
      fireEvent.mouseDown(within(d).getByRole("button", { name: "Copy Logs" }), { button: 0 });
      await settle();
    });
    expect(backend.clipboardText).toBe("<details>\n<summary>logs</summary>\n\n```console\nINFO start\nWARN slow\n```\n</details>");
  });
});
