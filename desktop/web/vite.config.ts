import { defineConfig } from "vite";

export default defineConfig({
  // The program serves these files from memory under app://localhost/.
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // The release policy allows no inline script, and nothing may load from outside.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "safari16",
  },
  server: { port: 1420, strictPort: true },
});
