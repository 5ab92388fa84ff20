import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetCatalogueForTests, setCatalogueLocale } from "../i18n/catalogue";
import type { TranscriptionJob } from "../queue/types";
import type { TranscriptSegment } from "../transcript/model";
import { SessionContext } from "./context";
import { fakeJob, fakeQueue, fakeSession, type FakeCalls } from "../test/fake-session";
import { FileList } from "./file-list";

beforeEach(() => {
  localStorage.clear();
  resetCatalogueForTests();
});
afterEach(cleanup);

const segment: TranscriptSegment = { start: 0, stop: 150, text: "Hello" } as TranscriptSegment;

function renderList(jobs: TranscriptionJob[], fields: Parameters<typeof fakeQueue>[0] = {}) {
  const calls: FakeCalls = [];
  const queue = fakeQueue({ jobs, ...fields }, calls);
  render(
    <SessionContext.Provider value={fakeSession({ queue }, calls)}>
      <FileList />
    </SessionContext.Provider>,
  );
  return calls;
}

const rowOf = (name: string) => screen.getByText(name).closest("li")!;

describe("the file list's status lines", () => {
  it.each<[string, Partial<TranscriptionJob>, string, { danger?: boolean; bar?: string }]>([
    ["running before any output", { status: "running", progress: 0 }, "Preparing audio...", { bar: "2%" }],
    ["running, preparing", { status: "running", progress: 0, stage: "preparing" }, "Preparing audio...", { bar: "2%" }],
    ["running, speakers", { status: "running", progress: 0, stage: "speakers" }, "Recognizing speakers...", { bar: "2%" }],
    ["running, transcribing", { status: "running", progress: 0, stage: "transcribing" }, "Starting transcription...", { bar: "2%" }],
    ["running, an unknown stage", { status: "running", progress: 0, stage: "warming-up" }, "Preparing audio...", { bar: "2%" }],
    ["running, a prototype key as stage", { status: "running", progress: 0, stage: "toString" }, "Preparing audio...", { bar: "2%" }],
    ["running with segments at 0", { status: "running", progress: 0, segments: [segment], stage: "transcribing" }, "0%", { bar: "2%" }],
    ["running under 2 %", { status: "running", progress: 1.4, stage: "transcribing" }, "1%", { bar: "2%" }],
    ["running", { status: "running", progress: 47.6, stage: "transcribing" }, "48%", { bar: "47.6%" }],
    ["done with a time", { status: "done", seconds: 12 }, "Daverizezid successfully in 12 seconds.", {}],
    ["done without a time", { status: "done" }, "Daverizezid", {}],
    [
      "done and exported",
      { status: "done", seconds: 12, exported: { status: "exported", paths: ["/m/a.vtt", "/m/a.txt"], formats: ["vtt", "normal"], folder: "/m" } },
      "exported .vtt .txt",
      {},
    ],
    [
      "done, export skipped",
      { status: "done", exported: { status: "skipped", paths: [], formats: [], folder: "/p", detail: "already had a.vtt" } },
      "already had a.vtt, skipped",
      {},
    ],
    [
      "done, export failed",
      { status: "done", exported: { status: "failed", paths: [], formats: [], folder: "", detail: "disk full" } },
      "export failed: disk full",
      {},
    ],
    [
      "done and exported, not kept as a project",
      { status: "done", notSaved: true, exported: { status: "exported", paths: ["/m/a.srt"], formats: ["srt"], folder: "/m" } },
      "exported .srt · not kept as a project",
      { danger: true },
    ],
    ["done, not kept as a project", { status: "done", seconds: 3, notSaved: true }, "Daverizezid successfully in 3 seconds. · not kept as a project", { danger: true }],
    ["failed", { status: "error", error: "The model file is missing" }, "The model file is missing", { danger: true }],
    ["failed without a text", { status: "error" }, "Error", { danger: true }],
    ["cancelled", { status: "cancelled", segments: [segment] }, "Cancel", {}],
    ["queued", { status: "queued" }, "Loading...", {}],
  ])("%s", (_name, fields, text, { danger = false, bar }) => {
    renderList([fakeJob("talk", fields)]);
    const row = rowOf("talk.mp3");
    const line = within(row).getByTestId("status-line");
    expect(line.textContent).toBe(text);
    expect(line.classList.contains("text-danger")).toBe(danger);
    const bars = within(row).queryAllByTestId("job-bar");
    expect(bars.map((b) => b.style.width)).toEqual(bar ? [bar] : []);
    // Only the running file can be cancelled on its own.
    expect(within(row).queryAllByRole("button", { name: "Cancel this file" }).length).toBe(fields.status === "running" ? 1 : 0);
  });

  it("follow the catalogue's locale", () => {
    setCatalogueLocale("fr-FR");
    renderList([fakeJob("a", { status: "running", stage: "speakers" }), fakeJob("b", { status: "queued" })]);
    expect(screen.getAllByTestId("status-line").map((l) => l.textContent)).toEqual(["Reconnaissance des intervenants...", "Chargement..."]);
  });
});

