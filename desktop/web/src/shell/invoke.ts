import { pageApi, type Rejection } from "./page-api";

// Every command the interface calls, with its arguments and its result.
export interface Commands {
  "plugin:app|name": { args: Record<string, never>; result: string };
  "plugin:app|version": { args: Record<string, never>; result: string };
}

export type CommandName = keyof Commands;

// A rejected command. The program rejects with a plain text or a {code, message}
// object; both end up here so callers handle one shape.
export class InvokeError extends Error {
  override readonly name = "InvokeError";
  readonly command: string;
  readonly code: string | undefined;

  constructor(command: string, rejection: unknown) {
    const { message, code } = describeRejection(rejection);
    super(message);
    this.command = command;
    this.code = code;
  }
}

function describeRejection(rejection: unknown): { message: string; code: string | undefined } {
  if (typeof rejection === "string") return { message: rejection, code: undefined };
  if (rejection instanceof Error) return { message: rejection.message, code: undefined };
  if (typeof rejection === "object" && rejection !== null && "message" in rejection) {
    const r = rejection as Partial<Exclude<Rejection, string>>;
    return {
      message: typeof r.message === "string" ? r.message : JSON.stringify(r.message),
      code: typeof r.code === "string" ? r.code : undefined,
    };
  }
  return { message: JSON.stringify(rejection) ?? String(rejection), code: undefined };
}

export async function invoke<K extends CommandName>(
  cmd: K,
  ...rest: Commands[K]["args"] extends Record<string, never> ? [args?: Commands[K]["args"]] : [args: Commands[K]["args"]]
): Promise<Commands[K]["result"]> {
  const api = pageApi();
  // Opened in a plain browser (or the page API failed to load): say so instead of a TypeError.
  if (!api) throw new InvokeError(cmd, "The page API of the program is not available");
  try {
    return (await api.invoke(cmd, rest[0] ?? {})) as Commands[K]["result"];
  } catch (rejection) {
    throw new InvokeError(cmd, rejection);
  }
}
