// The provider and the Dictation section in the main window, over the mock backend.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Root } from "../app/root";
import { startInterface } from "../app/start";
import { MemoryFileSystem } from "../shell/memory-fs";
import type { MockBackend } from "../shell/mock";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { openSettings } from "../views/frame-actions";
import { resetToastsForTests } from "../views/toast";

afterEach(() => {
  cleanup();
  resetToastsForTests();
});

const MIC = { isDefault: true, isInput: true, id: "alsa:default", name: "Default microphone" };

async function mainWindow(store: Record<string, unknown> = {}, script?: (b: MockBackend) => void) {
  const page = freshPage({ stores: { "app_config.json": { "model.path": "/models/tiny.bin", ...store } } });
  const b = page.backend;
  b.serveFiles(new MemoryFileSystem());
  b.handle("plugin:app|version", () => "1.2.1");
  b.handle("get_default_projects_path", () => "/home/user/Documents/Nembrosa Daverizezi");
  b.handle("get_api_base_url", () => null);
  b.handle("get_gpu_devices", () => []);
  b.handle("plugin:autostart|is_enabled", () => false);
  b.handle("get_dictation_indicator_enabled", () => true);
  b.handle("set_dictation_indicator_enabled", () => null);
  b.handle("show_dictation_indicator", () => null);
  b.handle("hide_dictation_indicator", () => null);
  b.handle("get_audio_devices", () => [MIC]);
  b.handle("start_record", () => ({ deviceFallbacks: [] }));
  b.handle("load_model", () => "loaded");
  b.handle("get_model_metadata", () => {
    throw "not a model file";
  });
  b.handle("daverizezi", () => ({ processing_time_sec: 0.2, segments: [{ start: 0, stop: 1, text: " Hello from the mic. " }] }));
  b.handle("type_text", () => null);
  script?.(b);
  const bridge = bridgeFor(page.api);
  await startInterface(bridge);
  await act(async () => {
    render(<Root view="main" bridge={bridge} />);
    await settle();
  });
  const run = (fn: () => unknown) =>
    act(async () => {
      await fn();
      await settle();
    });
  const section = async () => {
    await run(() => openSettings("dictation"));
    return screen.getByRole("dialog", { name: "Settings" });
  };
  const indicator = () => b.callsOf("show_dictation_indicator").map((c) => c.args.state as { sessionId: number; status: string; output: string | null; message: string | null });
  return { ...page, bridge, run, section, indicator };
}

describe("the Dictation section", () => {
  it("shows only its switch while off; on, the shortcut registers and says so, off again unregisters it", async () => {
    const w = await mainWindow();
    const d = await w.section();
    expect(within(d).queryByText("Activation mode")).toBeNull();
    expect(within(d).queryByText("Text output")).toBeNull();
    await w.run(() => fireEvent.click(within(d).getByRole("switch", { name: "Enable global hotkey" })));
    expect(w.backend.shortcuts.has("Ctrl+Space")).toBe(true);
    expect(within(d).getByRole("status").textContent).toBe("Shortcut registered.");
    expect(within(d).getByText("Hold the shortcut to record, then release it to transcribe.")).toBeTruthy();
    await w.run(() => fireEvent.click(within(d).getByRole("radio", { name: "Press to toggle" })));
    expect(w.bridge.get("dictation.activationMode", "")).toBe("toggle");
    expect(within(d).getByText("Press once to start recording, then press again to stop and transcribe.")).toBeTruthy();
    await w.run(() => fireEvent.click(within(d).getByRole("radio", { name: "Type at cursor" })));
    expect(w.bridge.get("dictation.outputMode", "")).toBe("type");
    await w.run(() => fireEvent.click(within(d).getByRole("switch", { name: "Enable global hotkey" })));
    expect(w.backend.shortcuts.has("Ctrl+Space")).toBe(false);
    expect(within(d).queryByRole("status")).toBeNull();
  });

  it("a shortcut another client holds shows its error, and the shortcut stays unregistered", async () => {
    const w = await mainWindow({ "dictation.enabled": true }, (b) => b.heldElsewhere.add("Ctrl+Space"));
    const d = await w.section();
    expect(within(d).getByRole("alert").textContent).toBe("Could not register shortcut: Ctrl+Space is already grabbed by another client");
    expect(within(d).queryByText("Shortcut registered.")).toBeNull();
    expect(w.backend.shortcuts.size).toBe(0);
  });

  it("the indicator switch shows the backend's answer and is put back when the backend refuses", async () => {
    let refuse = false;
    const w = await mainWindow({ "dictation.enabled": true }, (b) => {
      b.handle("get_dictation_indicator_enabled", () => false);
      b.handle("set_dictation_indicator_enabled", () => {
        if (refuse) throw "settings are read-only";
        return null;
      });
    });
    const d = await w.section();
    const sw = within(d).getByRole("switch", { name: /Show status indicator/ }) as HTMLInputElement;
    expect(sw.checked).toBe(false);
    await w.run(() => fireEvent.click(sw));
    expect(sw.checked).toBe(true);
    expect(w.backend.callsOf("set_dictation_indicator_enabled").map((c) => c.args.enabled)).toEqual([true]);
    refuse = true;
    await w.run(() => fireEvent.click(sw));
    expect(sw.checked).toBe(true);
  });

  it("the clean-up row reads the AI task's state and opens the AI dictation page", async () => {
    const w = await mainWindow({ "dictation.enabled": true, ai: { tasks: { dictation: { enabled: true, prompt: "{text}" } } } });
    const d = await w.section();
    const row = within(d).getByRole("button", { name: /Clean up dictation/ });
    expect(within(row).getByText("On")).toBeTruthy();
    await w.run(() => fireEvent.mouseDown(row, { button: 0 }));
    expect(d.querySelector("[data-settings-section]")!.getAttribute("data-settings-page")).toBe("ai-dictation");
  });
});

