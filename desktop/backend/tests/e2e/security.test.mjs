// The release content-security policy and the command channel's key check.
import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { appUnderTest } from "./harness.mjs";

const app = appUnderTest("security", { before, after });

async function counter() {
  const r = await app.s.invoke("test_counter", {});
  assert.equal(r.ok, true, JSON.stringify(r.error));
  assert.equal(typeof r.value, "number");
  return r.value;
}

describe("content-security policy", () => {
  test("blocks inline script and eval but allows WebAssembly and inline style", async () => {
    // The page has no policy of its own: whatever is enforced came with the response.
    assert.equal(await app.s.execute(() => document.querySelectorAll("meta[http-equiv]").length), 0);
    const r = await app.s.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        violations.push({ directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI }),
      );
      const script = document.createElement("script");
      script.textContent = "window.__e2eInlineRan = true;";
      document.body.appendChild(script);

      let evalResult;
      try {
        evalResult = `ran: ${eval("6 * 7")}`;
      } catch (e) {
        evalResult = `threw ${e?.name}`;
      }
      let functionResult;
      try {
        functionResult = `ran: ${new Function("return 1")()}`;
      } catch (e) {
        functionResult = `threw ${e?.name}`;
      }

      // The smallest valid module: magic and version.
      let wasm;
      try {
        await WebAssembly.compile(new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]));
        wasm = "compiled";
      } catch (e) {
        wasm = `threw ${e?.name}: ${e?.message}`;
      }

      const style = document.createElement("style");
      style.textContent = "#e2e-styled { outline: 3px solid rgb(1, 2, 3); }";
      document.head.appendChild(style);
      const probe = document.createElement("div");
      probe.id = "e2e-styled";
      probe.setAttribute("style", "margin-left: 7px");
      document.body.appendChild(probe);
      const css = getComputedStyle(probe);

      // Violation events are queued as tasks.
      await new Promise((resolve) => setTimeout(resolve, 200));
      return {
        inlineRan: window.__e2eInlineRan === true,
        evalResult,
        functionResult,
        wasm,
        outline: css.outlineColor,
        margin: css.marginLeft,
        violations,
      };
    });
    assert.equal(r.inlineRan, false, "an inline script ran");
    assert.equal(r.evalResult, "threw EvalError");
    assert.equal(r.functionResult, "threw EvalError");
    assert.equal(r.wasm, "compiled");
    assert.equal(r.outline, "rgb(1, 2, 3)", "an inline style element was not applied");
    assert.equal(r.margin, "7px", "a style attribute was not applied");
    const scriptViolations = r.violations.filter((v) => v.directive.startsWith("script-src"));
    assert.ok(scriptViolations.some((v) => v.blocked === "inline"), JSON.stringify(r.violations));
    assert.ok(scriptViolations.some((v) => v.blocked === "eval"), JSON.stringify(r.violations));
  });

  test("blocks the page's own requests to outside addresses", async (t) => {
    let hits = 0;
    const server = http.createServer((req, res) => {
      hits++;
      res.writeHead(200, { "Access-Control-Allow-Origin": "*" }).end("reached");
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    t.after(() => server.close());
    const url = `http://127.0.0.1:${server.address().port}/`;
    const r = await app.s.evaluate(
      (u) =>
        fetch(u, { method: "POST", body: "x" }).then(
          (res) => `status ${res.status}`,
          (e) => `failed: ${e.name}`,
        ),
      url,
    );
    assert.equal(r, "failed: TypeError");
    assert.equal(hits, 0, "the request left the page");
  });
});

describe("command channel", () => {
  test("a POST without the right key is refused and runs nothing", async () => {
    const first = await counter();
    const attempts = await app.s.evaluate(async () => {
      const post = (headers) =>
        fetch("ipc://localhost/test_counter", {
          method: "POST",
          headers: { "Content-Type": "application/json", ...headers },
          body: "{}",
        }).then(
          async (res) => ({ status: res.status, body: await res.text() }),
          (e) => ({ error: e.name }),
        );
      return [
        await post({}),
        await post({ "Nembrosa-Invoke-Key": "wrong" }),
        await post({ "Nembrosa-Invoke-Key": "" }),
        await post({ "Nembrosa-Invoke-Key": "0".repeat(64) }),
        await post({ "nembrosa-invoke-key": crypto.randomUUID() }),
      ];
    });
    for (const a of attempts) {
      // Refused with 403, or the page is not even shown the reply; never a result.
      assert.ok(a.status === 403 || a.error === "TypeError", `a keyless POST got ${JSON.stringify(a)}`);
    }
    assert.equal(await counter(), first + 1, "a refused POST ran test_counter");
  });
});
