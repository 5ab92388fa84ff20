// Runs the PDF and DOCX writers in a worker of their own. One worker serves the
// exports asked for back to back (its renderer and fonts load once) and is ended
// once none is left, so a long export leaves no memory behind in the page.

// The writers' own arguments, as each caller passes them (typed there: the worker
// imports the writers, this module must not).
export interface RenderRequest {
  id: number;
  kind: "pdf" | "docx";
  args: unknown[];
}

export type RenderReply = { id: number; bytes: Uint8Array } | { id: number; error: string };

type Job = Omit<RenderRequest, "id">;

export interface RenderWorker {
  postMessage(message: RenderRequest): void;
  terminate(): void;
  onmessage: ((event: MessageEvent<RenderReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
}

export type WorkerFactory = () => RenderWorker;

const bundledWorker: WorkerFactory = () =>
  new Worker(new URL("./pdf-document-worker.ts", import.meta.url), { type: "module" }) as unknown as RenderWorker;

export class RenderClient {
  private worker: RenderWorker | undefined;
  private nextId = 1;
  private readonly waiting = new Map<number, { resolve: (b: Uint8Array) => void; reject: (e: Error) => void }>();
  constructor(private readonly factory: WorkerFactory = bundledWorker) {}

  get running(): boolean {
    return this.worker !== undefined;
  }

  render(job: Job): Promise<Uint8Array> {
    const worker = this.start();
    const id = this.nextId++;
    return new Promise<Uint8Array>((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      worker.postMessage({ ...job, id } as RenderRequest);
    }).finally(() => {
      // A task later, so that an export started as this one settles keeps the worker.
      if (this.waiting.size === 0) setTimeout(() => this.stopIfIdle(), 0);
    });
  }

  private start(): RenderWorker {
    if (this.worker) return this.worker;
    const worker = this.factory();
    worker.onmessage = ({ data }) => {
      const waiter = this.waiting.get(data.id);
      if (!waiter) return;
      this.waiting.delete(data.id);
      if ("bytes" in data) waiter.resolve(data.bytes);
      else waiter.reject(new Error(data.error));
    };
    // The script did not load or the worker died: every export it held fails.
    worker.onerror = (event) => {
      event.preventDefault?.();
      const error = new Error(event.message || "the export worker failed");
      if (this.worker === worker) this.stop();
      const waiters = [...this.waiting.values()];
      this.waiting.clear();
      for (const w of waiters) w.reject(error);
    };
    this.worker = worker;
    return worker;
  }

  private stopIfIdle(): void {
    if (this.waiting.size === 0) this.stop();
  }

  private stop(): void {
    this.worker?.terminate();
    this.worker = undefined;
  }
}

let shared: RenderClient | undefined;

// Undefined where there are no workers (the unit tests' node): the caller renders in place.
export function renderClient(): RenderClient | undefined {
  if (typeof Worker === "undefined") return undefined;
  shared ??= new RenderClient();
  return shared;
}
