import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Root } from "../../app/root";
import { startInterface } from "../../app/start";
import type { ModelCatalog } from "../../models/catalog";
import { catalogInstallState } from "../../models/downloads";
import { MemoryFileSystem } from "../../shell/memory-fs";
import type { MockBackend } from "../../shell/mock";
import { bridgeFor, freshPage, settle } from "../../test/mock-window";
import { openSettings } from "../../views/frame-actions";
import { resetToastsForTests, toast } from "../../views/toast";

// The page's catalog: the built-in one is this small table, and the remote
// catalog arrives when a test resolves it.
const remote = vi.hoisted(() => ({ resolve: null as ((c: ModelCatalog | undefined) => void) | null }));
vi.mock("../../models/catalog", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../models/catalog")>();
  const entry = (id: string, languages: string[], extra: Record<string, unknown> = {}) => ({
    id,
    name: `Model ${id}`,
    languages,
    tags: [],
    publisher: { name: "Tests", url: "https://example.com/tests" },
    url: `https://example.com/${id}.bin`,
    size: 75_000_000,
    description: { "en-US": `About ${id}.` },
    ...extra,
  });
  const builtinCatalog = real.parseModelCatalog({
    models: [
      entry("de-small", ["de"], { tags: ["recommended"], license: "MIT" }),
      entry("fr-small", ["fr"]),
      entry("any", ["*"], { tags: ["recommended"] }),
      entry("any-gguf", ["*"], { url: "https://example.com/any-gguf.gguf" }),
    ],
    helperModels: [],
    defaults: { "*": "any" },
  })!;
  return {
    ...real,
    builtinCatalog,
    defaultModel: () => builtinCatalog.models.find((m) => m.id === "any"),
    fetchRemoteCatalog: () => new Promise<ModelCatalog | undefined>((r) => (remote.resolve = r)),
  };
});

afterEach(() => {
  cleanup();
  resetToastsForTests();
  catalogInstallState.update({ active: null, unverified: null });
  remote.resolve = null;
});

const FOLDER = "/data/models";

// A models folder the mock backend serves (file name -> valid), downloads
// answered by `download`, and the main window with the settings open on `start`.
async function models(
  files: Record<string, boolean>,
  store: Record<string, unknown> = {},
  script?: (b: MockBackend, folder: Map<string, boolean>) => void,
) {
  const page = freshPage({ stores: { "app_config.json": store } });
  const b = page.backend;
  b.serveFiles(new MemoryFileSystem());
  const folder = new Map(Object.entries(files));
  const inFolder = (p: string) => p.slice(FOLDER.length + 1);
  b.handle("plugin:app|version", () => "1.2.1");
  b.handle("get_default_projects_path", () => "/home/user/Documents");
  b.handle("get_api_base_url", () => null);
  b.handle("get_gpu_devices", () => []);
  b.handle("get_models_folder", () => FOLDER);
  b.handle("plugin:fs|read_dir", (a) => (a.path === FOLDER ? [...folder.keys()].map((name) => ({ name, isFile: true, isDirectory: false, isSymlink: false })) : []));
  b.handle("check_model_files", (a) => (a.paths as string[]).map((p) => ({ path: p, valid: folder.get(inFolder(p)) ?? false, size: 1, reason: folder.get(inFolder(p)) ? null : "too small" })));
  b.handle("get_model_metadata", () => ({ format: "ggml", capabilities: { engine: "whisper", requires_vad: false, languages: ["de", "en", "fr"], language_detection: true, streaming: false, translation: true, timestamps: true, text_prompts: true } }));
  b.handle("open_path", () => null);
  b.handle("is_online", () => true);
  b.handle("download_model", (a) => {
    folder.set(inFolder(String(a.path)), true);
    return { status: "completed", path: a.path };
  });
  script?.(b, folder);
  const bridge = bridgeFor(page.api);
  await startInterface(bridge);
  await act(async () => {
    render(<Root view="main" bridge={bridge} />);
    await settle();
  });
  return { backend: b, folder, bridge };
}

