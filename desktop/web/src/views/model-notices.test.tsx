import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SettingsProvider } from "../settings/provider";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { CLOSED_DOWNLOAD_NOTICE, downloadNoticeReducer, downloadPercent, ModelNotices } from "./model-notices";
import { NoticeStack } from "./notices";
import { resetToastsForTests } from "./toast";

afterEach(() => {
  cleanup();
  resetToastsForTests();
});

describe("the download notice's states", () => {
  it("starts at 0, keeps a known total over a progress without one, and closes", () => {
    let s = downloadNoticeReducer(CLOSED_DOWNLOAD_NOTICE, { type: "started", payload: { filename: "ggml-large-v3-turbo.bin", total: 0 } });
    expect(s).toEqual({ open: true, filename: "ggml-large-v3-turbo.bin", downloaded: 0, total: 0 });
    expect(downloadPercent(s)).toBeNull();
    s = downloadNoticeReducer(s, { type: "progress", payload: [25, 200] });
    s = downloadNoticeReducer(s, { type: "progress", payload: [50, 0] });
    expect(s).toEqual({ open: true, filename: "ggml-large-v3-turbo.bin", downloaded: 50, total: 200 });
    expect(downloadPercent(s)).toBe(25);
    expect(downloadPercent({ ...s, downloaded: 999 })).toBe(100);
    expect(downloadNoticeReducer(s, { type: "finished" })).toEqual(CLOSED_DOWNLOAD_NOTICE);
  });
});

async function showNotices(store: Record<string, unknown>, download: (args: Record<string, unknown>) => unknown) {
  const page = freshPage({ stores: { "app_config.json": store } });
  const b = page.backend;
  b.handle("get_models_folder", () => "/m");
  b.handle("check_model_files", (a) => (a.paths as string[]).map((path) => ({ path, valid: false, size: 0, reason: "missing" })));
  b.handle("plugin:fs|exists", () => false);
  b.handle("get_model_metadata", () => ({ format: "ggml", capabilities: { requires_vad: false } }));
  b.handle("download_model", download);
  const bridge = bridgeFor(page.api);
  await bridge.open();
  await act(async () => {
    render(
      <SettingsProvider bridge={bridge}>
        <ModelNotices />
        <NoticeStack />
      </SettingsProvider>,
    );
    await settle();
  });
  return { backend: b, bridge };
}

describe("the no-model and download notices", () => {
  it("downloads the default model, shows its progress and makes it the model", async () => {
    let finish!: () => void;
    const { backend, bridge } = await showNotices({}, (a) => new Promise((r) => (finish = () => r({ status: "completed", path: a.path }))));
    expect(screen.getByText("No models installed")).toBeTruthy();
    expect(screen.getByText("Download the default model to start transcribing.")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Download model" }));
      await settle();
    });
    expect(screen.queryByText("No models installed")).toBeNull();
    await act(async () => {
      backend.emit("download_started", { filename: "whisper-large-v3-turbo.bin", total: 0 });
      await settle();
    });
    expect(screen.getByText("Downloading Model...")).toBeTruthy();
    expect(screen.getByText("Whisper Large V3 Turbo")).toBeTruthy();
    expect(screen.getByText("Downloading…")).toBeTruthy();
    await act(async () => {
      backend.emit("download_progress", [40, 160]);
      await settle();
    });
    expect(screen.getByText("Downloading... 25%")).toBeTruthy();
    await act(async () => {
      backend.emit("download_finished", { filename: "whisper-large-v3-turbo.bin", outcome: "completed" });
      finish();
      await settle();
    });
    expect(screen.queryByText("Downloading Model...")).toBeNull();
    expect(bridge.get("model.path", null)).toBe("/m/ggml-large-v3-turbo.bin");
    expect(screen.queryByText("No models installed")).toBeNull();
  });

  it("shows the backend's text when every source failed, and the offer again", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await showNotices({}, () => {
      throw "Corrupt download: expected sha256 1fc7, got 0000";
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Download model" }));
      await settle();
    });
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("The model could not be downloaded");
    expect(alert.textContent).toContain("Corrupt download: expected sha256 1fc7, got 0000");
    expect(screen.getByText("No models installed")).toBeTruthy();
  });

  it("cancels: the notice closes at once and abort_download goes to the backend", async () => {
    const { backend } = await showNotices({ "model.path": "/m/a.bin" }, () => new Promise(() => {}));
    expect(screen.queryByText("No models installed")).toBeNull();
    await act(async () => {
      backend.emit("download_started", { filename: "a.bin", total: 10 });
      await settle();
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
      await settle();
    });
    expect(screen.queryByText("Downloading Model...")).toBeNull();
    expect(backend.emitted.map((e) => e.event)).toEqual(["abort_download"]);
  });

  it("names yt-dlp's install as such, and its cancel goes the same way", async () => {
    const { backend } = await showNotices({ "model.path": "/m/a.bin" }, () => new Promise(() => {}));
    await act(async () => {
      backend.emit("download_started", { filename: "yt-dlp_linux", total: 0 });
      backend.emit("download_progress", [5, 20]);
      await settle();
    });
    const notice = screen.getByText("Downloading yt-dlp").closest("[data-notice]")!;
    expect(notice.textContent).toContain("yt-dlp_linux");
    expect(notice.textContent).toContain("Downloading... 25%");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
      await settle();
    });
    expect(screen.queryByText("Downloading yt-dlp")).toBeNull();
    expect(backend.emitted.map((e) => e.event)).toEqual(["abort_download"]);
  });
});
