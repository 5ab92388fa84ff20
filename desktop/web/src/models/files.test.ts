import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryFileSystem } from "../shell/memory-fs";
import { freshPage } from "../test/mock-window";
import { isModelFileUsable, listModelFiles } from "./files";

const FOLDER = "/data/models";

afterEach(() => vi.restoreAllMocks());

// A models folder with `present` on disk and a check that answers `check`
// (valid per name) or fails.
function folder(present: string[], check: Record<string, boolean> | "fails") {
  const { backend } = freshPage();
  backend.serveFiles(new MemoryFileSystem().seed(Object.fromEntries(present.map((n) => [`${FOLDER}/${n}`, "x"]))));
  backend.handle("check_model_files", (a) => {
    if (check === "fails") throw "no such command handler";
    return (a.paths as string[]).flatMap((p) => {
      const name = p.slice(FOLDER.length + 1);
      return name in check ? [{ path: p, valid: check[name], size: 1, reason: check[name] ? null : "too small" }] : [];
    });
  });
  return backend;
}

describe("whether a model file is usable", () => {
  it.each<[string, string, boolean, Record<string, boolean> | "fails", boolean]>([
    ["a checked file", "base.bin", true, { "base.bin": true }, true],
    ["a file the check refuses", "base.bin", true, { "base.bin": false }, false],
    ["a file the check does not answer for", "base.bin", true, {}, true],
    ["a file whose check fails", "base.bin", true, "fails", false],
    ["a missing file the check would pass", "base.bin", false, { "base.bin": true }, false],
    ["a missing file whose check fails", "base.bin", false, "fails", false],
    ["a file of another kind that exists", "base.bin.tmp", true, "fails", true],
    ["a file of another kind that is missing", "base.bin.tmp", false, "fails", false],
  ])("%s", async (_, name, present, check, usable) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    folder(present ? [name] : [], check);
    expect(await isModelFileUsable(`${FOLDER}/${name}`)).toBe(usable);
  });

  it("checks a missing file on disk before asking the backend", async () => {
    const backend = folder([], { "base.bin": true });
    expect(await isModelFileUsable(`${FOLDER}/base.bin`)).toBe(false);
    expect(backend.callsOf("check_model_files")).toEqual([]);
  });

  it("still lists the files, as valid, when the check fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    folder(["base.bin", "notes.txt"], "fails");
    expect(await listModelFiles(FOLDER)).toEqual([{ name: "base.bin", path: `${FOLDER}/base.bin`, valid: true, reason: null }]);
    expect(error.mock.calls[0]?.[0]).toBe("failed to check model files:");
  });
});
