// What the page tests share: where the built interface and the artifacts are,
// bundling a script for a page, and launching Debian's chromium.
import { mkdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

export const pageTestsDir = path.dirname(fileURLToPath(import.meta.url));
export const webDir = path.resolve(pageTestsDir, "../..");
export const distDir = process.env.NEMBROSA_PAGE_DIST ?? path.resolve(webDir, "../dist");
export const artifacts = process.env.NEMBROSA_PAGE_ARTIFACTS ?? path.join(os.tmpdir(), "nembrosa-page-tests");

// One script as an IIFE exposing `name`; `config` adds to the build (defines, JSX).
export async function bundleScript(entry, name, config = {}) {
  const out = await build({
    configFile: false,
    logLevel: "silent",
    ...config,
    build: { write: false, minify: false, lib: { entry, formats: ["iife"], name } },
  });
  return (Array.isArray(out) ? out[0] : out).output.find((o) => o.type === "chunk").code;
}

// The mock page API the tests play the program with.
export const bundleMock = () => bundleScript(path.join(webDir, "src/shell/mock-page.ts"), "nembrosaMockPage");

// Playwright gives every launch a fresh profile of its own (it refuses --user-data-dir).
export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// The built interface served with the release page policy, the mock page API and a
// browser, for one test file: `page.server`, `page.browser` and `page.mockScript`
// are set once its `before` ran.
export function builtInterface({ before, after }) {
  const page = { server: null, browser: null, mockScript: null };
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    const { serveDist } = await import("./server.mjs");
    [page.server, page.mockScript] = await Promise.all([serveDist(distDir), bundleMock()]);
    page.browser = await launchChromium();
  });
  after(async () => {
    await page.browser?.close();
    await page.server?.close();
  });
  return page;
}
