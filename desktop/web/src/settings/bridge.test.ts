import { describe, expect, it, vi } from "vitest";
import { MockBackend } from "../shell/mock";
import { bridgeFor, settle } from "../test/mock-window";

function twoWindows(contents: Record<string, unknown> = {}) {
  const backend = new MockBackend({ stores: { "app_config.json": contents } });
  return {
    backend,
    main: bridgeFor(backend.pageApi("main")),
    prompt: bridgeFor(backend.pageApi("meeting-prompt")),
    indicator: bridgeFor(backend.pageApi("dictation-indicator")),
  };
}

describe("config bridge", () => {
  it("reads stored values, defaults for absent keys and null for a stored null", async () => {
    const { main } = twoWindows({ "model.gpuDevice": null, "transcript.textSize": null, "general.theme": "dark" });
    expect(await main.open()).toBe(true);
    expect(main.get("model.gpuDevice", null)).toBeNull();
    expect(main.get("transcript.textSize", "md")).toBeNull();
    expect(main.get("general.theme", "auto")).toBe("dark");
    expect(main.get("transcript.showSpeakers", true)).toBe(true);
    // Reading a default never writes it.
    expect(main.has("transcript.showSpeakers")).toBe(false);
  });

  it("writes through to the store, and every other window hears it by the change notice", async () => {
    const { backend, main, prompt } = twoWindows();
    await Promise.all([main.open(), prompt.open()]);
    const heard = vi.fn();
    prompt.subscribe("general.theme", heard);

    main.set("general.theme", "dark");
    expect(main.get("general.theme", "auto")).toBe("dark");
    await settle();
    expect(backend.storeContents()["general.theme"]).toBe("dark");
    expect(prompt.get("general.theme", "auto")).toBe("dark");
    expect(heard).toHaveBeenCalled();

    main.remove("general.theme");
    await settle();
    expect("general.theme" in backend.storeContents()).toBe(false);
    expect(prompt.get("general.theme", "auto")).toBe("auto");

    // A backend module's own write reaches the mirrors the same way.
    backend.setKey("server.cpuVariant", "sse");
    await settle();
    expect([main.get("server.cpuVariant", "auto"), prompt.get("server.cpuVariant", "auto")]).toEqual(["sse", "sse"]);
  });

  it("unsubscribing stops the calls", async () => {
    const { main } = twoWindows();
    await main.open();
    const cb = vi.fn();
    const off = main.subscribe("general.theme", cb);
    main.set("general.theme", "light");
    off();
    main.set("general.theme", "dark");
    expect(cb).toHaveBeenCalledTimes(1);
  });

  it("a window without store access runs on defaults and keeps writes in its mirror", async () => {
    const { backend, indicator } = twoWindows({ "general.theme": "dark" });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await indicator.open()).toBe(false);
    expect(error.mock.calls[0]?.[0]).toBe("failed to load the config store:");
    expect(indicator.get("general.theme", "auto")).toBe("auto");
    indicator.set("general.theme", "light");
    expect(indicator.get("general.theme", "auto")).toBe("light");
    await settle();
    expect(backend.storeContents()["general.theme"]).toBe("dark");
    // Nor does it follow outside edits.
    backend.editFileOutside({ "general.theme": "auto" });
    await settle();
    expect(indicator.get("general.theme", "auto")).toBe("light");
  });

  describe('"config-changed"', () => {
    it.each([
      ["a changed value is taken", { a: 1 }, { a: 2 }, { a: 2 }, ["a"]],
      ["a key gone from the file is deleted", { a: 1, b: true }, { b: true }, { b: true }, ["a"]],
      ["a new key is added", {}, { c: null }, { c: null }, ["c"]],
      ["equal values call nobody", { a: { x: 1, y: [1, 2] } }, { a: { x: 1, y: [1, 2] } }, { a: { x: 1, y: [1, 2] } }, []],
      ["the same fields in another order are a change of text", { ai: { x: 1, y: 2 } }, { ai: { y: 2, x: 1 } }, { ai: { x: 1, y: 2 } }, ["ai"]],
      ["a missing payload counts as an empty object", { a: 1 }, null, {}, ["a"]],
    ])("%s", async (_what, before, payload, after, called) => {
      const { backend, main } = twoWindows(before);
      await main.open();
      const calls: string[] = [];
      for (const k of ["a", "b", "c", "ai"]) main.subscribe(k, () => calls.push(k));
      backend.emit("config-changed", payload);
      await settle();
      for (const [k, v] of Object.entries(after)) expect(main.get(k, "absent")).toEqual(v);
      for (const k of ["a", "b", "c", "ai"].filter((k) => !(k in after))) expect(main.has(k)).toBe(false);
      expect(calls.sort()).toEqual([...called].sort());
    });

    it("writes nothing back to the store", async () => {
      const { backend, main } = twoWindows({ a: 1 });
      await main.open();
      const before = backend.calls.length;
      backend.emit("config-changed", { a: 5 });
      await settle();
      expect(backend.calls.slice(before).filter((c) => c.cmd.startsWith("plugin:store|"))).toEqual([]);
    });
  });
});
