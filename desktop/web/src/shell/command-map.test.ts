// @vitest-environment node
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  commandTablePath,
  compareWithCommandTable,
  parseCommandTable,
  readCommandTable,
  type TableCommand,
} from "../test/command-table";
import { appCommandArgs, command, invoke } from "./invoke";
import { DEFAULT_PERMISSIONS, PAGE_EVENTS } from "./mock";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

describe("command declarations", () => {
  // The value of these lines is in the type check (a step of npm test, and of the build):
  // each @ts-expect-error fails it if the compiler stops rejecting the line below.
  it("take exactly the argument keys of their type", () => {
    const exact = command<{ a: number; b: string }, null>()("b", "a");
    // @ts-expect-error a key is missing
    command<{ a: number; b: string }, null>()("a");
    // @ts-expect-error a key the arguments do not have
    command<{ a: number }, null>()("a", "c");
    // @ts-expect-error a key named twice
    command<{ a: number; b: string }, null>()("a", "b", "a");
    // @ts-expect-error a command without arguments takes no keys
    command<Record<string, never>, null>()("a");
    expect(exact.argKeys).toEqual(["b", "a"]);
  });

  it("type the calls made through invoke", () => {
    const calls = () => {
      // @ts-expect-error load_model needs its arguments
      void invoke("load_model");
      // @ts-expect-error a renamed argument
      void invoke("get_model_metadata", { model_path: "/m.bin" });
      void invoke("is_online");
      void invoke("get_model_metadata", { modelPath: "/m.bin" });
    };
    expect(typeof calls).toBe("function");
  });
});

const table: TableCommand[] = [
  { name: "load_model", mode: "async", built: true, args: ["noGpu", "modelPath", "gpuDevice", "unloadTimeoutMinutes"] },
  { name: "get_logs", mode: "sync", built: true, args: [] },
  { name: "download_model", mode: "async", built: false, args: null },
];
const loadModelKeys = ["modelPath", "gpuDevice", "unloadTimeoutMinutes", "noGpu"];

describe("comparing the command map with the program's table", () => {
  it.each<[string, [string, string[]][], string[]]>([
    [
      "agreeing, whatever the order of the keys; a command not built yet is not compared",
      [["load_model", loadModelKeys], ["get_logs", []], ["download_model", ["url", "path", "integrity"]]],
      [],
    ],
    [
      "a renamed argument",
      [["load_model", ["model_path", "gpuDevice", "unloadTimeoutMinutes", "noGpu"]], ["get_logs", []]],
      [
        "load_model: the interface sends [model_path] that the program does not read, " +
          "the program reads [modelPath] that the interface does not send",
      ],
    ],
    [
      "a command the program does not have",
      [["load_model", loadModelKeys], ["get_logs", []], ["get_log", []]],
      ["get_log: in the interface's command map but not in the program's command table"],
    ],
    [
      "a built command the map lacks",
      [["load_model", loadModelKeys]],
      ["get_logs: built in the program but missing from the interface's command map"],
    ],
  ])("%s", (_what, map, problems) => {
    expect(compareWithCommandTable(new Map(map), table)).toEqual(problems);
  });
});

describe("reading the program's command table", () => {
  let dir = "";
  beforeAll(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), "nembrosa-command-table-"));
  });
  afterAll(async () => {
    await rm(dir, { recursive: true, force: true });
  });

  it("reads the file the build writes", async () => {
    const file = path.join(dir, "command-table.json");
    await writeFile(
      file,
      '{"commands":[{"name":"load_model","mode":"async","built":true,"args":["modelPath","gpuDevice","unloadTimeoutMinutes","noGpu"]},' +
        '{"name":"download_model","mode":"async","built":false,"args":null}]}',
    );
    await expect(readCommandTable(file)).resolves.toEqual([
      { name: "load_model", mode: "async", built: true, args: ["modelPath", "gpuDevice", "unloadTimeoutMinutes", "noGpu"] },
      { name: "download_model", mode: "async", built: false, args: null },
    ]);
  });

  it("says to build the program first when the file is missing", async () => {
    await expect(readCommandTable(path.join(dir, "absent.json"))).rejects.toThrow(/build the program first/);
  });

  it("refuses a file far larger than any command table", async () => {
    const file = path.join(dir, "huge.json");
    await writeFile(file, `{"commands":[],"pad":"${"x".repeat(1024 * 1024)}"}`);
    await expect(readCommandTable(file)).rejects.toThrow(/larger than 1048576 bytes/);
  });

  it.each([
    ["not JSON", "{", /not JSON/],
    ["no list", '{"command":[]}', /no "commands" list/],
    ["a name twice", '{"commands":[{"name":"a","mode":"sync","built":false,"args":null},{"name":"a","mode":"sync","built":false,"args":null}]}', /"a" is listed twice/],
    ["an unknown mode", '{"commands":[{"name":"a","mode":"later","built":false,"args":null}]}', /mode is neither/],
    ["a built command without keys", '{"commands":[{"name":"a","mode":"sync","built":true,"args":null}]}', /needs a list of argument keys/],
    ["a key that is no text", '{"commands":[{"name":"a","mode":"sync","built":true,"args":[1]}]}', /needs a list of argument keys/],
    ["keys for a command not built", '{"commands":[{"name":"a","mode":"sync","built":false,"args":[]}]}', /null arguments/],
  ])("refuses a table with %s", (_what, text, message) => {
    expect(() => parseCommandTable(text)).toThrow(message);
  });

  it("is found through the variable, else in the default build tree", () => {
    expect(commandTablePath({ NEMBROSA_COMMAND_TABLE: "/b/desktop/backend/command-table.json" }, "/r/desktop/web")).toBe(
      "/b/desktop/backend/command-table.json",
    );
    expect(commandTablePath({}, "/r/desktop/web")).toBe("/r/build/test/desktop/backend/command-table.json");
  });
});

describe("the program's command table", () => {
  it("agrees with the interface's command map", async () => {
    const commands = await readCommandTable(commandTablePath(process.env, webDir));
    expect(compareWithCommandTable(appCommandArgs(), commands)).toEqual([]);
  });
});

describe("the mock of the program", () => {
  it("grants each window the plugin commands the program grants and lets pages send only its events", async () => {
    const text = await readFile(commandTablePath(process.env, webDir), "utf8");
    const program = JSON.parse(text) as { pluginAccess: Record<string, string[]>; pageEvents: string[] };
    const sorted = (l: readonly string[]) => [...l].sort();
    expect(Object.keys(DEFAULT_PERMISSIONS).sort()).toEqual(Object.keys(program.pluginAccess).sort());
    for (const [label, commands] of Object.entries(program.pluginAccess))
      expect(sorted(DEFAULT_PERMISSIONS[label] ?? []), label).toEqual(sorted(commands));
    expect(sorted(PAGE_EVENTS)).toEqual(sorted(program.pageEvents));
  });
});
