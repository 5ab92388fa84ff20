import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { bridgeFor, freshPage, settle } from "../test/mock-window";
import { AutoExportPage } from "./auto-export-page";

afterEach(cleanup);

async function open(stored: Record<string, unknown> = {}) {
  const page = freshPage({ stores: { "app_config.json": stored } });
  page.backend.handle("plugin:dialog|open", () => "/home/user/Exports");
  const bridge = bridgeFor(page.api);
  await bridge.open();
  await act(async () => {
    render(<AutoExportPage bridge={bridge} />);
    await settle();
  });
  const saved = () => page.backend.storeContents()["transcription.autoExport"];
  return { page, saved };
}

describe("the auto-export page", () => {
  it("writes the whole settings object on every change and never empties the formats", async () => {
    const { saved } = await open({ "transcription.autoExport": { enabled: false, formats: ["vtt"], destination: "beside", folder: null, replace: false } });
    expect(screen.getByText("interview.mp4 → interview.vtt in the same folder")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: "Auto-export" }));
      await settle();
    });
    expect(saved()).toEqual({ enabled: true, formats: ["vtt"], destination: "beside", folder: null, replace: false });
    // Unticking the only format is refused.
    await act(async () => {
      fireEvent.click(screen.getByRole("checkbox", { name: "VTT" }));
      await settle();
    });
    expect((screen.getByRole("checkbox", { name: "VTT" }) as HTMLInputElement).checked).toBe(true);
    // Ticked formats keep the page's order.
    await act(async () => {
      fireEvent.click(screen.getByRole("checkbox", { name: "PDF" }));
      fireEvent.click(screen.getByRole("checkbox", { name: "SRT" }));
      await settle();
    });
    expect(saved()).toMatchObject({ formats: ["vtt", "srt", "pdf"] });
    await act(async () => {
      fireEvent.click(screen.getByRole("checkbox", { name: "VTT" }));
      await settle();
    });
    expect(screen.getByText("interview.mp4 → interview.srt in the same folder")).toBeTruthy();
  });

  it("writes the default format back when the stored settings have none", async () => {
    const { saved } = await open({ "transcription.autoExport": { enabled: false, formats: [] } });
    expect((screen.getByRole("checkbox", { name: "VTT" }) as HTMLInputElement).checked).toBe(true);
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: "Auto-export" }));
      await settle();
    });
    expect(saved()).toEqual({ enabled: true, formats: ["vtt"], destination: "beside", folder: null, replace: false });
  });

  it("sets a chosen folder as the destination and shares the export dialog's switches", async () => {
    const { page, saved } = await open();
    expect(screen.getByText("No folder chosen yet; until then, files go to the projects folder")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Choose…" }));
      await settle();
    });
    expect(saved()).toEqual({ enabled: false, formats: ["vtt"], destination: "folder", folder: "/home/user/Exports", replace: false });
    expect(screen.getByText("/home/user/Exports")).toBeTruthy();
    expect(page.backend.callsOf("plugin:dialog|open")[0]?.args).toMatchObject({ directory: true, multiple: false });
    await act(async () => {
      fireEvent.click(screen.getByRole("switch", { name: "Show timestamps" }));
      fireEvent.click(screen.getByRole("radio", { name: /The projects folder/ }));
      await settle();
    });
    expect(page.backend.storeContents()["transcript.exportOptions"]).toMatchObject({ showTimestamps: true, showSpeakers: true });
    expect(saved()).toMatchObject({ destination: "projects", folder: "/home/user/Exports" });
  });
});
