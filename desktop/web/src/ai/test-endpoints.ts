// The Claude address override of test builds (the CMake option
// NEMBROSA_TEST_AI_ENDPOINTS, on in builds with tests, off in release builds).
// When on, the main window asks the test program's `test_claude_api` once at
// start; a loopback address in its answer replaces Claude's API for the page's
// life. Anything else, or a program without that command, leaves the real one.
import { pageApi } from "../shell/page-api";
import { setClaudeApiForTests } from "./clients";

declare const __NEMBROSA_TEST_AI_ENDPOINTS__: boolean;
const ENABLED = typeof __NEMBROSA_TEST_AI_ENDPOINTS__ === "boolean" && __NEMBROSA_TEST_AI_ENDPOINTS__;

export function isLoopbackBase(value: unknown): value is string {
  if (typeof value !== "string") return false;
  try {
    const u = new URL(value);
    return (u.protocol === "http:" || u.protocol === "https:") && /^(127\.\d+\.\d+\.\d+|localhost|\[::1\])$/.test(u.hostname);
  } catch {
    return false;
  }
}

export async function loadTestAiEndpoints(): Promise<void> {
  const api = pageApi();
  if (!ENABLED || !api) return;
  try {
    const base = await api.invoke("test_claude_api");
    if (isLoopbackBase(base)) setClaudeApiForTests(base);
  } catch {
    // The shipped program has no such command: Claude's own address stays.
  }
}
