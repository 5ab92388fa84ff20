// Clients of the three AI services (Claude, an OpenAI-compatible server, Ollama),
// one prompt each, through the shell's HTTP plugin so requests leave from the
// program. Every request carries a connect limit and an inactivity limit; a
// limit that runs out aborts the page's fetch, which cancels the transfer in
// the program.
import { catalogueText } from "../i18n/catalogue";
import { http } from "../shell/plugins";
import { errorText, isObject } from "../shared/values";
import { outputTokenBudget } from "./budget";
import { DEFAULT_OPENAI_BASE_URL, type AiConnection } from "./settings";

export interface AiClient {
  // The whole answer text.
  ask(prompt: string): Promise<string>;
  // Every non-empty piece as it arrives; answers all of them joined.
  stream(prompt: string, onPiece: (piece: string) => void): Promise<string>;
}

export type AiTestResult = { ok: true; ms: number; reply: string } | { ok: false; error: string };

export interface RequestLimits {
  // To open the connection (the program's connect time-out).
  connectMs: number;
  // Longest silence: no headers and no body bytes for this long is a hung service.
  inactivityMs: number;
  // The whole request; only for short tasks someone waits on.
  totalMs?: number;
}

// Reaching a service takes well under a second; ten covers a slow network.
const CONNECT_MS = 10_000;
// A single answer is one long silence while the model writes it (a part of a long
// summary on a slow local model), so the limit is long; still under the program's
// own 120 s stall limit, so this clearer message comes first.
const INACTIVITY_MS = 90_000;
// Dictation waits for its clean-up before it types anything.
const DICTATION_TOTAL_MS = 15_000;

// Summaries and questions: a long streamed answer is never cut while pieces come.
export const DEFAULT_LIMITS: RequestLimits = { connectMs: CONNECT_MS, inactivityMs: INACTIVITY_MS };
export const DICTATION_LIMITS: RequestLimits = { connectMs: CONNECT_MS, inactivityMs: INACTIVITY_MS, totalMs: DICTATION_TOTAL_MS };

const CLAUDE_API = "https://api.anthropic.com";
const OPENAI_HOST = "api.openai.com";
const ANTHROPIC_VERSION = "2023-06-01";
const ERROR_DETAIL_CHARS = 300;
const TEST_PROMPT = "Reply with the single word OK.";
const TEST_REPLY_CHARS = 40;

// Test builds point Claude at a loopback fake (see test-endpoints.ts).
let claudeApi = CLAUDE_API;
export function setClaudeApiForTests(base: string | null): void {
  claudeApi = base ? withoutTrailingSlashes(base) : CLAUDE_API;
}

// A limit that ran out; the request was cancelled.
export class AiLimitError extends Error {
  constructor(
    readonly limit: "inactivity" | "total",
    readonly ms: number,
  ) {
    const seconds = Math.round(ms / 1000);
    super(limit === "total" ? catalogueText("aiServiceTooSlow", { seconds }) : catalogueText("aiServiceSilent", { seconds }));
    this.name = "AiLimitError";
  }
}

function withoutTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, "");
}

function isLocalHost(hostname: string): boolean {
  const h = hostname.toLowerCase().replace(/\.$/, "");
  return h === "localhost" || h.endsWith(".localhost") || /^127\.\d+\.\d+\.\d+$/.test(h) || h === "[::1]";
}

// An API key goes over plain HTTP to this machine only.
function refusePlainKey(url: string, key: string): void {
  if (!key) return;
  const u = new URL(url);
  if (u.protocol === "http:" && !isLocalHost(u.hostname)) throw new Error(catalogueText("aiKeyNeedsHttps", { host: u.host }));
}

// Aborts the request when a limit runs out; every byte that arrives resets the silence.
class Watchdog {
  private readonly controller = new AbortController();
  private silence: ReturnType<typeof setTimeout> | undefined;
  private total: ReturnType<typeof setTimeout> | undefined;
  failure: AiLimitError | null = null;

