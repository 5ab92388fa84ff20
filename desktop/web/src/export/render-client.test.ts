// @vitest-environment node
import { describe, expect, test, vi } from "vitest";
import { writeDocx } from "./docx";
import { RenderClient, type RenderReply, type RenderRequest, type RenderWorker } from "./render-client";

// A worker that answers in this thread with the real DOCX writer, or fails to start.
class FakeWorker implements RenderWorker {
  onmessage: ((event: MessageEvent<RenderReply>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  ended = false;
  constructor(private readonly broken = false) {}
  postMessage(request: RenderRequest): void {
    queueMicrotask(async () => {
      if (this.broken) return this.onerror?.({ message: "the script did not load" } as ErrorEvent);
      if (request.kind !== "docx") return this.onmessage?.({ data: { id: request.id, error: "no PDF here" } } as MessageEvent<RenderReply>);
      const bytes = await writeDocx(...(request.args as Parameters<typeof writeDocx>));
      this.onmessage?.({ data: { id: request.id, bytes } } as MessageEvent<RenderReply>);
    });
  }
  terminate(): void {
    this.ended = true;
  }
}

const docx = (title: string) => ({ kind: "docx" as const, args: [title, [{ start: 0, stop: 1, text: "x" }], "ltr", "Speaker", {}] as Parameters<typeof writeDocx> });

describe("export worker client", () => {
  test("exports asked for back to back share one worker, which ends once none is left", async () => {
    const workers: FakeWorker[] = [];
    const client = new RenderClient(() => {
      workers.push(new FakeWorker());
      return workers.at(-1)!;
    });
    const [a, b] = await Promise.all([client.render(docx("a")), client.render(docx("b"))]);
    const c = await client.render(docx("c"));
    for (const bytes of [a, b, c]) expect([...bytes.subarray(0, 2)]).toEqual([0x50, 0x4b]);
    expect(workers).toHaveLength(1);
    await vi.waitFor(() => expect(workers[0]!.ended).toBe(true));
    expect(client.running).toBe(false);
    // The next export starts a fresh worker.
    await client.render(docx("d"));
    expect(workers).toHaveLength(2);
    await vi.waitFor(() => expect(workers[1]!.ended).toBe(true));
  });

  test("a failed export rejects with its message; a worker that dies fails what it held and is replaced", async () => {
    const workers: FakeWorker[] = [];
    const client = new RenderClient(() => {
      workers.push(new FakeWorker(workers.length === 0));
      return workers.at(-1)!;
    });
    const held = [client.render(docx("a")), client.render(docx("b"))];
    for (const p of held) await expect(p).rejects.toThrow("the script did not load");
    expect(workers[0]!.ended).toBe(true);
    await expect(client.render({ kind: "pdf", args: [[], "", {} as never, { transcript: "", summary: "" }] })).rejects.toThrow("no PDF here");
    expect([...(await client.render(docx("c"))).subarray(0, 2)]).toEqual([0x50, 0x4b]);
    expect(workers).toHaveLength(2);
  });
});
