// The AI clients in the real program: requests leave through its HTTP plugin to
// a loopback stand-in of the three services (fake_ai.mjs); Claude's fixed
// address is pointed at it by the test build's setting.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { startFakeAi } from "./fake_ai.mjs";
import { appUnderTest } from "./harness.mjs";

let ai;
before(async () => {
  ai = await startFakeAi();
  // Read by the harness when it starts the driver, which starts the program.
  process.env.NEMBROSA_TEST_CLAUDE_API = ai.url;
});
const app = appUnderTest("ai", { before, after });
after(() => ai?.close());
beforeEach(() => ai.reset());

const connection = (platform, fields = {}) => ({
  platform,
  model: "m-1",
  contextTokens: 65536,
  claudeApiKey: "",
  ollamaBaseUrl: ai.url,
  openaiBaseUrl: `${ai.url}/v1/`,
  openaiApiKey: "",
  ...fields,
});

// Runs one client call in the page: {ok, value | error, pieces, ms}.
function inPage(c, call, prompt, limits = null) {
  return app.s.evaluate(
    async (c, call, prompt, limits) => {
      const m = await import("/assets/ai.js");
      const client = m.makeAiClient(c, limits ?? m.DEFAULT_LIMITS);
      const pieces = [];
      const started = performance.now();
      try {
        const value = call === "stream" ? await client.stream(prompt, (p) => pieces.push(p)) : await client.ask(prompt);
        return { ok: true, value, pieces, ms: performance.now() - started };
      } catch (e) {
        return { ok: false, error: String(e?.message ?? e), name: e?.name, pieces, ms: performance.now() - started };
      }
    },
    c,
    call,
    prompt,
    limits,
  );
}

describe("AI services through the program's HTTP plugin", () => {
  // The window asks the program for Claude's stand-in before it draws its root view.
  before(() => app.s.waitFor(() => document.getElementById("root")?.childElementCount > 0, { what: "the window's root view" }));

  for (const platform of ["claude", "openai", "ollama"]) {
    test(`${platform}: a streamed answer arrives piece by piece, lines cut across reads`, async () => {
      ai.script({ pieces: ["Ré", "sumé ", "done"], splitWrites: true });
      const key = platform === "claude" ? { claudeApiKey: "sk-loop" } : platform === "openai" ? { openaiApiKey: "sk-loop" } : {};
      const got = await inPage(connection(platform, key), "stream", "Sum up");
      assert.deepEqual(got.ok ? { value: got.value, pieces: got.pieces } : got, { value: "Résumé done", pieces: ["Ré", "sumé ", "done"] });
      const [request] = ai.requests;
      assert.equal(request.service, platform);
      assert.equal(request.body.stream, true);
      if (platform === "claude") {
        assert.equal(request.headers["x-api-key"], "sk-loop");
        assert.equal(request.headers["anthropic-version"], "2023-06-01");
        // The blank Origin and Referer are not sent at all.
        assert.equal(request.headers.origin, undefined);
        assert.equal(request.headers.referer, undefined);
      } else if (platform === "openai") {
        assert.equal(request.path, "/v1/chat/completions");
        assert.equal(request.headers.authorization, "Bearer sk-loop");
        assert.equal(request.body.max_tokens, 8192);
      } else {
        assert.equal(request.headers.origin, "http://127.0.0.1");
        assert.deepEqual(request.body.options, { num_ctx: 65536, num_predict: 8192 });
      }
    });
  }

  test("an error status gives the labelled error with the service's message", async () => {
    ai.script({ status: 401, message: "invalid x-api-key" });
    const got = await inPage(connection("claude", { claudeApiKey: "bad" }), "ask", "Hi");
    assert.deepEqual({ ok: got.ok, error: got.error }, { ok: false, error: "Claude: 401 Unauthorized · invalid x-api-key" });
  });

  test("a key for another computer over plain HTTP is refused before anything leaves", async () => {
    const got = await inPage(connection("openai", { openaiApiKey: "sk-secret", openaiBaseUrl: "http://192.0.2.1:9/v1" }), "ask", "Hi");
    assert.equal(got.ok, false);
    assert.match(got.error, /192\.0\.2\.1:9.*https/);
    assert.equal(ai.requests.length, 0);
  });

  for (const hang of ["before-headers", "after-pieces"]) {
    test(`a service that hangs ${hang} is ended by the inactivity limit, cancelled in the program, and a retry works`, async () => {
      ai.script({ pieces: ["partial "], hang }, { pieces: ["second ", "try"] });
      const limits = { connectMs: 5_000, inactivityMs: 2_000 };
      const hung = await inPage(connection("ollama"), "stream", "Hi", limits);
      assert.equal(hung.ok, false);
      assert.equal(hung.name, "AiLimitError");
      assert.equal(hung.error, "The AI service sent nothing for 2 s, so the request was stopped. Try again.");
      assert.deepEqual(hung.pieces, hang === "after-pieces" ? ["partial "] : []);
      // The program dropped the connection: the cancel reached the transfer.
      await ai.waitClosed(0, 15_000);
      const retry = await inPage(connection("ollama"), "stream", "Hi", limits);
      assert.deepEqual({ ok: retry.ok, value: retry.value }, { ok: true, value: "second try" });
    });
  }

  test("the dictation clean-up of the program's settings: a clean answer, and the raw text when the service hangs", async () => {
    const settings = await app.s.evaluate(async (url) => {
      const m = await import("/assets/ai.js");
      const s = m.defaultAiSettings();
      s.connection = { ...s.connection, platform: "ollama", model: "m-1", ollamaBaseUrl: url };
      s.tasks.dictation = { ...s.tasks.dictation, enabled: true, prompt: "Clean: {text}" };
      const store = await window.__NEMBROSA__.store.load("app_config.json");
      await store.set("ai", s);
      return s;
    }, ai.url);
    assert.equal(settings.tasks.dictation.enabled, true);
    const cleanUp = (text) =>
      app.s.evaluate(async (text) => {
        const m = await import("/assets/ai.js");
        const started = performance.now();
        const out = await m.cleanUpDictation(text);
        return { out, ms: performance.now() - started };
      }, text);
    ai.script({ text: "So, we meet on Thursday." });
    assert.equal((await cleanUp("so um we meet on thursday")).out, "So, we meet on Thursday.");
    assert.equal(ai.requests[0].body.prompt, "Clean: so um we meet on thursday");
    ai.script({ hang: "before-headers" });
    const hung = await cleanUp("raw words");
    assert.equal(hung.out, "raw words");
    // Within the clean-up's total limit, and the hung request was dropped.
    assert.ok(hung.ms < 20_000, `the clean-up took ${hung.ms} ms`);
    await ai.waitClosed(1, 15_000);
  });
});
