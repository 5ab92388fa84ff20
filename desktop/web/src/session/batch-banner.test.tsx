import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetCatalogueForTests } from "../i18n/catalogue";
import type { BatchProgress, BatchSummary } from "../queue/types";
import { freshPage, settle } from "../test/mock-window";
import { BatchBanner } from "./batch-banner";
import { SessionContext } from "./context";
import { fakeJob, fakeQueue, fakeSession, type FakeCalls } from "../test/fake-session";

beforeEach(() => {
  localStorage.clear();
  resetCatalogueForTests();
});
afterEach(cleanup);

function renderBanner(fields: { batch?: BatchProgress | null; batchSummary?: BatchSummary | null }) {
  const calls: FakeCalls = [];
  const queue = fakeQueue({ jobs: [fakeJob("a"), fakeJob("b")], ...fields }, calls);
  render(
    <SessionContext.Provider value={fakeSession({ queue }, calls)}>
      <BatchBanner />
    </SessionContext.Provider>,
  );
  return calls;
}

const batch = (total: number, done: number, secondsPerFile: number | null): BatchProgress => ({ total, done, startedAt: 0, secondsPerFile });

describe("the running batch banner", () => {
  it.each<[string, BatchProgress, string, string]>([
    ["nothing finished yet", batch(5, 0, null), "0 of 5", "2%"],
    ["one of five at 30 s each", batch(5, 1, 30), "1 of 5 · about 2 min left", "20%"],
    ["under a minute left counts one", batch(10, 2, 4), "2 of 10 · about 1 min left", "20%"],
    ["minutes are rounded", batch(100, 3, 10), "3 of 100 · about 16 min left", "3%"],
    ["the bar never shows under 2 %", batch(100, 1, 20), "1 of 100 · about 33 min left", "2%"],
  ])("%s", (_name, b, counter, width) => {
    renderBanner({ batch: b });
    expect(screen.getByTestId("batch-counter").textContent).toBe(counter);
    const bar = screen.getByRole("progressbar", { name: "Batch" });
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(width);
  });

  it("is not shown for a run of one file nor without a batch", () => {
    renderBanner({ batch: batch(1, 0, null) });
    expect(screen.queryByTestId("batch-banner")).toBeNull();
    cleanup();
    renderBanner({ batch: null });
    expect(document.body.textContent).toBe("");
  });
});

const summary = (fields: Partial<BatchSummary>): BatchSummary => ({
  total: 4,
  seconds: 100,
  exported: 0,
  skipped: 0,
  fallback: 0,
  failed: 0,
  notSaved: 0,
  folder: null,
  exceptions: [],
  ...fields,
});

describe("the batch-finished notice", () => {
  it.each<[string, Partial<BatchSummary>, string, string]>([
    ["no export ran", {}, "Batch finished · 4 files in 2 min", "4 files transcribed"],
    ["all exported", { exported: 4, seconds: 20 }, "Batch finished · 4 files in 1 min", "4 exported"],
    ["exported is shown even at 0", { skipped: 4 }, "Batch finished · 4 files in 2 min", "0 exported, 4 skipped"],
    ["every kind", { exported: 1, skipped: 1, fallback: 1, failed: 1, seconds: 629 }, "Batch finished · 4 files in 10 min", "1 exported, 1 skipped, 1 in the projects folder, 1 failed"],
    ["zero counts are left out", { exported: 2, failed: 2 }, "Batch finished · 4 files in 2 min", "2 exported, 2 failed"],
    ["transcripts not kept, with exports", { exported: 4, notSaved: 2 }, "Batch finished · 4 files in 2 min", "4 exported, 2 not kept as projects"],
    ["transcripts not kept, without exports", { notSaved: 1 }, "Batch finished · 4 files in 2 min", "4 files transcribed, 1 not kept as projects"],
  ])("%s", (_name, fields, title, counts) => {
    renderBanner({ batchSummary: summary(fields) });
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByTestId("batch-counts").textContent).toBe(counts);
  });

  it("toggles the list of the jobs whose export did not simply succeed", () => {
    renderBanner({
      batchSummary: summary({
        exported: 2,
        skipped: 1,
        failed: 1,
        exceptions: [
          { name: "a.mp3", detail: "already had a.vtt" },
          { name: "b.mp3", detail: "disk full" },
        ],
      }),
    });
    expect(screen.queryByTestId("batch-details")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show details" }));
    expect(Array.from(screen.getByTestId("batch-details").children, (li) => li.textContent)).toEqual(["a.mp3 · already had a.vtt", "b.mp3 · disk full"]);
    fireEvent.click(screen.getByRole("button", { name: "Hide details" }));
    expect(screen.queryByTestId("batch-details")).toBeNull();
  });

  it("has no details link when every export succeeded, and no folder button without one folder", () => {
    renderBanner({ batchSummary: summary({ exported: 4 }) });
    expect(screen.queryByRole("button", { name: "Show details" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Open folder" })).toBeNull();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Dismiss"]);
  });

  it("reveals the shared folder and is dismissed through the queue", async () => {
    const { backend } = freshPage();
    backend.handle("open_path", () => null);
    const calls = renderBanner({ batchSummary: summary({ exported: 4, folder: "/home/u/exports" }) });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
      await settle();
    });
    expect(backend.callsOf("open_path").map((c) => c.args)).toEqual([{ path: "/home/u/exports" }]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(calls.map((c) => c.name)).toEqual(["dismissBatchSummary"]);
  });
});
