import { afterEach, describe, expect, it } from "vitest";
import { invoke, InvokeError } from "./invoke";
import type { PageApi } from "./page-api";

function withPageApi(impl: PageApi["invoke"] | undefined): void {
  const api = impl ? ({ invoke: impl } as Partial<PageApi>) : undefined;
  Object.defineProperty(window, "__NEMBROSA__", { value: api, configurable: true });
}

afterEach(() => withPageApi(undefined));

describe("invoke", () => {
  it("passes the command and empty arguments through and returns the reply", async () => {
    const calls: unknown[][] = [];
    withPageApi(async (...a) => {
      calls.push(a);
      return "1.2.1";
    });
    await expect(invoke("plugin:app|version")).resolves.toBe("1.2.1");
    expect(calls).toEqual([["plugin:app|version", {}]]);
  });

  it.each([
    ["a text", "Command x not found", "Command x not found", undefined],
    ["a {code, message} object", { code: "E_ACL", message: "not allowed" }, "not allowed", "E_ACL"],
    ["an object without code", { message: "boom" }, "boom", undefined],
    ["an Error", new Error("lost"), "lost", undefined],
    ["anything else", 42, "42", undefined],
  ])("turns a rejection with %s into an InvokeError", async (_what, rejection, message, code) => {
    withPageApi(() => Promise.reject(rejection));
    const err = await invoke("plugin:app|name").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(InvokeError);
    expect(err).toMatchObject({ message, code, command: "plugin:app|name" });
  });

  it("rejects with a clear error when the page API is missing", async () => {
    const err = await invoke("plugin:app|version").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(InvokeError);
    expect((err as Error).message).toMatch(/page API/);
  });
});
