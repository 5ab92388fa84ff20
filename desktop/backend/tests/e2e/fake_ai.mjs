// A loopback stand-in for the three AI services the interface talks to, as far
// as its clients use them. One server answers all three:
//
//   POST /v1/messages             Claude Messages (single JSON answer or SSE events)
//   POST <any>/chat/completions   OpenAI-compatible chat (JSON or SSE chunks ending in [DONE])
//   POST <any>/api/generate       Ollama generate (JSON or NDJSON lines)
//
// const ai = await startFakeAi(options)
//   options.host      address to bind (default "127.0.0.1"; tests stay on loopback)
//   options.port      port (default 0: a free one)
//   options.answer    the answer text when no scripted answer waits: a text, or
//                     (request) => text (default: "OK")
// ai.url              "http://127.0.0.1:PORT" (the Ollama URL or, with "/v1", an OpenAI base)
// ai.requests         the log, one entry per request in arrival order:
//                     { service: "claude" | "openai" | "ollama" | null, method, path,
//                       headers (lower-case names), raw (body text), body (parsed JSON or null),
//                       stream (body.stream === true), closed (the client hung up before the
//                       answer ended) }
// ai.script(...answers) queues answers; each request takes the next one. An answer is:
//   { text }                   the whole answer; streamed as `pieces` when the request streams
//   { pieces: [..] }           a streamed answer in these pieces (a single answer joins them)
//   { status, message }        an error status with the service's JSON error carrying `message`
//   { status, body }           an error status with this raw body
//   { hang: "before-headers" } accepts the request and never answers
//   { hang: "after-headers" }  sends the status and headers, then nothing
//   { pieces, hang: "after-pieces" } streams the pieces, then stays silent without ending
//   { splitWrites: true }      (with text or pieces) every line of the stream goes out in two
//                              writes cut in its middle (inside a multi-byte character when there is
//                              one), each flushed as its own network read
//   { delayMs }                waits this long before answering
//   { pieceDelayMs }           (streams) waits this long before each piece
// ai.waitFor(n, timeoutMs)   resolves once n requests have arrived (the log's length)
// ai.waitClosed(i, timeoutMs) resolves once request i's client has gone
// ai.reset()                 empties the log and the queue
// ai.dropConnections()       cuts every open connection (a hung answer breaks off)
// ai.close()                 ends every connection and stops the server
//
// Started as a program (`node fake_ai.mjs [port]`) it prints its URL on one line
// and serves until killed; answers are then the default.
import http from "node:http";
import { fileURLToPath } from "node:url";

function serviceOf(path) {
  const bare = path.split("?")[0];
  if (bare === "/v1/messages") return "claude";
  if (bare.endsWith("/chat/completions")) return "openai";
  if (bare.endsWith("/api/generate")) return "ollama";
  return null;
}

function errorBody(service, message) {
  if (service === "claude") return { type: "error", error: { type: "authentication_error", message } };
  if (service === "openai") return { error: { message, type: "invalid_request_error", code: null } };
  return { error: message };
}

// Splits text into about `n` pieces at character boundaries.
function piecesOf(text) {
  const chars = Array.from(text);
  if (chars.length <= 1) return [text];
  const size = Math.max(1, Math.ceil(chars.length / 3));
  const out = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(""));
  return out;
}

// The stream lines (without their line feeds) of each service for these pieces.
function streamLines(service, model, pieces) {
  if (service === "claude") {
    const ev = (type, data) => [`event: ${type}`, `data: ${JSON.stringify({ type, ...data })}`, ""];
    return [
      ...ev("message_start", { message: { id: "msg_fake", type: "message", role: "assistant", model, content: [] } }),
      ...ev("content_block_start", { index: 0, content_block: { type: "text", text: "" } }),
      ...ev("ping", {}),
      ...pieces.flatMap((p) => ev("content_block_delta", { index: 0, delta: { type: "text_delta", text: p } })),
      ...ev("content_block_stop", { index: 0 }),
      ...ev("message_delta", { delta: { stop_reason: "end_turn" } }),
      ...ev("message_stop", {}),
    ];
  }
  if (service === "openai") {
    const chunk = (delta, finish = null) =>
      `data: ${JSON.stringify({ id: "chatcmpl-fake", object: "chat.completion.chunk", model, choices: [{ index: 0, delta, finish_reason: finish }] })}`;
    return [
      chunk({ role: "assistant", content: "" }),
      "",
      ...pieces.flatMap((p) => [chunk({ content: p }), ""]),
      chunk({}, "stop"),
      "",
      "data: [DONE]",
      "",
    ];
  }
  return [
    ...pieces.map((p) => JSON.stringify({ model, created_at: new Date(0).toISOString(), response: p, done: false })),
    JSON.stringify({ model, created_at: new Date(0).toISOString(), response: "", done: true, done_reason: "stop" }),
  ];
}

function singleBody(service, model, text) {
  if (service === "claude")
    return { id: "msg_fake", type: "message", role: "assistant", model, content: [{ type: "text", text }], stop_reason: "end_turn" };
  if (service === "openai")
    return { id: "chatcmpl-fake", object: "chat.completion", model, choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }] };
  return { model, created_at: new Date(0).toISOString(), response: text, done: true };
}

