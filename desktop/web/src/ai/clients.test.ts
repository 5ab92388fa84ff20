import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeAi, type FakeAi } from "../../../backend/tests/e2e/fake_ai.mjs";
import { installMockPageApi, MockBackend } from "../shell/mock";
import type { HttpInit } from "../shell/page-api";
import { loopbackFetch } from "../test/loopback-fetch";
import { aiHttpError, AiLimitError, makeAiClient, readStreamLines, testAiConnection, type RequestLimits } from "./clients";
import type { AiConnection } from "./settings";

let ai: FakeAi;
const backend = new MockBackend({});
installMockPageApi(window, backend, "main");
// What left through the HTTP plugin, in order.
let sent: { url: string; init: HttpInit }[] = [];

beforeAll(async () => {
  ai = await startFakeAi();
});
afterAll(() => ai.close());
beforeEach(() => {
  ai.reset();
  sent = [];
  backend.httpHandler = (url, init) => {
    sent.push({ url, init });
    return loopbackFetch(url, init);
  };
});

function connection(fields: Partial<AiConnection>): AiConnection {
  return {
    platform: "claude",
    model: "m-1",
    contextTokens: 65536,
    claudeApiKey: "",
    ollamaBaseUrl: ai.url,
    openaiBaseUrl: `${ai.url}/v1`,
    openaiApiKey: "",
    ...fields,
  };
}

// Claude's fixed address is pointed at the fake for these tests.
async function withClaudeAtFake<T>(run: () => Promise<T>): Promise<T> {
  const { setClaudeApiForTests } = await import("./clients");
  setClaudeApiForTests(ai.url);
  try {
    return await run();
  } finally {
    setClaudeApiForTests(null);
  }
}

describe("requests of each service", () => {
  it.each([
    {
      name: "Claude with a key",
      c: { platform: "claude", claudeApiKey: "sk-claude" },
      path: "/v1/messages",
      headers: { "x-api-key": "sk-claude", "anthropic-version": "2023-06-01", "content-type": "application/json" },
      absent: ["authorization"],
      body: { model: "m-1", max_tokens: 8192, stream: false, messages: [{ role: "user", content: "Hi" }] },
    },
    {
      name: "a local OpenAI-compatible server without a key, base URL with two trailing slashes",
      c: { platform: "openai", openaiBaseUrl: `${"BASE"}/v1//` },
      path: "/v1/chat/completions",
      headers: { "content-type": "application/json" },
      absent: ["authorization", "x-api-key"],
      body: { model: "m-1", max_tokens: 8192, stream: false, messages: [{ role: "user", content: "Hi" }] },
    },
    {
      name: "an OpenAI-compatible server with a key",
      c: { platform: "openai", openaiApiKey: "sk-open", contextTokens: 4096 },
      path: "/v1/chat/completions",
      headers: { authorization: "Bearer sk-open" },
      absent: [],
      body: { model: "m-1", max_tokens: 1024, stream: false, messages: [{ role: "user", content: "Hi" }] },
    },
    {
      name: "Ollama, URL with a trailing slash",
      c: { platform: "ollama", ollamaBaseUrl: `${"BASE"}/` },
      path: "/api/generate",
      headers: { "content-type": "application/json", origin: "http://127.0.0.1" },
      absent: ["authorization", "x-api-key"],
      body: { model: "m-1", prompt: "Hi", stream: false, options: { num_ctx: 65536, num_predict: 8192 } },
    },
  ] as const)("$name", async ({ c, path, headers, absent, body }) => {
    const fields = Object.fromEntries(Object.entries(c).map(([k, v]) => [k, typeof v === "string" ? v.replace("BASE", ai.url) : v]));
    ai.script({ text: "Hello there" });
    const answer = await withClaudeAtFake(() => makeAiClient(connection(fields)).ask("Hi"));
    expect(answer).toBe("Hello there");
    const [request] = ai.requests;
    expect(request?.method).toBe("POST");
    expect(request?.path).toBe(path);
    expect(request?.headers).toMatchObject(headers);
    for (const name of absent) expect(request?.headers[name]).toBeUndefined();
    // Members in the documented order.
    expect(Object.keys(request?.body)).toEqual(Object.keys(body));
    expect(request?.body).toEqual(body);
  });

  it("names the answer limit max_completion_tokens for OpenAI's own host only", async () => {
    backend.httpHandler = (url, init) => {
      sent.push({ url, init });
      return new Response(JSON.stringify({ choices: [{ message: { content: "fine" } }] }), { status: 200 });
    };
    const answer = await makeAiClient(connection({ platform: "openai", openaiBaseUrl: "", openaiApiKey: "sk-real" })).ask("Hi");
    expect(answer).toBe("fine");
    expect(sent[0]?.url).toBe("https://api.openai.com/v1/chat/completions");
    const body = JSON.parse(String(sent[0]?.init.body));
    expect(Object.keys(body)).toEqual(["model", "max_completion_tokens", "stream", "messages"]);
    expect(new Headers(sent[0]?.init.headers).get("authorization")).toBe("Bearer sk-real");
  });

  it("refuses to send a key over plain HTTP to another computer, and lets it go to this one", async () => {
    const client = makeAiClient(connection({ platform: "openai", openaiBaseUrl: "http://ai.example.net:8080/v1", openaiApiKey: "sk-secret" }));
    await expect(client.ask("Hi")).rejects.toThrow(/ai\.example\.net:8080.*https/);
    await expect(client.stream("Hi", () => {})).rejects.toThrow(/https/);
    expect(sent).toEqual([]);
    // Without a key, or to a loopback name, the request goes.
    ai.script({ text: "a" }, { text: "b" });
    expect(await makeAiClient(connection({ platform: "openai", openaiApiKey: "sk-local", openaiBaseUrl: `${ai.url.replace("127.0.0.1", "localhost")}/v1` })).ask("Hi")).toBe("a");
    expect(await makeAiClient(connection({ platform: "openai", openaiApiKey: "sk-local" })).ask("Hi")).toBe("b");
  });

  it("fails unlabelled on an address that is not a URL", async () => {
    await expect(makeAiClient(connection({ platform: "ollama", ollamaBaseUrl: "not a url" })).ask("Hi")).rejects.toThrow(TypeError);
  });
});

