import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Root } from "../../app/root";
import { startInterface } from "../../app/start";
import type { MockBackend } from "../../shell/mock";
import { MemoryFileSystem } from "../../shell/memory-fs";
import { bridgeFor, freshPage, settle } from "../../test/mock-window";
import { openSettings } from "../../views/frame-actions";
import { resetToastsForTests, toast } from "../../views/toast";
import { COPIED_MS } from "./sections/phone";

afterEach(() => {
  cleanup();
  resetToastsForTests();
  vi.useRealTimers();
});

interface Device {
  id: string;
  name: string;
  pairedAt: string;
}

// The handoff commands over a state of their own; every call is logged with
// how many were running when it began.
function handoff(backend: MockBackend, initial: { enabled?: boolean; devices?: Device[] } = {}) {
  const state = { enabled: initial.enabled ?? false, token: 1, devices: [...(initial.devices ?? [])] };
  const log: { cmd: string; overlapping: number }[] = [];
  let running = 0;
  const status = () => ({
    enabled: state.enabled,
    endpoint_id: state.enabled ? "ep" : null,
    pairing_url: state.enabled ? `nembrosa:pair?t=${state.token}` : null,
    pairing_id: state.enabled ? `p${state.token}` : null,
    devices: state.devices,
  });
  const slow = (cmd: string, work: () => unknown) =>
    backend.handle(cmd, async (args) => {
      log.push({ cmd, overlapping: running });
      running++;
      await new Promise((r) => setTimeout(r, 5));
      running--;
      void args;
      return work() ?? null;
    });
  slow("handoff_status", status);
  slow("handoff_start", () => ((state.enabled = true), status()));
  slow("handoff_stop", () => void (state.enabled = false));
  slow("handoff_regenerate_token", () => ((state.token += 1), status()));
  slow("handoff_revoke_all", () => ((state.devices = []), status()));
  backend.handle("handoff_revoke_device", (a) => {
    log.push({ cmd: "handoff_revoke_device", overlapping: running });
    state.devices = state.devices.filter((d) => d.id !== a.deviceId);
    return status();
  });
  return { state, log, pair: (d: Device) => state.devices.push(d) };
}

async function mainWindow(script?: (b: MockBackend) => void) {
  const page = freshPage({ stores: { "app_config.json": {} } });
  page.backend.serveFiles(new MemoryFileSystem());
  page.backend.handle("get_default_projects_path", () => "/home/user/Documents/Nembrosa Daverizezi");
  page.backend.handle("get_api_base_url", () => null);
  page.backend.handle("get_gpu_devices", () => []);
  page.backend.handle("get_screen_recording_permission_status", () => "not_applicable");
  script?.(page.backend);
  const bridge = bridgeFor(page.api);
  await startInterface(bridge);
  await act(async () => {
    render(<Root view="main" bridge={bridge} />);
    await settle();
  });
  await act(async () => {
    openSettings("phone");
    await settle();
  });
  return { ...page, dialog: screen.getByRole("dialog", { name: "Settings" }) };
}

const phoneView = (d: HTMLElement) => d.querySelector("[data-phone]")?.getAttribute("data-phone");
const pixel = { id: "d1", name: "Pixel 9", pairedAt: "2026-03-04T10:00:00Z" };
const fold = { id: "d2", name: "Fold", pairedAt: "2026-03-05T10:00:00Z" };

