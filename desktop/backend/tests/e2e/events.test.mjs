// Events between the backend and the page, and which page emits reach native code.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { appUnderTest, until } from "./harness.mjs";

const app = appUnderTest("events", { before, after });

// Page-side helper: collects events named `name` into window.__e2eEvents[name].
function listen(name) {
  return app.s.evaluate(async (event) => {
    window.__e2eEvents ??= {};
    window.__e2eUnlisten ??= {};
    window.__e2eEvents[event] = [];
    window.__e2eUnlisten[event] = await window.__NEMBROSA__.event.listen(event, (e) =>
      window.__e2eEvents[event].push({ event: e.event, payload: e.payload }),
    );
    return typeof window.__e2eUnlisten[event];
  }, name);
}

const received = (name) => app.s.execute((event) => window.__e2eEvents[event], name);

async function nativeEvents() {
  const r = await app.s.invoke("test_native_events", {});
  assert.equal(r.ok, true, JSON.stringify(r.error));
  return r.value;
}

describe("events", () => {
  test("a backend event reaches page listeners with its payload, until unlisten", async () => {
    assert.equal(await listen("e2e-ping"), "function");
    const payload = { n: 1, text: "é 🎤", list: [1, null, { deep: true }] };
    assert.equal((await app.s.invoke("test_emit", { event: "e2e-ping", payload })).ok, true);
    await app.s.waitFor(() => window.__e2eEvents["e2e-ping"].length > 0, { what: "e2e-ping on the page" });
    assert.deepEqual(await received("e2e-ping"), [{ event: "e2e-ping", payload }]);

    // Other event names stay with their own listeners.
    await listen("e2e-other");
    await app.s.invoke("test_emit", { event: "e2e-other", payload: 2 });
    await app.s.waitFor(() => window.__e2eEvents["e2e-other"].length > 0, { what: "e2e-other on the page" });
    assert.equal((await received("e2e-ping")).length, 1);

    await app.s.execute(() => window.__e2eUnlisten["e2e-ping"]());
    await app.s.invoke("test_emit", { event: "e2e-ping", payload: "after unlisten" });
    // Delivery goes through the same queue as this marker, so once it has arrived the other would have.
    await app.s.invoke("test_emit", { event: "e2e-other", payload: "marker" });
    await app.s.waitFor(() => window.__e2eEvents["e2e-other"].length > 1, { what: "the marker event" });
    assert.equal((await received("e2e-ping")).length, 1, "a listener got an event after unlisten");
  });

  test("page emits reach native listeners only for allowed events", async () => {
    const before = (await nativeEvents()).length;
    const emit = (name, payload) =>
      app.s.evaluate(
        (n, p) =>
          window.__NEMBROSA__.event.emit(n, p).then(
            () => "resolved",
            (e) => `rejected: ${typeof e === "string" ? e : e?.message ?? JSON.stringify(e)}`,
          ),
        name,
        payload,
      );

    // The refused one goes first: had it been delivered, it would show up before the allowed one.
    // Near misses of allowed names too: the allow-list is an exact match.
    for (const name of ["record_finish", "e2e-anything", "ABORT_DOWNLOAD", "abort_download ", "abort_download_x"]) {
      assert.match(await emit(name, { path: "/tmp/x.wav" }), /^rejected: /, `a page emit of "${name}" was accepted`);
    }
    assert.equal(await emit("abort_download", { id: "model-base" }), "resolved");

    const seen = async () => (await nativeEvents()).slice(before);
    const events = await until(
      async () => {
        const list = await seen();
        return list.some((e) => e.event === "abort_download") ? list : null;
      },
      "the native abort_download event",
      { timeoutMs: 5000 },
    ).catch(seen);
    assert.deepEqual(events, [{ event: "abort_download", payload: { id: "model-base" } }]);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual((await nativeEvents()).slice(before), events, "a late native event arrived");
  });
});