describe("streamed answers", () => {
  it.each(["claude", "openai", "ollama"] as const)("%s: pieces arrive in order, lines split across reads", async (platform) => {
    // Every stream line reaches the page in two reads, cut inside its "é".
    ai.script({ pieces: ["Résumé ", "of the ", "meeting"], splitWrites: true });
    const pieces: string[] = [];
    const all = await withClaudeAtFake(() => makeAiClient(connection({ platform })).stream("Sum up", (p) => pieces.push(p)));
    expect(pieces).toEqual(["Résumé ", "of the ", "meeting"]);
    expect(all).toBe("Résumé of the meeting");
    expect(ai.requests[0]?.body.stream).toBe(true);
  });

  it("read line by line: characters split across reads arrive whole, one carriage return dropped, the tail passed last", async () => {
    const bytes = new TextEncoder().encode("first é\r\nsecond\r\r\n\nlast");
    // Cut inside the two bytes of "é" and between "\r" and "\n".
    const cuts = [7, 9, 16];
    const parts = [0, ...cuts].map((from, i) => bytes.subarray(from, cuts[i] ?? bytes.length));
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const p of parts) c.enqueue(p);
        c.close();
      },
    });
    const lines: string[] = [];
    await readStreamLines(new Response(body), (l) => lines.push(l));
    expect(lines).toEqual(["first é", "second\r", "", "last"]);
    // A response without a body stream is one line.
    const whole: string[] = [];
    await readStreamLines({ body: null, text: () => Promise.resolve("a\nb") } as unknown as Response, (l) => whole.push(l));
    expect(whole).toEqual(["a\nb"]);
  });

  it("a stream with no pieces answers empty text", async () => {
    ai.script({ pieces: [] });
    expect(await makeAiClient(connection({ platform: "ollama" })).stream("x", () => {})).toBe("");
  });
});