async function open(id: string) {
  await act(async () => {
    openSettings(id);
    await settle();
  });
  return screen.getByRole("dialog", { name: "Settings" });
}

const run = async (fn: () => void) =>
  act(async () => {
    fn();
    await settle();
  });
const select = (d: HTMLElement) => within(d).getByRole("combobox", { name: "Select Model" }) as HTMLSelectElement;
const options = (el: HTMLSelectElement) => Array.from(el.options).map((o) => o.textContent);
const notices = () => toast.list().map((n) => [n.type, n.title, n.body]);

describe("the models section", () => {
  it("labels the models, renames one with Save, and keeps the label for blanks and Escape", async () => {
    const { bridge } = await models({ "ggml-base.en.bin": true, "tiny.bin": true }, { "model.path": `${FOLDER}/tiny.bin`, "model.displayNames": { [`${FOLDER}/tiny.bin`]: "My tiny" } });
    const d = await open("models");
    expect(options(select(d))).toEqual(["Base.en", "My tiny"]);
    expect(select(d).value).toBe(`${FOLDER}/tiny.bin`);

    const rename = async (typed: string, finish: (field: HTMLElement) => void) => {
      await run(() => fireEvent.click(within(d).getByRole("button", { name: "Rename" })));
      const field = within(d).getByRole("textbox", { name: "Select Model" }) as HTMLInputElement;
      expect(document.activeElement).toBe(field);
      expect(field.value).toBe(bridge.get<Record<string, string>>("model.displayNames", {})[`${FOLDER}/tiny.bin`]);
      fireEvent.change(field, { target: { value: typed } });
      await run(() => finish(field));
    };
    await rename("  Quick one ", () => fireEvent.click(within(d).getByRole("button", { name: "Save" })));
    expect(bridge.get("model.displayNames", {})).toEqual({ [`${FOLDER}/tiny.bin`]: "Quick one" });
    await rename("   ", (f) => fireEvent.keyDown(f, { key: "Enter" }));
    await rename("Other", (f) => fireEvent.keyDown(f, { key: "Escape" }));
    await rename("Other", () => fireEvent.click(within(d).getByRole("button", { name: "Cancel" })));
    // The dialog stayed open through the Escape, and the label is the saved one.
    expect(screen.getByRole("dialog", { name: "Settings" })).toBe(d);
    expect(bridge.get("model.displayNames", {})).toEqual({ [`${FOLDER}/tiny.bin`]: "Quick one" });
    expect(options(select(d))).toEqual(["Base.en", "Quick one"]);
  });

  it("selects a model, shows its file, and disables both buttons without one", async () => {
    const { backend, bridge } = await models({ "a.bin": true, "b.bin": true }, { "model.path": `${FOLDER}/a.bin` });
    const d = await open("models");
    await run(() => fireEvent.change(select(d), { target: { value: `${FOLDER}/b.bin` } }));
    expect(bridge.get("model.path", null)).toBe(`${FOLDER}/b.bin`);
    await run(() => fireEvent.click(within(d).getByRole("button", { name: "Show in folder" })));
    expect(backend.callsOf("open_path").map((c) => c.args)).toEqual([{ path: `${FOLDER}/b.bin` }]);
    cleanup();
    await models({});
    const empty = await open("models");
    expect((within(empty).getByRole("button", { name: "Show in folder" }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(empty).getByRole("button", { name: "Rename" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("clears a deleted selected file on focus, and selects a new file on focus when none is chosen", async () => {
    const { backend, folder, bridge } = await models({ "a.bin": true }, { "model.path": `${FOLDER}/a.bin` });
    const d = await open("models");
    folder.delete("a.bin");
    await run(() => backend.emit("nembrosa://focus", null));
    expect(bridge.get("model.path", "unset")).toBeNull();
    expect(options(select(d))).toEqual(["Select Model"]);

    // Copied in while the program runs: the select's own focus finds it and picks it.
    folder.set("copied.bin", true);
    await run(() => fireEvent.focus(select(d)));
    expect(bridge.get("model.path", null)).toBe(`${FOLDER}/copied.bin`);
    expect(options(select(d))).toEqual(["Copied"]);
    folder.set("later.bin", true);
    await run(() => backend.emit("nembrosa://focus", null));
    expect(options(select(d))).toEqual(["Copied", "Later"]);
    expect(bridge.get("model.path", null)).toBe(`${FOLDER}/copied.bin`);
  });

  it("types the GPU device without a device list: -1 stores none as Auto, 17 clamps to 16", async () => {
    const { bridge } = await models({}, { "model.gpuDevice": 3 });
    const d = await open("models");
    const field = () => within(d).getByRole("textbox", { name: "GPU Device number" }) as HTMLInputElement;
    for (const [typed, stored, shown] of [
      ["-1", null, "Auto"],
      ["17", 16, "16"],
      ["-5", null, "Auto"],
      ["2", 2, "2"],
    ] as const) {
      await run(() => fireEvent.focus(field()));
      fireEvent.change(field(), { target: { value: typed } });
      await run(() => fireEvent.blur(field()));
      expect([typed, bridge.get("model.gpuDevice", "unset"), field().value]).toEqual([typed, stored, shown]);
    }
    // On the CPU there is no device to choose.
    await run(() => fireEvent.click(within(d).getByRole("switch", { name: /Daverizezi on the CPU/ })));
    expect(bridge.get("model.noGpu", false)).toBe(true);
    expect(within(d).queryByRole("textbox", { name: "GPU Device number" })).toBeNull();
  });

  it("offers the reported GPU devices by description, Auto storing none", async () => {
    const { bridge } = await models({}, { "model.gpuDevice": 1 }, (b) =>
      b.handle("get_gpu_devices", () => [
        { index: 0, name: "Vulkan0", description: "Integrated GPU", type: "igpu" },
        { index: 1, name: "Vulkan1", description: "Discrete GPU", type: "gpu" },
      ]),
    );
    const d = await open("models");
    const picker = within(d).getByRole("combobox", { name: "GPU Device number" }) as HTMLSelectElement;
    expect(options(picker)).toEqual(["Auto", "Integrated GPU", "Discrete GPU"]);
    expect(picker.value).toBe("1");
    await run(() => fireEvent.change(picker, { target: { value: "" } }));
    expect(bridge.get("model.gpuDevice", "unset")).toBeNull();
  });
});

describe("damaged files", () => {
  it("lists each failed file with Re-download, which replaces it and selects it", async () => {
    const { backend, bridge } = await models({ "ggml-broken.bin": false, "good.bin": true }, { "model.path": `${FOLDER}/good.bin` });
    const d = await open("models");
    const group = within(d).getByRole("region", { name: "This model file is incomplete or corrupt" });
    expect(group.textContent).toContain("Broken");
    expect(group.textContent).toContain("ggml-broken.bin failed its integrity check. Re-download to replace it.");
    await run(() => fireEvent.click(within(group).getByRole("button", { name: "Show in folder" })));
    expect(backend.callsOf("open_path").at(-1)?.args).toEqual({ path: `${FOLDER}/ggml-broken.bin` });
    await run(() => fireEvent.click(within(group).getByRole("button", { name: "Re-download" })));
    expect(backend.callsOf("download_model").map((c) => [c.args.url, c.args.path])).toEqual([["https://example.com/any.bin", `${FOLDER}/ggml-broken.bin`]]);
    expect(bridge.get("model.path", null)).toBe(`${FOLDER}/ggml-broken.bin`);
    expect(within(d).queryByRole("region", { name: "This model file is incomplete or corrupt" })).toBeNull();
    expect(options(select(d))).toEqual(["Broken", "Good"]);
  });
});

describe("the link field", () => {
  const LINK = "https://example.com/files/ggml-shared.bin";

  it("is disabled while empty; a completed download becomes the model", async () => {
    const { backend, bridge } = await models({});
    const d = await open("models");
    const field = within(d).getByPlaceholderText("Paste Model Link") as HTMLInputElement;
    const go = within(d).getByRole("button", { name: "Download model" }) as HTMLButtonElement;
    expect(go.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "   " } });
    expect(go.disabled).toBe(true);
    fireEvent.change(field, { target: { value: ` ${LINK} ` } });
    await run(() => fireEvent.keyDown(field, { key: "Enter" }));
    expect(backend.callsOf("download_model").map((c) => [c.args.url, c.args.path, c.args.integrity])).toEqual([[LINK, `${FOLDER}/ggml-shared.bin`, null]]);
    expect(bridge.get("model.path", null)).toBe(`${FOLDER}/ggml-shared.bin`);
    expect(options(select(d))).toEqual(["Shared"]);
    expect(field.value).toBe("");
  });

  it("says busy while a download runs, and shows the backend's text when it fails", async () => {
    let fail: (e: unknown) => void = () => {};
    const { bridge } = await models({}, {}, (b) => b.handle("download_model", () => new Promise((_, reject) => (fail = reject))));
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const d = await open("models");
    const field = within(d).getByPlaceholderText("Paste Model Link");
    fireEvent.change(field, { target: { value: LINK } });
    await run(() => fireEvent.click(within(d).getByRole("button", { name: "Download model" })));
    await run(() => fireEvent.click(within(d).getByRole("button", { name: "Download model" })));
    expect(notices()).toEqual([["info", "Downloading…", null]]);
    await run(() => fail("HTTP status 404 for url (https://example.com/files/ggml-shared.bin)"));
    expect(notices()).toEqual([
      ["info", "Downloading…", null],
      ["error", "The model could not be downloaded", "HTTP status 404 for url (https://example.com/files/ggml-shared.bin)"],
    ]);
    expect(bridge.get("model.path", null)).toBeNull();
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it("opens the models folder, and changes it through the folder dialog (a cancel changes nothing)", async () => {
    const { backend, bridge, folder } = await models({}, {}, (b) => b.handle("get_models_folder", () => (b.storeContents()["models_folder"] as string | undefined) ?? FOLDER));
    const d = await open("models");
    const press = (name: string) => run(() => fireEvent.mouseDown(within(d).getByRole("button", { name })));
    await press("Models Folder");
    expect(backend.callsOf("open_path").map((c) => c.args)).toEqual([{ path: FOLDER }]);

    backend.handle("plugin:dialog|open", () => null);
    await press("Change Models Folder");
    expect(backend.storeContents()["models_folder"]).toBeUndefined();

    // The other folder holds its own model, served under the same map for the new place.
    const OTHER = "/media/usb/models";
    backend.handle("plugin:dialog|open", (a) => (a.directory === true && a.defaultPath === FOLDER ? OTHER : "not a folder request in the current one"));
    backend.handle("plugin:fs|read_dir", (a) => (a.path === OTHER ? [{ name: "usb.bin", isFile: true, isDirectory: false, isSymlink: false }] : []));
    backend.handle("check_model_files", (a) => (a.paths as string[]).map((p) => ({ path: p, valid: true, size: 1, reason: null })));
    folder.clear();
    await press("Change Models Folder");
    expect(backend.storeContents()["models_folder"]).toBe(OTHER);
    expect(bridge.get("model.path", null)).toBe(`${OTHER}/usb.bin`);
    expect(options(select(d))).toEqual(["Usb"]);
    await press("Models Folder");
    expect(backend.callsOf("open_path").at(-1)?.args).toEqual({ path: OTHER });
  });
});

describe("the catalog page", () => {
  const rowOf = (d: HTMLElement, id: string) => d.querySelector<HTMLElement>(`[data-catalog-model="${id}"]`)!;
  const shownIds = (d: HTMLElement) => Array.from(d.querySelectorAll("[data-catalog-model]"), (e) => e.getAttribute("data-catalog-model"));
  const languageSelect = (d: HTMLElement) => within(d).getByRole("combobox", { name: "Language" }) as HTMLSelectElement;

  it("opens from the section, lists a language's models, then the multilingual ones; .gguf rows offer no Install", async () => {
    await models({}, { "transcription.modelOptions": { lang: "de" } });
    const d = await open("models");
    await run(() => fireEvent.click(within(d).getByRole("button", { name: /Get models/ })));
    expect(within(d).getAllByRole("heading", { level: 3 })[0]!.textContent).toBe("Get models");
    expect(options(languageSelect(d))).toEqual(["Any language", "French", "German"]);
    expect(languageSelect(d).value).toBe("de");
    expect(shownIds(d)).toEqual(["de-small", "any", "any-gguf"]);
    const de = rowOf(d, "de-small");
    expect(de.textContent).toContain("Recommended");
    expect(de.textContent).toContain("by Tests · MIT · 75 MB");
    expect(within(within(d).getByRole("region", { name: "Works in every language" })).getAllByRole("listitem")).toHaveLength(2);
    const gguf = rowOf(d, "any-gguf");
    expect(gguf.textContent).toContain("This .gguf model does not run in this build.");
    expect(within(gguf).queryByRole("button")).toBeNull();
    await run(() => fireEvent.change(languageSelect(d), { target: { value: "*" } }));
    expect(shownIds(d)).toEqual(["any", "any-gguf"]);
  });

  it.each([
    ["keeps the chosen language when the new catalog has it", ["fr", "de"], "fr", ["fr-new"]],
    ["falls back to the picked language when it does not", ["de"], "de", ["de-new"]],
  ])("%s", async (_, languages, shown, ids) => {
    await models({}, { "transcription.modelOptions": { lang: "de" } });
    const d = await open("model-catalog");
    await run(() => fireEvent.change(languageSelect(d), { target: { value: "fr" } }));
    // Without a recommended model of its own, the language's list starts with the multilingual one.
    expect(shownIds(d)).toEqual(["any", "fr-small", "any-gguf"]);
    const { parseModelCatalog } = await import("../../models/catalog");
    const next = parseModelCatalog({
      models: languages.map((l) => ({ id: `${l}-new`, name: `New ${l}`, languages: [l], publisher: { name: "Remote" }, url: `https://example.com/${l}-new.bin`, description: { "en-US": "New." } })),
    });
    await run(() => remote.resolve!(next));
    expect(languageSelect(d).value).toBe(shown);
    expect(shownIds(d)).toEqual(ids);
  });

  it("installs one model at a time with progress, then uses it; the section shows the running install", async () => {
    let finish: (v: unknown) => void = () => {};
    const { backend, bridge, folder } = await models({}, { "transcription.modelOptions": { lang: "de" } }, (b, f) =>
      b.handle("download_model", (a) => new Promise((r) => (finish = () => {
        f.set(String(a.path).slice(FOLDER.length + 1), true);
        r({ status: "completed", path: a.path });
      }))),
    );
    const d = await open("model-catalog");
    await run(() => fireEvent.click(within(rowOf(d, "de-small")).getByRole("button", { name: "Install" })));
    expect(backend.callsOf("download_model").map((c) => c.args.path)).toEqual([`${FOLDER}/de-small.bin`]);
    await run(() => backend.emit("download_progress", [30_000_000, 75_000_000]));
    const running = rowOf(d, "de-small");
    expect(within(running).getByRole("progressbar", { name: "Downloading Model..." }).getAttribute("aria-valuenow")).toBe("40");
    expect(within(running).getByRole("button", { name: "Cancel" })).toBeTruthy();
    expect((within(rowOf(d, "any")).getByRole("button", { name: "Install" }) as HTMLButtonElement).disabled).toBe(true);
    // Back in the section, the entry names the running install.
    await run(() => fireEvent.click(within(d).getByRole("button", { name: "Back" })));
    expect(within(d).getByRole("button", { name: /Get models/ }).textContent).toContain("Model de-small · 40%");
    await run(() => fireEvent.click(within(d).getByRole("button", { name: /Get models/ })));

    await run(() => finish(null));
    expect(folder.has("de-small.bin")).toBe(true);
    expect(bridge.get("model.path", null)).toBe(`${FOLDER}/de-small.bin`);
    expect(bridge.get("model.displayNames", {})).toEqual({ [`${FOLDER}/de-small.bin`]: "Model de-small" });
    expect(notices()).toEqual([["success", "Model de-small installed", null]]);
    expect(rowOf(d, "de-small").textContent).toContain("In use");
    expect((within(rowOf(d, "any")).getByRole("button", { name: "Install" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("turns a row installed elsewhere to Use, which selects it", async () => {
    const { bridge, folder } = await models({ "a.bin": true }, { "model.path": `${FOLDER}/a.bin`, "transcription.modelOptions": { lang: "de" } });
    const d = await open("model-catalog");
    folder.set("any.bin", true);
    await run(() => catalogInstallState.update({ completed: catalogInstallState.get().completed + 1 }));
    const row = rowOf(d, "any");
    expect(row.textContent).toContain("by Tests · Installed");
    await run(() => fireEvent.click(within(row).getByRole("button", { name: "Use" })));
    expect(bridge.get("model.path", null)).toBe(`${FOLDER}/any.bin`);
    expect(row.textContent).toContain("In use");
  });

  it.each([
    ["a checksum mismatch shows the verification text and Try Again", () => Promise.reject("Corrupt download: expected sha256 aa, got bb"), "Try Again", [] as unknown[]],
    ["offline says No Connection", null, "Install", [["error", "No Connection", null]]],
  ])("%s", async (_, download, label, shown) => {
    const errors = vi.spyOn(console, "warn").mockImplementation(() => {});
    await models({}, { "transcription.modelOptions": { lang: "de" } }, (b) => {
      if (download) b.handle("download_model", download);
      else b.handle("is_online", () => false);
    });
    const d = await open("model-catalog");
    await run(() => fireEvent.click(within(rowOf(d, "de-small")).getByRole("button", { name: "Install" })));
    const row = rowOf(d, "de-small");
    expect(within(row).getByRole("button", { name: label })).toBeTruthy();
    expect(row.textContent?.includes("The download did not match the published file, so it was deleted. Try again.")).toBe(label === "Try Again");
    expect(notices()).toEqual(shown);
    errors.mockRestore();
  });

  it("opens the error modal when an install fails otherwise", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await models({}, { "transcription.modelOptions": { lang: "de" } }, (b) => b.handle("download_model", () => Promise.reject("Disk full")));
    const d = await open("model-catalog");
    await run(() => fireEvent.click(within(rowOf(d, "de-small")).getByRole("button", { name: "Install" })));
    expect(screen.getByTestId("error-log").textContent).toBe("Disk full");
    expect(errors.mock.calls.some((c) => c[0] === "[models] install failed:")).toBe(true);
    errors.mockRestore();
  });

  it("Add a model… goes back to the section with the link field focused", async () => {
    await models({});
    const d = await open("model-catalog");
    await run(() => fireEvent.click(within(d).getByRole("button", { name: "Add a model…" })));
    expect(d.querySelector("[data-settings-section]")!.getAttribute("data-settings-page")).toBeNull();
    expect(document.activeElement).toBe(within(d).getByPlaceholderText("Paste Model Link"));
  });
});