  constructor(private readonly limits: RequestLimits) {
    this.touch();
    if (limits.totalMs !== undefined) this.total = setTimeout(() => this.expire(new AiLimitError("total", limits.totalMs ?? 0)), limits.totalMs);
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  touch(): void {
    if (this.failure) return;
    clearTimeout(this.silence);
    this.silence = setTimeout(() => this.expire(new AiLimitError("inactivity", this.limits.inactivityMs)), this.limits.inactivityMs);
  }

  stop(): void {
    clearTimeout(this.silence);
    clearTimeout(this.total);
  }

  private expire(error: AiLimitError): void {
    if (this.failure) return;
    this.failure = error;
    this.stop();
    this.controller.abort(error);
  }

  // The same response, its body passing by the watchdog.
  watch(response: Response): Response {
    const source = response.body;
    if (!source) return response;
    const reader = source.getReader();
    const body = new ReadableStream<Uint8Array>({
      pull: async (controller) => {
        const { value, done } = await reader.read();
        if (done) {
          this.stop();
          controller.close();
          return;
        }
        this.touch();
        controller.enqueue(value);
      },
      cancel: (reason) => reader.cancel(reason),
    });
    return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
  }
}

// One request to one service: where, how, and how to read the answer.
interface Service {
  label: "Claude" | "OpenAI" | "Ollama";
  url: string;
  key: string;
  headers: Record<string, string>;
  body(stream: boolean): Record<string, unknown>;
  single(reply: unknown): string;
  // The piece one stream line carries, or "".
  piece(line: string): string;
}

function parsed(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function at(value: unknown, ...path: (string | number)[]): unknown {
  let v = value;
  for (const step of path) {
    if (typeof step === "number") v = Array.isArray(v) ? v[step] : undefined;
    else v = isObject(v) ? v[step] : undefined;
  }
  return v;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");

// A server-sent event's payload, or null for other lines.
function eventData(line: string): string | null {
  return line.startsWith("data:") ? line.slice(5).trim() : null;
}

function claude(c: AiConnection, prompt: string): Service {
  return {
    label: "Claude",
    url: `${claudeApi}/v1/messages`,
    key: c.claudeApiKey,
    // Blank Origin and Referer: the service treats a browser's request differently.
    headers: { Origin: "", Referer: "", "X-API-Key": c.claudeApiKey, "anthropic-version": ANTHROPIC_VERSION, "Content-Type": "application/json" },
    body: (stream) => ({ model: c.model, max_tokens: outputTokenBudget(c.contextTokens), stream, messages: [{ role: "user", content: prompt }] }),
    single: (reply) => text(at(reply, "content", 0, "text")),
    piece: (line) => {
      const data = eventData(line);
      if (data === null) return "";
      const event = parsed(data);
      return at(event, "type") === "content_block_delta" ? text(at(event, "delta", "text")) : "";
    },
  };
}

function openai(c: AiConnection, prompt: string): Service {
  const url = `${withoutTrailingSlashes(c.openaiBaseUrl.trim() || DEFAULT_OPENAI_BASE_URL)}/chat/completions`;
  // OpenAI's own API names the answer limit differently from every other server.
  const limitName = new URL(url).hostname.toLowerCase() === OPENAI_HOST ? "max_completion_tokens" : "max_tokens";
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (c.openaiApiKey) headers.Authorization = `Bearer ${c.openaiApiKey}`;
  return {
    label: "OpenAI",
    url,
    key: c.openaiApiKey,
    headers,
    body: (stream) => ({ model: c.model, [limitName]: outputTokenBudget(c.contextTokens), stream, messages: [{ role: "user", content: prompt }] }),
    single: (reply) => text(at(reply, "choices", 0, "message", "content")),
    piece: (line) => {
      const data = eventData(line);
      if (data === null || data === "[DONE]") return "";
      return text(at(parsed(data), "choices", 0, "delta", "content"));
    },
  };
}

function ollama(c: AiConnection, prompt: string): Service {
  return {
    label: "Ollama",
    url: `${withoutTrailingSlashes(c.ollamaBaseUrl.trim())}/api/generate`,
    key: "",
    headers: { "Content-Type": "application/json", Origin: "http://127.0.0.1" },
    body: (stream) => ({ model: c.model, prompt, stream, options: { num_ctx: c.contextTokens, num_predict: outputTokenBudget(c.contextTokens) } }),
    single: (reply) => text(at(reply, "response")),
    piece: (line) => (line.trim() ? text(at(parsed(line), "response")) : ""),
  };
}

function serviceFor(c: AiConnection, prompt: string): Service {
  if (c.platform === "ollama") return ollama(c, prompt);
  if (c.platform === "openai") return openai(c, prompt);
  return claude(c, prompt);
}

function post(service: Service, stream: boolean, limits: RequestLimits, read: (response: Response) => Promise<string>): Promise<string> {
  const watchdog = new Watchdog(limits);
  return (async () => {
    try {
      const response = watchdog.watch(
        await http.fetch(service.url, {
          method: "POST",
          headers: service.headers,
          body: JSON.stringify(service.body(stream)),
          signal: watchdog.signal,
          connectTimeout: limits.connectMs,
        }),
      );
      watchdog.touch();
      if (!response.ok) throw await aiHttpError(service.label, response);
      return await read(response);
    } catch (e) {
      throw watchdog.failure ?? e;
    } finally {
      watchdog.stop();
    }
  })();
}

// The client for the connection as it is now; `limits` bound every request it makes.
export function makeAiClient(connection: AiConnection, limits: RequestLimits = DEFAULT_LIMITS): AiClient {
  // Built per prompt, so a bad address or a key over plain HTTP fails before anything leaves.
  const prepare = async (prompt: string): Promise<Service> => {
    const service = serviceFor(connection, prompt);
    refusePlainKey(service.url, service.key);
    return service;
  };
  return {
    ask: async (prompt) => {
      const service = await prepare(prompt);
      return post(service, false, limits, async (r) => service.single(parsed(await r.text())));
    },
    stream: async (prompt, onPiece) => {
      const service = await prepare(prompt);
      return post(service, true, limits, async (r) => {
        let all = "";
        await readStreamLines(r, (line) => {
          const piece = service.piece(line);
          if (!piece) return;
          all += piece;
          onPiece(piece);
        });
        return all;
      });
    },
  };
}

// Feeds the body to `onLine` line by line: a character split across reads
// arrives whole, one trailing carriage return is dropped.
export async function readStreamLines(response: Response, onLine: (line: string) => void): Promise<void> {
  if (!response.body) {
    onLine(await response.text());
    return;
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  let rest = "";
  const emit = (line: string) => onLine(line.endsWith("\r") ? line.slice(0, -1) : line);
  for (;;) {
    const { value, done } = await reader.read();
    rest += done ? decoder.decode() : decoder.decode(value, { stream: true });
    let cut = rest.indexOf("\n");
    while (cut >= 0) {
      emit(rest.slice(0, cut));
      rest = rest.slice(cut + 1);
      cut = rest.indexOf("\n");
    }
    if (done) break;
  }
  if (rest) emit(rest);
}

// The error for a response whose status is not a success: label, status and,
// when the body says more, the first characters of what it says.
export async function aiHttpError(label: string, response: Response): Promise<Error> {
  let detail = "";
  try {
    const body = await response.text();
    const json = parsed(body);
    const error = at(json, "error");
    const message = at(error, "message");
    if (typeof message === "string") detail = message;
    else if (typeof error === "string") detail = error;
    else if (error !== undefined && error !== null) detail = JSON.stringify(error);
    else detail = body;
  } catch {
    detail = "";
  }
  const head = `${label}: ${response.status} ${response.statusText}`;
  return new Error(detail ? `${head} · ${Array.from(detail).slice(0, ERROR_DETAIL_CHARS).join("")}` : head);
}

// One short request, timed.
export async function testAiConnection(connection: AiConnection, limits: RequestLimits = DEFAULT_LIMITS): Promise<AiTestResult> {
  const started = performance.now();
  try {
    const reply = await makeAiClient(connection, limits).ask(TEST_PROMPT);
    return { ok: true, ms: Math.round(performance.now() - started), reply: Array.from(reply.trim()).slice(0, TEST_REPLY_CHARS).join("") };
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
}