describe("the file list", () => {
  const jobs = () => [fakeJob("a", { status: "done", seconds: 3 }), fakeJob("b", { status: "running", progress: 10 }), fakeJob("c"), fakeJob("d"), fakeJob("e")];

  it.each<[string, Parameters<typeof fakeQueue>[0], string]>([
    ["a batch counts its finished files", { batch: { total: 5, done: 2, startedAt: 0, secondsPerFile: 40 } }, "Files · 2 of 5"],
    ["otherwise the number of files", { batch: null }, "Files · 5"],
  ])("heading: %s", (_name, fields, heading) => {
    renderList(jobs(), fields);
    expect(screen.getByRole("heading").textContent).toBe(heading);
  });

  it("selects a row on click, and cancels the running file without selecting it", () => {
    const calls = renderList(jobs(), { selectedId: "a" });
    expect(rowOf("a.mp3").getAttribute("aria-current")).toBe("true");
    expect(rowOf("b.mp3").getAttribute("aria-current")).toBeNull();
    fireEvent.click(within(rowOf("b.mp3")).getByRole("button", { name: "Cancel this file" }));
    expect(calls.map((c) => c.name)).toEqual(["cancelCurrent"]);
    fireEvent.click(screen.getByText("c.mp3"));
    expect(calls).toEqual([
      { name: "cancelCurrent", args: [] },
      { name: "selectJob", args: ["c"] },
    ]);
  });

  it("offers to cancel the whole queue while it runs, and shows the abort meanwhile", () => {
    const calls = renderList(jobs(), { running: true });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(calls.map((c) => c.name)).toEqual(["cancelAll"]);
    cleanup();
    renderList(jobs(), { running: true, isAborting: true });
    const aborting = screen.getByRole("button", { name: "Aborting" }) as HTMLButtonElement;
    expect(aborting.disabled).toBe(true);
    cleanup();
    renderList([fakeJob("a", { status: "done" }), fakeJob("b", { status: "cancelled" })], { running: false });
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Aborting" })).toBeNull();
  });

  it("draws again only the rows whose job or selection changed while the queue publishes", () => {
    // A row drawn reads its job's name: each job counts the reads.
    const reads = new Map<string, number>();
    const counted = (id: string, fields: Partial<TranscriptionJob>) => {
      const job = fakeJob(id, fields);
      const name = job.name;
      Object.defineProperty(job, "name", {
        get: () => {
          reads.set(id, (reads.get(id) ?? 0) + 1);
          return name;
        },
      });
      return job;
    };
    const finished = Array.from({ length: 200 }, (_, i) => counted(`f${i}`, { status: "done", seconds: 1 }));
    const queued = counted("next", { status: "queued" });
    const calls: FakeCalls = [];
    const view = (running: TranscriptionJob, selectedId: string) => (
      <SessionContext.Provider value={fakeSession({ queue: fakeQueue({ jobs: [...finished, running, queued], selectedId, running: true }, calls) }, calls)}>
        <FileList />
      </SessionContext.Provider>
    );
    let running = counted("run", { status: "running", progress: 0 });
    const { rerender } = render(view(running, "run"));
    expect(screen.getAllByRole("listitem")).toHaveLength(202);

    // Each publish brings a new object for the running job and a new queue value.
    reads.clear();
    for (let progress = 10; progress <= 90; progress += 10) {
      running = counted("run", { status: "running", progress });
      rerender(view(running, "run"));
    }
    expect([...reads.keys()]).toEqual(["run"]);
    expect(within(rowOf("run.mp3")).getByTestId("status-line").textContent).toBe("90%");

    // Selecting another row draws the two rows whose selection changed.
    reads.clear();
    rerender(view(running, "f3"));
    expect([...reads.keys()].sort()).toEqual(["f3", "run"]);
    expect(rowOf("f3.mp3").getAttribute("aria-current")).toBe("true");

    // The rows' actions reach the queue of the latest value.
    calls.length = 0;
    fireEvent.click(screen.getByText("f7.mp3"));
    fireEvent.click(within(rowOf("run.mp3")).getByRole("button", { name: "Cancel this file" }));
    expect(calls).toEqual([
      { name: "selectJob", args: ["f7"] },
      { name: "cancelCurrent", args: [] },
    ]);
  });
});
