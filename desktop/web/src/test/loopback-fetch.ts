// The mock page API's HTTP plugin answered by real loopback servers, as the
// program's plugin would: the body streams in as the socket delivers it, and an
// aborted signal drops the connection.
import { request } from "node:http";
import type { HttpInit } from "../shell/page-api";
import type { MockBackend } from "../shell/mock";

export function loopbackFetch(url: string, init: HttpInit = {}): Promise<Response> {
  const target = new URL(url);
  if (!/^(127\.\d+\.\d+\.\d+|localhost|\[::1\])$/.test(target.hostname)) return Promise.reject(new TypeError(`not a loopback address: ${url}`));
  const headers = new Headers(init.headers ?? {});
  const body = typeof init.body === "string" ? init.body : null;
  return new Promise((resolve, reject) => {
    const aborted = () => new DOMException("The request was cancelled", "AbortError");
    if (init.signal?.aborted) return reject(aborted());
    const req = request(target, { method: init.method ?? "GET", headers: Object.fromEntries(headers.entries()) });
    let fail: (e: unknown) => void = reject;
    const onAbort = () => {
      fail(aborted());
      req.destroy();
    };
    init.signal?.addEventListener("abort", onAbort, { once: true });
    req.on("error", (e) => fail(new TypeError(`the request failed: ${e.message}`)));
    req.on("response", (res) => {
      const stream = new ReadableStream<Uint8Array>({
        start(controller) {
          fail = (e) => controller.error(e);
          res.on("data", (d: Buffer) => controller.enqueue(new Uint8Array(d)));
          res.on("end", () => {
            init.signal?.removeEventListener("abort", onAbort);
            controller.close();
          });
          res.on("error", (e) => controller.error(new TypeError(`the response broke off: ${e.message}`)));
        },
        cancel() {
          req.destroy();
        },
      });
      const responseHeaders = new Headers();
      for (const [k, v] of Object.entries(res.headers)) if (typeof v === "string") responseHeaders.set(k, v);
      const nullBody = [204, 205, 304].includes(res.statusCode ?? 0);
      resolve(new Response(nullBody ? null : stream, { status: res.statusCode ?? 0, statusText: res.statusMessage ?? "", headers: responseHeaders }));
    });
    req.end(body ?? undefined);
  });
}

export function answerHttpFromLoopback(backend: MockBackend): void {
  backend.httpHandler = loopbackFetch;
}