describe("a dictation in the main window", () => {
  it("the shortcut records, the recording's end is the dictation's alone, and the text goes to the clipboard with a notification", async () => {
    const w = await mainWindow({ "dictation.enabled": true });
    const b = w.backend;
    await w.run(() => b.shortcutKey("Ctrl+Space", "Pressed"));
    expect(b.callsOf("start_record").map((c) => c.args)).toEqual([{ devices: [MIC], recordingName: null }]);
    // The recording shortcut stands aside and the home's recording end does not fire.
    await w.run(() => b.shortcutKey("Ctrl+Space", "Released"));
    expect(b.emitted.filter((e) => e.event === "stop_record")).toHaveLength(1);
    await w.run(() => b.emit("record_finish", { path: "/tmp/dictation.wav", name: null, warning: "recovered" }));
    expect(b.clipboardText).toBe("Hello from the mic.");
    expect(b.notifications).toEqual([{ title: "Nembrosa Daverizezi", body: "Transcription copied to clipboard" }]);
    expect(w.indicator().map((s) => [s.sessionId, s.status, s.output])).toEqual([
      [1, "recording", null],
      [1, "transcribing", null],
      [1, "completed", "clipboard"],
    ]);
    const id = b.callsOf("daverizezi")[0]!.args.transcriptionId as string;
    expect(id).toMatch(/^hotkey-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    // No project, no queue entry, no keep-awake for a dictation.
    expect(b.callsOf("plugin:fs|write_text_file")).toEqual([]);
    expect(b.callsOf("keepawake_start")).toEqual([]);
  });

  it("in type mode a refusal of the backend shows in the indicator and the notification", async () => {
    const w = await mainWindow({ "dictation.enabled": true, "dictation.outputMode": "type" }, (b) =>
      b.handle("type_text", () => {
        throw "Could not type 2 characters: no keysym";
      }),
    );
    const b = w.backend;
    await w.run(() => b.shortcutKey("Ctrl+Space", "Pressed"));
    await w.run(() => b.shortcutKey("Ctrl+Space", "Released"));
    await w.run(() => b.emit("record_finish", { path: "/tmp/dictation.wav", name: null, warning: null }));
    expect(b.callsOf("type_text").map((c) => c.args.text)).toEqual(["Hello from the mic."]);
    expect(w.indicator().at(-1)).toEqual({ sessionId: 1, status: "error", output: null, message: "Could not type 2 characters: no keysym" });
    expect(b.notifications).toEqual([{ title: "Nembrosa Daverizezi", body: "Could not type 2 characters: no keysym" }]);
    expect(b.clipboardText).toBeNull();
  });
});
