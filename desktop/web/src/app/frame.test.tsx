import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { RecordingShortcutProvider } from "../recording/shortcut";
import { DictationProvider } from "../dictation/provider";
import type { ComponentType } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MAIN_ROUTES } from "../pages/routes";
import type { MockBackend, MockUpdate } from "../shell/mock";
import { resetToastsForTests } from "../views/toast";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { closeGuard, FRAME_PROVIDERS } from "./main-app";
import { Root } from "./root";
import { startInterface } from "./start";
import { ErrorModalProvider } from "../views/error-modal";
import { ProgressNoticeProvider } from "../views/notices";
import { UpdaterProvider } from "./updater";

afterEach(() => {
  cleanup();
  resetToastsForTests();
  closeGuard.workWouldBeLost = () => false;
  document.documentElement.className = "";
  document.documentElement.removeAttribute("dir");
});

async function mainWindow(store: Record<string, unknown> = {}, script?: (b: MockBackend) => void) {
  const page = freshPage({ stores: { "app_config.json": store } });
  page.backend.handle("stop_api_server", () => true);
  script?.(page.backend);
  const bridge = bridgeFor(page.api);
  await startInterface(bridge);
  await act(async () => {
    render(<Root view="main" bridge={bridge} />);
    await settle();
  });
  return page;
}

const trayCalls = (b: MockBackend) => b.callsOf("set_tray").map((c) => c.args);
const EN = { show: "Open Nembrosa Daverizezi", hide: "Hide Nembrosa Daverizezi", quit: "Quit Nembrosa Daverizezi" };

describe("the frame", () => {
  it("nests the error modal state outside the updater outside the progress notice outside dictation and the recording shortcut", () => {
    expect(FRAME_PROVIDERS).toEqual([ErrorModalProvider, UpdaterProvider, ProgressNoticeProvider, DictationProvider, RecordingShortcutProvider]);
  });

  it("brings the tray in line at start, on the setting and on a language switch", async () => {
    const { backend } = await mainWindow();
    expect(trayCalls(backend)).toEqual([{ enabled: false, labels: EN }]);
    await act(async () => {
      backend.editFileOutside({ "general.closeToTray": true });
      await settle();
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Language" }));
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Español" }));
      await settle();
    });
    expect(trayCalls(backend).slice(1)).toEqual([
      { enabled: true, labels: EN },
      { enabled: true, labels: { show: "Abrir Nembrosa Daverizezi", hide: "Ocultar Nembrosa Daverizezi", quit: "Salir de Nembrosa Daverizezi" } },
    ]);
  });

  it("logs a tray failure and goes on", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await mainWindow({}, (b) =>
      b.handle("set_tray", () => {
        throw "no tray host";
      }),
    );
    expect(error).toHaveBeenCalledWith("failed to update the tray:", expect.objectContaining({ message: "no tray host" }));
    expect(screen.getByRole("navigation", { name: "Toolbar" })).toBeTruthy();
  });

  it.each([
    ["close-to-tray on: hidden, still running", { "general.closeToTray": true }, false, [], 1],
    ["close-to-tray off: exits 0", {}, false, [0], 0],
    ["work would be lost and the answer is no: stays", {}, true, [], 0],
  ])("on a close request, %s", async (_what, store, workAtRisk, exits, hides) => {
    const { backend } = await mainWindow(store);
    closeGuard.workWouldBeLost = () => workAtRisk;
    await act(async () => {
      await backend.requestClose("main");
      await settle();
    });
    expect(backend.processEvents).toEqual(exits);
    expect(backend.callsOf("plugin:window|hide")).toHaveLength(hides);
    // The page keeps the window: it hides it or ends the program itself.
    expect(backend.windows.get("main")?.destroyed ?? false).toBe(false);
    expect(backend.questions.map((q) => q.message)).toEqual(workAtRisk ? ["Do you want to exit? Unsaved changes will be lost."] : []);
  });
});

const UPDATE: MockUpdate = { version: "1.3.0", date: "2026-12-01", body: "Faster", contentLength: 400, chunks: [100, 100, 200] };

async function withUpdate(update: MockUpdate, answers: boolean[] = []) {
  return mainWindow({}, (b) => {
    b.update = update;
    b.dialogAnswers.push(...answers);
  });
}

async function press(name: string) {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
    await settle();
  });
}

