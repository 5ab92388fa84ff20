import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  // The bug report's address: the program's build passes its setting in.
  define: {
    __NEMBROSA_SUPPORT_EMAIL__: JSON.stringify(process.env.NEMBROSA_SUPPORT_EMAIL || "support@nembrosa.example"),
    // The remote model catalog; empty: no fetch, the built-in catalog only.
    __NEMBROSA_MODEL_CATALOG_URL__: JSON.stringify(process.env.NEMBROSA_MODEL_CATALOG_URL || ""),
    __NEMBROSA_MODELS_RELEASE__: JSON.stringify(process.env.NEMBROSA_MODELS_RELEASE || "https://github.com/nembrosa/downloads/releases/download/models"),
    // Test builds only: the page asks the test program for a catalog to use (test-catalog.ts).
    __NEMBROSA_TEST_MODEL_CATALOG__: JSON.stringify(["ON", "1", "TRUE", "YES"].includes((process.env.NEMBROSA_TEST_MODEL_CATALOG ?? "").toUpperCase())),
    // Test builds only: Claude's client asks the test program for a loopback address (ai/test-endpoints.ts).
    __NEMBROSA_TEST_AI_ENDPOINTS__: JSON.stringify(["ON", "1", "TRUE", "YES"].includes((process.env.NEMBROSA_TEST_AI_ENDPOINTS ?? "").toUpperCase())),
  },
  // The program serves these files from memory under app://localhost/.
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // The release policy allows no inline script, and nothing may load from outside.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "safari16",
    // The PDF writer (with its font engine) is a chunk of its own, loaded only
    // when a PDF is made: its size costs the window nothing.
    chunkSizeWarningLimit: 1600,
    rollupOptions: {
      // The export modules are an entry of their own, so that a page script can reach
      // the writers under a fixed name; none of it loads with the window.
      // The export dialog is one too, so a page script can open it for a job of its own.
      // The AI clients too, so a page script can call them in the program.
      input: { index: "index.html", export: "src/export/index.ts", "export-dialog": "src/export-dialog/index.ts", ai: "src/ai/index.ts" },
      preserveEntrySignatures: "exports-only",
      output: {
        // The writers the window itself uses (the queue's auto-export) get a chunk of
        // their own; otherwise they land in the export entry, which the window would load.
        manualChunks: (id) =>
          /\/src\/(export|transcript|projects|media)\//.test(id) && !/\/src\/export\/(index\.ts|pdf-document)/.test(id)
            ? "writers"
            : undefined,
        entryFileNames: (chunk) =>
          chunk.name === "export" || chunk.name === "export-dialog" || chunk.name === "ai" ? `assets/${chunk.name}.js` : "assets/[name]-[hash].js",
      },
    },
  },
  // A development build of the program loads its pages from here (hot reload). Loopback
  // only, and on this port or not at all: the program expects exactly this address.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
