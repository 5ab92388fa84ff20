import { describe, expect, it } from "vitest";
import { freshPage } from "../test/mock-window";
import { shellFs, shellPath } from "./files";
import { MemoryFileSystem } from "./memory-fs";

describe("the fs and path facades", () => {
  it("reach the plugins with the arguments the program reads, bytes as the body", async () => {
    const { backend } = freshPage();
    const memory = new MemoryFileSystem().seed({ "/home/user/Documents": null });
    backend.serveFiles(memory);
    const docs = await shellPath.documentDir();
    const folder = await shellPath.join(docs, "Nembrosa Daverizezi", "a", "..");
    await shellFs.mkdir(folder, { recursive: true });
    await shellFs.writeFile(`${folder}/x.pdf`, new Uint8Array([37, 80, 0, 255]));
    await shellFs.writeTextFile(`${folder}/x.vtt`, "WEBVTT");
    await shellFs.rename(`${folder}/x.vtt`, `${folder}/y.vtt`);
    expect(await shellFs.readDir(folder)).toEqual([
      { name: "x.pdf", isDirectory: false, isFile: true, isSymlink: false },
      { name: "y.vtt", isDirectory: false, isFile: true, isSymlink: false },
    ]);
    expect([...memory.bytes("/home/user/Documents/Nembrosa Daverizezi/x.pdf")!]).toEqual([37, 80, 0, 255]);
    expect(await shellFs.exists(`${folder}/x.vtt`)).toBe(false);
    expect(await shellPath.dirname(`${folder}/y.vtt`)).toBe(folder);
    expect(backend.callsOf("plugin:path|resolve_directory")[0]?.args).toEqual({ directory: 6 });
    expect(backend.callsOf("plugin:fs|mkdir")[0]?.args).toEqual({ path: folder, options: { recursive: true } });
    expect(backend.callsOf("plugin:fs|rename")[0]?.args).toEqual({ oldPath: `${folder}/x.vtt`, newPath: `${folder}/y.vtt` });
    // A failure reaches the caller as the plugin's text.
    await expect(shellFs.readTextFile(`${folder}/none`)).rejects.toThrow("No such file or directory");
  });
});
