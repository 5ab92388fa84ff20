// Small helpers every part of the interface uses; no imports, so anything may import them.

// The text to show for a caught value: an Error's message, a string as it is, the
// message of the program's {code, message} rejection, else the value as JSON.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  if (isObject(e) && typeof e.message === "string") return e.message;
  return JSON.stringify(e) ?? String(e);
}

// The last part of a path, with either separator.
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

// A JSON object: not null, not an array.
export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}
