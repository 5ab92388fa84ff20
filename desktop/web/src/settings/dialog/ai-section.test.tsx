import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startFakeAi, type FakeAi } from "../../../../backend/tests/e2e/fake_ai.mjs";
import { presetPrompt } from "../../ai/presets";
import { Root } from "../../app/root";
import { startInterface } from "../../app/start";
import type { MockBackend } from "../../shell/mock";
import { MemoryFileSystem } from "../../shell/memory-fs";
import { loopbackFetch } from "../../test/loopback-fetch";
import { bridgeFor, freshPage, settle } from "../../test/mock-window";
import { openSettings } from "../../views/frame-actions";
import { resetToastsForTests, toast } from "../../views/toast";
import { insertAt } from "./sections/ai-prompt";

let ai: FakeAi;
beforeAll(async () => {
  ai = await startFakeAi();
});
afterAll(() => ai.close());
afterEach(() => {
  cleanup();
  resetToastsForTests();
  ai.reset();
});

async function mainWindow(store: Record<string, unknown> = {}, script?: (b: MockBackend) => void, legacyEntry?: unknown) {
  const page = freshPage({ stores: { "app_config.json": store } });
  if (legacyEntry !== undefined) localStorage.setItem("prefs_llm_config", JSON.stringify(legacyEntry));
  page.backend.serveFiles(new MemoryFileSystem());
  page.backend.handle("get_default_projects_path", () => "/home/user/Documents/Nembrosa Daverizezi");
  page.backend.handle("get_api_base_url", () => null);
  page.backend.handle("get_gpu_devices", () => []);
  page.backend.handle("get_screen_recording_permission_status", () => "not_applicable");
  page.backend.httpHandler = (url, init) => loopbackFetch(url, init);
  script?.(page.backend);
  const bridge = bridgeFor(page.api);
  await startInterface(bridge);
  await act(async () => {
    render(<Root view="main" bridge={bridge} />);
    await settle();
  });
  return { ...page, bridge, file: () => page.backend.storeContents() as Record<string, unknown> & { ai?: { connection: Record<string, unknown>; tasks: Record<string, Record<string, unknown>> } } };
}

async function open(id: string) {
  await act(async () => {
    openSettings(id);
    await settle();
  });
  return screen.getByRole("dialog", { name: "Settings" });
}

const aiWith = (connection: Record<string, unknown>, tasks: Record<string, unknown> = {}) => ({ ai: { connection, tasks } });
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });

describe("the AI Assistant section", () => {
  it.each([
    { platform: "claude", shown: ["Claude API key", "Model"], absent: ["Ollama URL", "Base URL", "API Key"], billing: true },
    { platform: "ollama", shown: ["Ollama URL", "Model"], absent: ["Claude API key", "Base URL", "API Key"], billing: false },
    { platform: "openai", shown: ["Base URL", "API Key", "Model"], absent: ["Claude API key", "Ollama URL"], billing: false },
  ])("shows the fields of $platform", async ({ platform, shown, absent, billing }) => {
    await mainWindow(aiWith({ platform }));
    const d = await open("ai");
    for (const label of [...shown, "Platform"]) expect(within(d).getByLabelText(label)).toBeTruthy();
    for (const label of absent) expect(within(d).queryByLabelText(label)).toBeNull();
    expect((within(d).getByLabelText("Context size") as HTMLInputElement).value).toBe("65536");
    expect(within(d).queryByRole("region", { name: "Usage and billing" }) !== null).toBe(billing);
    expect(within(d).getByText("One short request, so a bad key shows up here first.")).toBeTruthy();
  });

  it("lists the platforms in order and takes the new platform's default model over a typed one", async () => {
    const w = await mainWindow(aiWith({ platform: "claude", model: "my-model" }));
    const d = await open("ai");
    const select = within(d).getByLabelText("Platform") as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(["Claude", "Ollama", "OpenAI compatible"]);
    act(() => void type(select, "ollama"));
    await act(settle);
    expect(w.file().ai?.connection).toMatchObject({ platform: "ollama", model: "gemma4:e2b" });
    expect((within(d).getByLabelText("Model") as HTMLInputElement).value).toBe("gemma4:e2b");
  });

  it("describes each task by its preset and shows the automatic switch only while summaries are on", async () => {
    const w = await mainWindow(aiWith({}, { summary: { enabled: false, preset: "tldr", prompt: presetPrompt("tldr") }, dictation: { enabled: false, preset: "custom", prompt: "x {text}" } }));
    const d = await open("ai");
    expect(within(d).getByText("TL;DR")).toBeTruthy();
    expect(within(d).getByText("Custom prompt")).toBeTruthy();
    expect(within(d).queryByLabelText(/Summarize new transcripts automatically/)).toBeNull();
    act(() => void fireEvent.click(within(d).getByRole("switch", { name: /Summaries/ })));
    const auto = within(d).getByRole("switch", { name: /Summarize new transcripts automatically/ });
    act(() => void fireEvent.click(auto));
    await act(settle);
    expect(w.file().ai?.tasks.summary).toMatchObject({ enabled: true, autoOnFinish: true });
    fireEvent.click(within(d).getAllByRole("button", { name: "Edit prompt…" })[1]!);
    expect(d.querySelector("[data-settings-page]")?.getAttribute("data-settings-page")).toBe("ai-dictation");
  });

  it("opens the vendor's pages for keys, models and billing", async () => {
    const w = await mainWindow(aiWith({ platform: "claude" }));
    const d = await open("ai");
    fireEvent.click(within(d).getAllByRole("button", { name: "Find Here" })[0]!);
    fireEvent.click(within(d).getAllByRole("button", { name: "Find Here" })[1]!);
    fireEvent.click(within(d).getByRole("button", { name: "Set monthly spend limit" }));
    fireEvent.click(within(d).getByRole("button", { name: "Usage costs" }));
    await act(settle);
    expect(w.backend.opened.map((u) => new URL(u).pathname)).toEqual(["/settings/keys", "/en/docs/about-claude/models", "/settings/limits", "/settings/cost"]);
  });
});

describe("the API keys", () => {
  it("shows the stored key and writes a typed one to the credential store only", async () => {
    const w = await mainWindow(aiWith({ platform: "claude" }), (b) => b.secrets.set("ai.claudeApiKey", "sk-stored"));
    const d = await open("ai");
    const field = within(d).getByLabelText("Claude API key") as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe("sk-stored"));
    expect(field.type).toBe("password");
    // Read once when the field appears, not again on every redraw of the section.
    act(() => void type(within(d).getByLabelText("Model"), "claude-x"));
    await act(settle);
    expect(w.backend.calls.filter((c) => c.cmd === "plugin:credentials|get")).toHaveLength(1);
    act(() => void type(field, "sk-typed-1"));
    act(() => void type(field, "sk-typed-2"));
    await waitFor(() => expect(w.backend.secrets.get("ai.claudeApiKey")).toBe("sk-typed-2"));
    await act(settle);
    expect(JSON.stringify(w.file())).not.toMatch(/sk-(stored|typed)/);
    act(() => void type(field, ""));
    await waitFor(() => expect(w.backend.secrets.has("ai.claudeApiKey")).toBe(false));
  });

  it("shows the store's error and keeps the key nowhere when the keyring is locked", async () => {
    const w = await mainWindow(aiWith({ platform: "openai" }), (b) => (b.secretsError = "the system keyring is locked; unlock it and try again"));
    const d = await open("ai");
    await waitFor(() => expect(within(d).getByRole("alert").textContent).toContain("Could not read the API key"));
    act(() => void type(within(d).getByLabelText("API Key"), "sk-nowhere"));
    await waitFor(() => expect(within(d).getByRole("alert").textContent).toBe("Could not keep the API key in the system keyring: the system keyring is locked; unlock it and try again"));
    await act(settle);
    expect(JSON.stringify(w.file())).not.toContain("sk-nowhere");
    expect(JSON.stringify(localStorage)).not.toContain("sk-nowhere");
  });

  it("moves keys found in the file and the legacy entry into the store at start and blanks them", async () => {
    const w = await mainWindow(
      { ...aiWith({ platform: "claude", claudeApiKey: "sk-in-ai" }), "summarize.llm": { platform: "openai", openaiApiKey: "sk-in-llm" } },
      undefined,
      { platform: "openai", openaiApiKey: "sk-in-llm", claudeApiKey: "sk-older" },
    );
    await waitFor(() => expect(w.backend.secrets.get("ai.openaiApiKey")).toBe("sk-in-llm"));
    expect(w.backend.secrets.get("ai.claudeApiKey")).toBe("sk-in-ai");
    await act(settle);
    expect(JSON.stringify(w.file())).not.toMatch(/sk-in|sk-older/);
    expect(localStorage.getItem("prefs_llm_config")).not.toMatch(/sk-/);
    expect(toast.list()).toEqual([]);
  });

  it("keeps the keys where they are and says so when the store refuses them", async () => {
    const w = await mainWindow(aiWith({ platform: "claude", claudeApiKey: "sk-stays" }), (b) => (b.secretsError = "no system keyring (Secret Service) runs on the session bus"), { openaiApiKey: "sk-entry" });
    await waitFor(() => expect(toast.list().length).toBe(2));
    expect(toast.list()[0]!.title).toBe("An API key could not be moved into the system keyring and stays in the settings file for now: no system keyring (Secret Service) runs on the session bus");
    expect(JSON.stringify(w.file())).toContain("sk-stays");
    expect(localStorage.getItem("prefs_llm_config")).toContain("sk-entry");
    // The settings still change without losing the key that waits in the file.
    const d = await open("ai");
    act(() => void type(within(d).getByLabelText("Model"), "other"));
    await act(settle);
    expect(w.file().ai?.connection).toMatchObject({ model: "other", claudeApiKey: "sk-stays" });
  });
});