function isPiece(service, line) {
  if (service === "claude") return line.includes('"content_block_delta"');
  if (service === "openai") return line.includes('"content":') && !line.includes('"role"');
  return line.includes('"done":false');
}

const streamType = { claude: "text/event-stream", openai: "text/event-stream", ollama: "application/x-ndjson" };
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes and waits until the socket has taken the bytes, so the next write is a read of its own.
function flushed(res, data) {
  return new Promise((resolve) => {
    if (res.destroyed) return resolve();
    res.write(data, () => setTimeout(resolve, 15));
  });
}

// Cuts a line in its middle; inside a multi-byte character when the line has one.
function halves(line) {
  const bytes = Buffer.from(line + "\n", "utf8");
  let cut = Math.floor(bytes.length / 2);
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] >= 0xc0) {
      cut = i + 1;
      break;
    }
  }
  return [bytes.subarray(0, cut), bytes.subarray(cut)];
}

export async function startFakeAi({ host = "127.0.0.1", port = 0, answer = "OK" } = {}) {
  const requests = [];
  const queue = [];
  const sockets = new Set();
  const changed = new Set();
  const notify = () => {
    for (const fn of Array.from(changed)) fn();
  };

  async function respond(entry, req, res) {
    const scripted = queue.length > 0 ? queue.shift() : null;
    const service = entry.service;
    const model = entry.body?.model ?? "fake-model";
    const a = scripted ?? { text: typeof answer === "function" ? answer(entry) : answer };
    if (a.delayMs) await pause(a.delayMs);
    if (a.hang === "before-headers") return;
    if (a.status !== undefined && a.status >= 400) {
      const body = a.body !== undefined ? a.body : JSON.stringify(errorBody(service, a.message ?? "failed"));
      res.writeHead(a.status, { "Content-Type": a.body !== undefined ? "text/plain" : "application/json" });
      return res.end(body);
    }
    if (a.hang === "after-headers") {
      res.writeHead(200, { "Content-Type": entry.stream ? streamType[service] ?? "text/plain" : "application/json" });
      res.flushHeaders();
      return;
    }
    const pieces = a.pieces ?? piecesOf(a.text ?? "");
    if (!entry.stream) {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify(singleBody(service, model, pieces.join(""))));
    }
    res.writeHead(200, { "Content-Type": streamType[service] ?? "text/plain", "Cache-Control": "no-cache" });
    res.flushHeaders();
    let lines = streamLines(service, model, pieces);
    // A stream that then goes quiet ends before its closing events.
    if (a.hang === "after-pieces") lines = lines.slice(0, service === "ollama" ? pieces.length : lines.length - (service === "claude" ? 9 : 4));
    for (const line of lines) {
      if (res.destroyed) return;
      if (a.pieceDelayMs && isPiece(service, line)) await pause(a.pieceDelayMs);
      if (a.splitWrites) {
        for (const half of halves(line)) await flushed(res, half);
      } else {
        await flushed(res, line + "\n");
      }
    }
    if (a.hang === "after-pieces") return;
    res.end();
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (d) => chunks.push(d));
    req.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      let body = null;
      try {
        body = JSON.parse(raw);
      } catch {
        body = null;
      }
      const entry = {
        service: serviceOf(req.url),
        method: req.method,
        path: req.url,
        headers: { ...req.headers },
        raw,
        body,
        stream: body?.stream === true,
        closed: false,
      };
      requests.push(entry);
      res.on("close", () => {
        if (!res.writableEnded) entry.closed = true;
        notify();
      });
      notify();
      if (req.method !== "POST" || entry.service === null) {
        res.writeHead(404, { "Content-Type": "application/json" });
        return res.end(JSON.stringify({ error: `no such endpoint: ${req.method} ${req.url}` }));
      }
      respond(entry, req, res).catch(() => res.destroy());
    });
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  const bound = server.address().port;

  function until(check, what, timeoutMs) {
    return new Promise((resolve, reject) => {
      const done = () => {
        if (!check()) return;
        changed.delete(done);
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(() => {
        changed.delete(done);
        reject(new Error(`fake AI service: timed out waiting for ${what}`));
      }, timeoutMs);
      changed.add(done);
      done();
    });
  }

  return {
    url: `http://${host.includes(":") ? `[${host}]` : host}:${bound}`,
    port: bound,
    requests,
    script: (...answers) => void queue.push(...answers),
    waitFor: (n, timeoutMs = 10_000) => until(() => requests.length >= n, `${n} requests`, timeoutMs),
    waitClosed: (i, timeoutMs = 10_000) => until(() => requests[i]?.closed === true, `request ${i}'s client to go`, timeoutMs),
    dropConnections: () => {
      for (const s of sockets) s.destroy();
    },
    reset: () => {
      requests.length = 0;
      queue.length = 0;
    },
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const ai = await startFakeAi({ port: Number(process.argv[2] ?? 0) });
  console.log(ai.url);
}