describe("the Phone section", () => {
  it("turning on opens the pairing view with the code; turning off stops, then asks the status; calls never overlap", async () => {
    let h!: ReturnType<typeof handoff>;
    const { dialog } = await mainWindow((b) => (h = handoff(b)));
    await waitFor(() => expect((within(dialog).getByRole("switch", { name: /Allow phone recordings/ }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(dialog).getByRole("switch", { name: /Allow phone recordings/ }));
    await waitFor(() => expect(phoneView(dialog)).toBe("pairing"));
    expect(within(dialog).getByRole("img", { name: "Pairing QR code" })).toBeTruthy();
    expect(within(dialog).getByText("Point your phone’s camera at this code, then keep the page it opens.")).toBeTruthy();

    // Regenerate and then, at once, back and off: the calls queue up behind each other.
    fireEvent.click(within(dialog).getByRole("button", { name: "Generate a new pairing code" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Back" }));
    await waitFor(() => expect(phoneView(dialog)).toBe("section"));
    await waitFor(() => expect((within(dialog).getByRole("switch", { name: /Allow phone recordings/ }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(dialog).getByRole("switch", { name: /Allow phone recordings/ }));
    await waitFor(() => expect((within(dialog).getByRole("switch", { name: /Allow phone recordings/ }) as HTMLInputElement).checked).toBe(false));
    await waitFor(() => expect(h.log.at(-1)?.cmd).toBe("handoff_status"));
    expect(h.log.map((c) => c.cmd)).toEqual(["handoff_status", "handoff_start", "handoff_regenerate_token", "handoff_stop", "handoff_status"]);
    expect(h.log.every((c) => c.overlapping === 0)).toBe(true);
    expect(within(dialog).queryByText("Recording activity")).toBeNull();
  });

  it("only the dispatcher's refusal hides the section; any other failure shows its message", async () => {
    const refused = await mainWindow((b) => b.handle("handoff_status", () => Promise.reject("Command handoff_status not found")));
    await waitFor(() => expect(phoneView(refused.dialog)).toBe("unavailable"));
    expect(within(refused.dialog).getByText("Phone handoff is not available in this build of Nembrosa Daverizezi.")).toBeTruthy();
    cleanup();

    const failing = await mainWindow((b) => {
      handoff(b);
      b.handle("handoff_start", () => Promise.reject("pairing store: file not found"));
    });
    fireEvent.click(within(failing.dialog).getByRole("switch", { name: /Allow phone recordings/ }));
    await waitFor(() => expect(within(failing.dialog).getByRole("alert").textContent).toBe("pairing store: file not found"));
    expect(phoneView(failing.dialog)).toBe("section");
  });

  it("shows the activity line as the endpoint reports it", async () => {
    const { dialog, backend } = await mainWindow((b) => void handoff(b, { enabled: true }));
    await waitFor(() => expect(within(dialog).getByText("Waiting for a phone to send a recording.")).toBeTruthy());
    for (const [payload, text] of [
      [{ state: "receiving" }, "Receiving audio from your phone…"],
      [{ state: "transcribing" }, "Transcribing the recording…"],
      [{ state: "error", message: "The recording is not audio" }, "The recording is not audio"],
      [{ state: "ready" }, "Waiting for a phone to send a recording."],
    ] as const) {
      act(() => backend.emit("handoff_activity", payload, "main"));
      await waitFor(() => expect(dialog.querySelector("[data-activity]")?.textContent).toBe(text));
    }
  });

  it("copies the pairing link and reads Copied! for 1,500 ms", async () => {
    const { dialog, backend } = await mainWindow((b) => void handoff(b, { enabled: true }));
    await waitFor(() => expect((within(dialog).getByRole("button", { name: "Show code" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(dialog).getByRole("button", { name: "Show code" }));
    await waitFor(() => expect((within(dialog).getByRole("button", { name: "Copy pairing link" }) as HTMLButtonElement).disabled).toBe(false));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Copy pairing link" }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(backend.clipboardText).toBe("nembrosa:pair?t=1");
    expect(within(dialog).getByRole("button", { name: "Copied!" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(COPIED_MS - 10));
    expect(within(dialog).getByRole("button", { name: "Copied!" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(within(dialog).getByRole("button", { name: "Copy pairing link" })).toBeTruthy();
  });

  it("a pairing closes the open pairing view with Phone connected", async () => {
    let h!: ReturnType<typeof handoff>;
    const { dialog, backend } = await mainWindow((b) => (h = handoff(b, { enabled: true })));
    await waitFor(() => expect((within(dialog).getByRole("button", { name: "Show code" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(dialog).getByRole("button", { name: "Show code" }));
    await waitFor(() => expect(phoneView(dialog)).toBe("pairing"));
    h.pair(pixel);
    act(() => backend.emit("handoff_paired", { pairingId: "p1", device: pixel }, "main"));
    await waitFor(() => expect(phoneView(dialog)).toBe("section"));
    expect(toast.list().map((n) => n.title)).toContain("Phone connected");
    expect(within(dialog).getByText("Pixel 9")).toBeTruthy();
  });

  it("a pairing with the view closed refreshes the list without a notice, and a late one after close and reopen closes nothing", async () => {
    let h!: ReturnType<typeof handoff>;
    let release!: () => void;
    const { dialog, backend } = await mainWindow((b) => (h = handoff(b, { enabled: true })));
    await waitFor(() => expect(within(dialog).getByText("No phones paired yet.")).toBeTruthy());
    h.pair(pixel);
    act(() => backend.emit("handoff_paired", { pairingId: "p1", device: pixel }, "main"));
    await waitFor(() => expect(within(dialog).getByText("Pixel 9")).toBeTruthy());
    expect(phoneView(dialog)).toBe("section");
    expect(toast.list()).toHaveLength(0);

    // The status answer is held until the view was closed and opened again.
    fireEvent.click(within(dialog).getByRole("button", { name: "Show code" }));
    await waitFor(() => expect(phoneView(dialog)).toBe("pairing"));
    backend.handle("handoff_status", () => new Promise((r) => (release = () => r({ ...h.state, enabled: true, pairing_url: "nembrosa:pair?t=1", pairing_id: "p1", devices: h.state.devices }))));
    h.pair(fold);
    act(() => backend.emit("handoff_paired", { pairingId: "p1", device: fold }, "main"));
    await waitFor(() => expect(release).toBeTypeOf("function"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Back" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Show code" }));
    await act(async () => {
      release();
      await settle();
    });
    expect(phoneView(dialog)).toBe("pairing");
    expect(toast.list()).toHaveLength(0);
  });

  it("revokes one phone or all of them", async () => {
    let h!: ReturnType<typeof handoff>;
    const { dialog } = await mainWindow((b) => (h = handoff(b, { enabled: true, devices: [pixel, fold, { id: "d3", name: "Old", pairedAt: "2025-01-01T00:00:00Z" }] })));
    await waitFor(() => expect((within(dialog).getByRole("button", { name: "Revoke Pixel 9" }) as HTMLButtonElement).disabled).toBe(false));
    expect(within(dialog).getByText("Paired Mar 4, 2026")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Revoke Pixel 9" }));
    await waitFor(() => expect(within(dialog).queryByText("Pixel 9")).toBeNull());
    expect(h.log.find((c) => c.cmd === "handoff_revoke_device")).toBeTruthy();
    await waitFor(() => expect((within(dialog).getByRole("button", { name: "Revoke all" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(within(dialog).getByRole("button", { name: "Revoke all" }));
    await waitFor(() => expect(within(dialog).getByText("No phones paired yet.")).toBeTruthy());
    expect(within(dialog).queryByRole("button", { name: "Revoke all" })).toBeNull();
  });
});