describe("error statuses", () => {
  it("labels the status and quotes the service's JSON message, before any piece", async () => {
    ai.script({ status: 401, message: "invalid x-api-key" });
    const pieces: string[] = [];
    await expect(withClaudeAtFake(() => makeAiClient(connection({ claudeApiKey: "bad" })).stream("Hi", (p) => pieces.push(p)))).rejects.toThrow(
      "Claude: 401 Unauthorized · invalid x-api-key",
    );
    expect(pieces).toEqual([]);
    ai.script({ status: 404, message: "model 'nope' not found" });
    await expect(makeAiClient(connection({ platform: "ollama" })).ask("Hi")).rejects.toThrow("Ollama: 404 Not Found · model 'nope' not found");
  });

  it.each([
    { body: JSON.stringify({ error: { message: "x".repeat(400) } }), expected: `OpenAI: 500 Oops · ${"x".repeat(300)}` },
    { body: JSON.stringify({ error: "plain" }), expected: "OpenAI: 500 Oops · plain" },
    { body: JSON.stringify({ detail: "other" }), expected: 'OpenAI: 500 Oops · {"detail":"other"}' },
    { body: "<html>bad gateway</html>", expected: "OpenAI: 500 Oops · <html>bad gateway</html>" },
    { body: "", expected: "OpenAI: 500 Oops" },
  ])("ai_http_error of $body", async ({ body, expected }) => {
    const error = await aiHttpError("OpenAI", new Response(body, { status: 500, statusText: "Oops" }));
    expect(error.message).toBe(expected);
  });

  it("a body that cannot be read gives no detail", async () => {
    const broken = new ReadableStream({
      pull(c) {
        c.error(new Error("socket closed"));
      },
    });
    expect((await aiHttpError("Claude", new Response(broken, { status: 502, statusText: "Bad Gateway" }))).message).toBe("Claude: 502 Bad Gateway");
  });
});

describe("limits", () => {
  const quick: RequestLimits = { connectMs: 5_000, inactivityMs: 400 };

  it.each([
    { hang: "before-headers", stream: false },
    { hang: "after-headers", stream: false },
    { hang: "after-pieces", stream: true },
  ] as const)("a service silent $hang is cut off by the inactivity limit, and the next request works", async ({ hang, stream }) => {
    ai.script({ pieces: ["partial "], hang }, { text: "second try" });
    const client = makeAiClient(connection({ platform: "openai" }), quick);
    const pieces: string[] = [];
    const first = stream ? client.stream("Hi", (p) => pieces.push(p)) : client.ask("Hi");
    const error = await first.then(
      () => null,
      (e: unknown) => e,
    );
    expect(error).toBeInstanceOf(AiLimitError);
    expect((error as AiLimitError).limit).toBe("inactivity");
    expect((error as Error).message).toBe("The AI service sent nothing for 0 s, so the request was stopped. Try again.");
    if (stream) expect(pieces).toEqual(["partial "]);
    // The cancel reached the connection.
    await ai.waitClosed(0);
    expect(await client.ask("Hi")).toBe("second try");
  });

  it("a stream that keeps sending outlives the inactivity limit: no total limit cuts it", async () => {
    const pieces = Array.from({ length: 16 }, (_, i) => `p${i} `);
    ai.script({ pieces, pieceDelayMs: 60 });
    const limits: RequestLimits = { connectMs: 5_000, inactivityMs: 800 };
    const started = Date.now();
    const all = await makeAiClient(connection({ platform: "ollama" }), limits).stream("long", () => {});
    expect(all).toBe(pieces.join(""));
    expect(Date.now() - started).toBeGreaterThan(limits.inactivityMs);
  });

  it("a total limit ends a request that keeps sending", async () => {
    ai.script({ pieces: Array.from({ length: 100 }, () => "."), pieceDelayMs: 50 });
    const limits: RequestLimits = { connectMs: 5_000, inactivityMs: 5_000, totalMs: 300 };
    const cut = await withClaudeAtFake(() => makeAiClient(connection({ platform: "claude" }), limits).stream("x", () => {})).catch((e: unknown) => e);
    expect(cut).toBeInstanceOf(AiLimitError);
    expect((cut as AiLimitError).limit).toBe("total");
    await ai.waitClosed(0);
  });

  it("passes the connect limit to the program", async () => {
    ai.script({ text: "ok" });
    await makeAiClient(connection({ platform: "ollama" }), { connectMs: 1234, inactivityMs: 5_000 }).ask("x");
    expect(sent[0]?.init.connectTimeout).toBe(1234);
  });
});

describe("connection test", () => {
  it("answers the time and the trimmed reply cut to 40 characters, or the error", async () => {
    ai.script({ text: `  ${"OK".repeat(30)}  ` });
    const ok = await testAiConnection(connection({ platform: "ollama" }));
    expect(ok).toEqual({ ok: true, ms: expect.any(Number), reply: "OK".repeat(20) });
    expect(ai.requests[0]?.body.prompt).toBe("Reply with the single word OK.");
    ai.script({ status: 401, message: "no key" });
    expect(await testAiConnection(connection({ platform: "openai" }))).toEqual({ ok: false, error: "OpenAI: 401 Unauthorized · no key" });
  });
});