describe("Test connection", () => {
  it("reports the time of a working check, the error of a failed one with a copy button, and clears on a change", async () => {
    const w = await mainWindow(aiWith({ platform: "openai", openaiBaseUrl: `${ai.url}/v1`, model: "m" }), (b) => b.secrets.set("ai.openaiApiKey", "sk-local"));
    const d = await open("ai");
    fireEvent.click(within(d).getByRole("button", { name: "Run check" }));
    await waitFor(() => expect(within(d).getByText(/^Works · \d+ ms$/)).toBeTruthy());
    expect(ai.requests[0]!.headers.authorization).toBe("Bearer sk-local");

    ai.script({ status: 401, message: "invalid key" });
    fireEvent.click(within(d).getByRole("button", { name: "Run check" }));
    await waitFor(() => expect(within(d).getByText("Check failed")).toBeTruthy());
    const panel = within(d).getByRole("alert");
    expect(panel.textContent).toContain("invalid key");
    await act(async () => {
      fireEvent.click(within(panel).getByRole("button", { name: "Copy" }));
      await settle();
    });
    expect(w.backend.clipboardText).toContain("invalid key");
    expect(within(panel).getByRole("button", { name: "Copied" })).toBeTruthy();

    act(() => void type(within(d).getByLabelText("Model"), "m2"));
    expect(within(d).queryByText("Check failed")).toBeNull();
    expect(within(d).queryByRole("alert")).toBeNull();
    expect(within(d).getByText("One short request, so a bad key shows up here first.")).toBeTruthy();
  });
});

