import { describe, expect, it } from "vitest";
import { resetApplication, type ResetSteps } from "./reset";

// Records the order of the steps; `failing` names the steps that reject.
function steps(modelPath: string | null, failing: string[] = []) {
  const done: string[] = [];
  const storage = new Map<string, string>([["migrations", "7"]]);
  if (modelPath !== null) storage.set("model_path", modelPath);
  const step =
    <A extends unknown[]>(name: string, what: (...a: A) => string = () => name) =>
    async (...a: A) => {
      if (failing.includes(name)) throw new Error(`${name} failed`);
      done.push(what(...a));
    };
  const s: ResetSteps = {
    stopHandoff: step("stop"),
    clearStore: step("clear"),
    removeCredential: step("credential", (n) => `credential ${n}`),
    modelsFolder: async () => "/home/u/.local/share/nd/models/",
    removeFile: step("remove", (p) => `remove ${p}`),
    storage: { getItem: (k) => storage.get(k) ?? null, clear: () => (done.push("storage"), storage.clear()) },
    load: (url) => void done.push(`load ${url}`),
  };
  return { s, done, storage };
}

describe("the reset", () => {
  it("stops the handoff, clears the store and both keys, deletes the early model file, clears storage and loads /", async () => {
    const r = steps("/home/u/.local/share/nd/models/old.bin");
    await resetApplication(r.s);
    expect(r.done).toEqual(["stop", "clear", "credential ai.claudeApiKey", "credential ai.openaiApiKey", "remove /home/u/.local/share/nd/models/old.bin", "storage", "load /"]);
    expect(r.storage.size).toBe(0);
  });

  it.each([
    ["/home/u/Documents/talk.wav"],
    ["/home/u/.local/share/nd/models/../../../Documents/talk.wav"],
    ["/home/u/.local/share/nd/models"],
    ["models/old.bin"],
  ])("keeps an early model path outside the models folder: %s", async (path) => {
    const r = steps(path);
    await resetApplication(r.s);
    expect(r.done.some((d) => d.startsWith("remove"))).toBe(false);
    expect(r.done.at(-1)).toBe("load /");
  });

  it.each([
    [["stop"], ["clear", "credential ai.claudeApiKey", "credential ai.openaiApiKey", "remove /home/u/.local/share/nd/models/old.bin", "storage", "load /"]],
    [["clear"], ["stop", "credential ai.claudeApiKey", "credential ai.openaiApiKey", "storage", "load /"]],
    [["credential"], ["stop", "clear", "remove /home/u/.local/share/nd/models/old.bin", "storage", "load /"]],
    [["remove"], ["stop", "clear", "credential ai.claudeApiKey", "credential ai.openaiApiKey", "storage", "load /"]],
  ])("a failing %j step is logged and the reset goes on", async (failing, expected) => {
    const r = steps("/home/u/.local/share/nd/models/old.bin", failing);
    await resetApplication(r.s);
    expect(r.done).toEqual(expected);
  });
});
