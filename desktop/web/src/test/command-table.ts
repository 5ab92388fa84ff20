// The program's command table, as the C++ build writes it, and its comparison with the
// interface's command map. Node only: the tests read the file from the build tree.
import { isObject } from "../shared/values";
import { open } from "node:fs/promises";
import path from "node:path";

export interface TableCommand {
  name: string;
  mode: "sync" | "async";
  built: boolean;
  // The camelCase argument keys of a built command, in any order; null until it is built.
  args: string[] | null;
}

export const COMMAND_TABLE_VARIABLE = "NEMBROSA_COMMAND_TABLE";
// Where the default build tree puts it, relative to desktop/web.
export const DEFAULT_COMMAND_TABLE = "../../build/test/desktop/backend/command-table.json";
// The table of some seventy commands is a few kilobytes; anything near this is not one.
const MAX_TABLE_BYTES = 1024 * 1024;

export class CommandTableError extends Error {
  override readonly name = "CommandTableError";
}

// The commands of the table's text; throws a CommandTableError naming the first fault.
export function parseCommandTable(text: string): TableCommand[] {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    throw new CommandTableError(`the command table is not JSON: ${(e as Error).message}`);
  }
  if (!isObject(doc) || !Array.isArray(doc.commands))
    throw new CommandTableError('the command table has no "commands" list');
  const seen = new Set<string>();
  return doc.commands.map((entry: unknown, i: number) => {
    const where = `command table entry ${i}`;
    if (!isObject(entry)) throw new CommandTableError(`${where} is not an object`);
    const { name, mode, built, args } = entry;
    if (typeof name !== "string" || name === "") throw new CommandTableError(`${where} has no name`);
    if (seen.has(name)) throw new CommandTableError(`${where}: "${name}" is listed twice`);
    seen.add(name);
    if (mode !== "sync" && mode !== "async")
      throw new CommandTableError(`${where} ("${name}"): mode is neither "sync" nor "async"`);
    if (typeof built !== "boolean") throw new CommandTableError(`${where} ("${name}"): built is not true or false`);
    if (built) {
      if (!Array.isArray(args) || !args.every((a): a is string => typeof a === "string"))
        throw new CommandTableError(`${where} ("${name}"): a built command needs a list of argument keys`);
    } else if (args !== null) {
      throw new CommandTableError(`${where} ("${name}"): a command not built yet has null arguments`);
    }
    return { name, mode, built, args: args as string[] | null };
  });
}

// The table file's path: the variable's when set, else the default build tree's.
export function commandTablePath(env: Record<string, string | undefined>, webDir: string): string {
  const given = env[COMMAND_TABLE_VARIABLE];
  return given ? path.resolve(webDir, given) : path.resolve(webDir, DEFAULT_COMMAND_TABLE);
}

export async function readCommandTable(file: string): Promise<TableCommand[]> {
  let handle;
  try {
    handle = await open(file, "r");
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code === "ENOENT")
      throw new CommandTableError(
        `the program's command table ${file} does not exist: build the program first ` +
          `(cmake --build build/test), or set ${COMMAND_TABLE_VARIABLE} to its path`,
      );
    throw new CommandTableError(`cannot open the command table ${file}: ${(e as Error).message}`);
  }
  try {
    // One byte more than allowed tells an oversized file from one that just fits.
    const buffer = Buffer.alloc(MAX_TABLE_BYTES + 1);
    let filled = 0;
    while (filled < buffer.length) {
      const { bytesRead } = await handle.read(buffer, filled, buffer.length - filled, null);
      if (bytesRead === 0) break;
      filled += bytesRead;
    }
    if (filled > MAX_TABLE_BYTES)
      throw new CommandTableError(`the command table ${file} is larger than ${MAX_TABLE_BYTES} bytes`);
    return parseCommandTable(buffer.subarray(0, filled).toString("utf8"));
  } finally {
    await handle.close();
  }
}

// Every disagreement between the interface's map (application command -> argument keys)
// and the program's table, one line each; none when they agree.
export function compareWithCommandTable(
  map: ReadonlyMap<string, readonly string[]>,
  table: readonly TableCommand[],
): string[] {
  const problems: string[] = [];
  const byName = new Map(table.map((c) => [c.name, c]));
  for (const [name, keys] of map) {
    const entry = byName.get(name);
    if (!entry) {
      problems.push(`${name}: in the interface's command map but not in the program's command table`);
      continue;
    }
    if (!entry.built || entry.args === null) continue;
    const ours = new Set(keys);
    const theirs = new Set(entry.args);
    const onlyOurs = [...ours].filter((k) => !theirs.has(k)).sort();
    const onlyTheirs = [...theirs].filter((k) => !ours.has(k)).sort();
    if (onlyOurs.length > 0 || onlyTheirs.length > 0)
      problems.push(
        `${name}: the interface sends [${onlyOurs.join(", ")}] that the program does not read, ` +
          `the program reads [${onlyTheirs.join(", ")}] that the interface does not send`,
      );
  }
  for (const entry of table) {
    if (entry.built && !map.has(entry.name))
      problems.push(`${entry.name}: built in the program but missing from the interface's command map`);
  }
  return problems;
}