describe("the prompt pages", () => {
  it("inserts a placeholder in place of the selection, or at the end without a caret", () => {
    expect(insertAt("abcdef", "{text}", { start: 2, end: 4 })).toEqual({ text: "ab{text}ef", caret: 8 });
    expect(insertAt("abc", "{x}", null)).toEqual({ text: "abc{x}", caret: 6 });
    expect(insertAt("abc", "{x}", { start: 9, end: 12 })).toEqual({ text: "abc{x}", caret: 6 });
  });

  it("chooses a preset, turns custom on editing, checks the prompt and inserts placeholders at the caret", async () => {
    const w = await mainWindow();
    const d = await open("ai-summary");
    expect(within(d).getByText("Turn a finished transcript into a summary, notes, or a translation.")).toBeTruthy();
    const presets = within(d).getByLabelText("Start from") as HTMLSelectElement;
    expect(Array.from(presets.options).map((o) => o.textContent)).toEqual(["Summary", "Meeting notes", "TL;DR", "Translate", "Rewrite as article"]);
    act(() => void type(presets, "meeting-notes"));
    await act(settle);
    expect(w.file().ai?.tasks.summary).toMatchObject({ preset: "meeting-notes", prompt: presetPrompt("meeting-notes") });

    const editor = within(d).getByLabelText("Prompt") as HTMLTextAreaElement;
    act(() => void type(editor, "Say it short"));
    expect(within(d).getByRole("alert").textContent).toBe("The prompt needs {transcript} somewhere, or the model never sees the text.");
    const custom = Array.from(presets.options).find((o) => o.textContent === "Custom prompt")!;
    expect(custom.disabled).toBe(true);
    expect(presets.value).toBe("custom");

    editor.focus();
    editor.setSelectionRange(4, 6);
    fireEvent.select(editor);
    act(() => void fireEvent.click(within(d).getByRole("button", { name: /\{transcript\}/ })));
    expect(editor.value).toBe("Say {transcript} short");
    expect([editor.selectionStart, editor.selectionEnd]).toEqual([16, 16]);
    expect(document.activeElement).toBe(editor);
    expect(within(d).queryByRole("alert")).toBeNull();
    act(() => void fireEvent.click(within(d).getByRole("button", { name: /\{speakers\}/ })));
    expect(editor.value).toBe("Say {transcript}{speakers} short");
    await act(settle);
    expect(w.file().ai?.tasks.summary).toMatchObject({ preset: "custom", prompt: "Say {transcript}{speakers} short" });
    expect(within(d).getAllByRole("button", { name: /\{/ }).map((b) => b.textContent)).toEqual(["{transcript}the whole transcript", "{language}the app language", "{speakers}the speaker names"]);
  });

  it("puts an insertion at the end when the editor never had a caret", async () => {
    await mainWindow(aiWith({}, { dictation: { enabled: true, preset: "custom", prompt: "Fix:" } }));
    const d = await open("ai-dictation");
    act(() => void fireEvent.click(within(d).getByRole("button", { name: /\{text\}/ })));
    expect((within(d).getByLabelText("Prompt") as HTMLTextAreaElement).value).toBe("Fix:{text}");
  });

  it("tries the dictation prompt on the sample through the chosen service", async () => {
    await mainWindow(aiWith({ platform: "ollama", ollamaBaseUrl: ai.url, model: "g" }, { dictation: { enabled: true, preset: "custom", prompt: "Clean in {language}: {text} / %s" } }));
    const d = await open("ai-dictation");
    const sample = within(d).getByRole("textbox", { name: "Try it" }) as HTMLTextAreaElement;
    expect(sample.value).toBe("so um i think we should uh move the meeting to thursday, does that work for everyone");
    ai.script({ text: "  So, I think we should move the meeting to Thursday.  " });
    fireEvent.click(within(d).getByRole("button", { name: "Try it" }));
    await waitFor(() => expect(within(d).getByTestId("ai-try-answer").textContent).toBe("So, I think we should move the meeting to Thursday."));
    expect(ai.requests[0]!.body).toMatchObject({ prompt: `Clean in English: ${sample.value} / ${sample.value}` });

    ai.script({ text: "   " });
    fireEvent.click(within(d).getByRole("button", { name: "Try it" }));
    await waitFor(() => expect(within(d).getByText("The model answered nothing.")).toBeTruthy());

    ai.script({ status: 500, body: "model not found" });
    fireEvent.click(within(d).getByRole("button", { name: "Try it" }));
    await waitFor(() => expect(within(d).getByRole("alert").textContent).toContain("model not found"));

    act(() => void type(sample, "  "));
    expect((within(d).getByRole("button", { name: "Try it" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => void type(sample, "hello"));
    act(() => void type(within(d).getByLabelText("Prompt"), "no placeholder"));
    expect((within(d).getByRole("button", { name: "Try it" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
