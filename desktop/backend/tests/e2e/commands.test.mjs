// The command channel as the page sees it: replies, rejections, concurrency.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { appUnderTest } from "./harness.mjs";

const app = appUnderTest("commands", { before, after });

describe("invoke", () => {
  test("test_echo returns its value as JSON", async () => {
    const values = [
      ["text", "hello"],
      ["empty text", ""],
      ["unicode and escapes", 'é ü 中文 🎤 "quoted" back\\slash \n\t\u0000 end'],
      ["integer", 42],
      ["largest safe integer", Number.MAX_SAFE_INTEGER],
      ["negative fraction", -0.125],
      ["true", true],
      ["null", null],
      ["empty array", []],
      ["nested", { a: [1, "two", null, false, { x: 1.5, y: [[]] }], "key with space": { "": "empty key" } }],
      ["a megabyte of text", "x".repeat(1 << 20)],
    ];
    for (const [what, value] of values) {
      const r = await app.s.invoke("test_echo", { value });
      assert.equal(r.ok, true, `${what}: rejected with ${JSON.stringify(r.error)}`);
      assert.deepEqual(r.value, value, what);
    }
  });

  test("refusals reject with the documented text", async () => {
    const cases = [
      ["no_such_command", {}, "Command no_such_command not found"],
      // Near misses of a real command are unknown too.
      ["test_echo_x", { value: 1 }, "Command test_echo_x not found"],
      ["TEST_ECHO", { value: 1 }, "Command TEST_ECHO not found"],
      ["plugin:window|set_theme", { theme: "dark" }, "Command plugin:window|set_theme not allowed by ACL"],
    ];
    for (const [cmd, args, text] of cases) {
      const r = await app.s.invoke(cmd, args);
      assert.equal(r.ok, false, `${cmd} resolved with ${JSON.stringify(r.value)}`);
      const message = typeof r.error === "string" ? r.error : r.error?.message;
      assert.equal(message, text, `${cmd}: ${JSON.stringify(r.error)}`);
    }
  });

  test("a pending async command does not hold up others", async () => {
    const SLEEP_MS = 20_000;
    await app.s.execute((ms) => {
      window.__e2eSleep = { started: performance.now(), done: null };
      window.__NEMBROSA__.invoke("test_sleep", { ms }).then(
        (value) => (window.__e2eSleep.done = { ok: true, value, at: performance.now() }),
        (error) => (window.__e2eSleep.done = { ok: false, error: String(error?.message ?? error), at: performance.now() }),
      );
    }, SLEEP_MS);

    const quick = await app.s.evaluate(async () => {
      const started = performance.now();
      const replies = [];
      for (let i = 0; i < 5; i++) replies.push(await window.__NEMBROSA__.invoke("test_echo", { value: i }));
      // And some at once, answered in any order but each with its own value.
      replies.push(...(await Promise.all([5, 6, 7].map((value) => window.__NEMBROSA__.invoke("test_echo", { value })))));
      return { replies, ms: performance.now() - started, sleepDone: window.__e2eSleep.done };
    });
    assert.deepEqual(quick.replies, [0, 1, 2, 3, 4, 5, 6, 7]);
    assert.ok(quick.ms < 1000, `8 echoes took ${quick.ms} ms while a sleep was pending`);
    assert.equal(quick.sleepDone, null, "the sleep finished too early");

    const done = await app.s.evaluate(
      () =>
        new Promise((resolve) => {
          const poll = () => (window.__e2eSleep.done ? resolve(window.__e2eSleep) : setTimeout(poll, 100));
          poll();
        }),
    );
    assert.deepEqual({ ok: done.done.ok, value: done.done.value }, { ok: true, value: null }, JSON.stringify(done.done));
    const took = done.done.at - done.started;
    assert.ok(took >= SLEEP_MS - 50 && took < SLEEP_MS + 5000, `test_sleep took ${took} ms`);
  });

  test("an async command can reject after its dispatcher returned", async () => {
    const r = await app.s.invoke("test_fail_async", {});
    assert.equal(r.ok, false, `resolved with ${JSON.stringify(r.value)}`);
    assert.equal(typeof r.error, "string", `rejection is not a string: ${JSON.stringify(r.error)}`);
    assert.ok(r.error.length > 0);
    assert.ok(r.ms >= 90, `rejected after ${r.ms} ms, before the async work could have run`);
    // The channel still works after a late rejection.
    const again = await app.s.invoke("test_echo", { value: "after" });
    assert.deepEqual([again.ok, again.value], [true, "after"]);
  });
});
