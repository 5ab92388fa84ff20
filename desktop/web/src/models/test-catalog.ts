// The catalog override of test builds (the CMake option
// NEMBROSA_TEST_MODEL_CATALOG, on in builds with tests, off in release builds).
// When on, the main window asks the test program's `test_model_catalog` once at
// start; its answer (a catalog whose sources are loopback HTTPS servers with
// generated models) replaces the built-in catalog for the page's life. A null
// answer, or a program without that command, leaves the built-in catalog.
import { pageApi } from "../shell/page-api";
import { builtinCatalog, replaceBuiltinCatalog } from "./catalog";

declare const __NEMBROSA_TEST_MODEL_CATALOG__: boolean;
const ENABLED = typeof __NEMBROSA_TEST_MODEL_CATALOG__ === "boolean" && __NEMBROSA_TEST_MODEL_CATALOG__;

let overridden = false;

export async function loadTestCatalog(): Promise<void> {
  const api = pageApi();
  if (!ENABLED || !api) return;
  try {
    const value = await api.invoke("test_model_catalog");
    if (value !== null && value !== undefined) {
      replaceBuiltinCatalog(value);
      overridden = true;
    }
  } catch {
    // The shipped program has no such command: the built-in catalog stays.
  }
}

const LOOPBACK = /^(127(\.\d{1,3}){3}|localhost|\[::1\])$/;

// The loopback hosts (with their ports) of the override's sources: a test
// build's download links may name them as they name the public model hosts.
export function testCatalogLinkHosts(): string[] {
  if (!overridden) return [];
  const hosts = new Set<string>();
  for (const m of builtinCatalog.models) {
    for (const url of [m.url, ...m.mirrors]) {
      try {
        const u = new URL(url);
        if (LOOPBACK.test(u.hostname)) hosts.add(u.host);
      } catch {
        // The catalog's reader accepted only URLs.
      }
    }
  }
  return [...hosts];
}