describe("updates", () => {
  it("show nothing when the check finds no newer version", async () => {
    const { backend } = await mainWindow();
    expect(backend.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(screen.queryByRole("button", { name: /update/i })).toBeNull();
  });

  it("with the package downloaded: one question, then install and restart", async () => {
    const { backend } = await withUpdate(UPDATE, [false, true]);
    expect(backend.callsOf("plugin:updater|download")).toHaveLength(1);
    await press("Restart to update");
    expect(backend.questions[0]).toEqual({
      message: "Nembrosa Daverizezi 1.3.0 is ready to install",
      title: "Restart to update",
      kind: "info",
      okLabel: "Restart to update",
      cancelLabel: "Later",
    });
    expect(backend.installed).toEqual([]);
    await press("Restart to update");
    expect(backend.questions).toHaveLength(2);
    expect(backend.callsOf("stop_api_server")).toHaveLength(1);
    expect(backend.installed).toEqual(["1.3.0"]);
    expect(backend.processEvents).toEqual(["restart"]);
  });

  it("without it: asks, shows the progress, installs, and Later on the relaunch keeps running", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const { backend } = await withUpdate({ ...UPDATE, downloadError: "offline" }, [true, false]);
    expect(warn).toHaveBeenCalledWith("[updater] background download failed, will download on request:", expect.anything());
    let finishInstall: () => void = () => {};
    backend.handle("plugin:updater|install", () => new Promise<null>((r) => (finishInstall = () => r(null))));
    backend.update = { ...UPDATE };
    await press("Update Nembrosa Daverizezi");
    expect(backend.questions[0]).toMatchObject({
      message: "Do you want to update Nembrosa Daverizezi into version 1.3.0?",
      title: "Confirm update",
      okLabel: "Update Now",
      cancelLabel: "Later",
    });
    expect(info).toHaveBeenCalledWith("Installing update 1.3.0, 2026-12-01, Faster");
    // Installing: the dialog shows the download's share and nothing closes it.
    const dialog = screen.getByRole("dialog", { name: "Updating..." });
    expect(dialog.textContent).toContain("Updating Nembrosa Daverizezi to version 1.3.0");
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("100");
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.mouseDown(document.querySelector("[data-dialog-backdrop]")!);
    expect(screen.getByRole("dialog", { name: "Updating..." })).toBeTruthy();
    await act(async () => {
      finishInstall();
      await settle();
    });
    expect(screen.queryByRole("dialog", { name: "Updating..." })).toBeNull();
    expect(backend.questions[1]).toMatchObject({ message: "Do you want to relaunch now?", title: "Update Finished", okLabel: "Relaunch Now", cancelLabel: "Later" });
    expect(backend.processEvents).toEqual([]);
    expect(screen.queryByRole("button", { name: "Update Nembrosa Daverizezi" })).toBeNull();
  });

  it("Later on the first question changes nothing", async () => {
    const { backend } = await withUpdate({ ...UPDATE, downloadError: "offline" }, [false]);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await press("Update Nembrosa Daverizezi");
    expect(backend.callsOf("plugin:updater|download")).toHaveLength(1);
    expect(backend.callsOf("stop_api_server")).toEqual([]);
    expect(screen.getByRole("button", { name: "Update Nembrosa Daverizezi" })).toBeTruthy();
  });

  it("a failed install opens the error modal with its text and keeps the button", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    await withUpdate({ ...UPDATE, downloadError: "offline" }, [true]);
    await press("Update Nembrosa Daverizezi");
    expect(screen.getByRole("dialog", { name: "Error" })).toBeTruthy();
    expect(screen.getByTestId("error-log").textContent).toBe("offline");
    expect(screen.queryByRole("dialog", { name: "Updating..." })).toBeNull();
    expect(screen.getByRole("button", { name: "Update Nembrosa Daverizezi" })).toBeTruthy();
  });
});

describe("the error modal", () => {
  it("copies the log, reports on the press, keeps the log when dismissed and clears it on Close", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { backend } = await withUpdate({ ...UPDATE, downloadError: "the signature does not verify" }, [true, true, true]);
    await press("Update Nembrosa Daverizezi");
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await act(settle);
    expect(backend.clipboardText).toBe("the signature does not verify");
    await act(async () => {
      fireEvent.mouseDown(screen.getByRole("button", { name: "Report Issue" }));
      await settle();
    });
    expect(backend.opened).toHaveLength(1);
    expect(new URL(backend.opened[0]!).searchParams.get("subject")).toBe("Bug report: the signature does not verify");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Error" })).toBeNull();
    // Dismissed, not closed: the next failure opens it again; its footer's Close empties it.
    await press("Update Nembrosa Daverizezi");
    expect(screen.getByTestId("error-log").textContent).toBe("the signature does not verify");
    // The footer's Close, not the header's close button.
    const [headerClose, footerClose] = screen.getAllByRole("button", { name: "Close" });
    expect(headerClose?.textContent).toBe("");
    await act(async () => {
      fireEvent.click(footerClose!);
      await settle();
    });
    expect(screen.queryByRole("dialog", { name: "Error" })).toBeNull();
    await act(async () => {
      backend.update = { ...UPDATE, downloadError: "second failure" };
      fireEvent.click(screen.getByRole("button", { name: "Update Nembrosa Daverizezi" }));
      await settle();
    });
    expect(screen.getByTestId("error-log").textContent).toBe("second failure");
  });
});

describe("a render error", () => {
  it("replaces the tree with the error modal, shows the window and keeps the modal open", async () => {
    const route = MAIN_ROUTES[0] as { View: ComponentType };
    const home = route.View;
    route.View = () => {
      throw new Error("the view broke");
    };
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      const { backend } = await mainWindow();
      expect(screen.queryByRole("navigation")).toBeNull();
      expect(screen.getByRole("dialog", { name: "Error" })).toBeTruthy();
      expect(screen.getByTestId("error-log").textContent).toBe("Boundary error:\nthe view broke");
      expect(error).toHaveBeenCalledWith("Boundary error:\nthe view broke");
      expect(backend.calls.filter((c) => c.cmd === "plugin:window|show" || c.cmd === "plugin:window|set_focus").map((c) => c.cmd)).toEqual([
        "plugin:window|show",
        "plugin:window|set_focus",
      ]);
      expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
      fireEvent.keyDown(document.body, { key: "Escape" });
      expect(screen.getByRole("dialog", { name: "Error" })).toBeTruthy();
      expect(screen.getByRole("button", { name: "Report Issue" })).toBeTruthy();
    } finally {
      route.View = home;
    }
  });
});
