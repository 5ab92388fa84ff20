// The mock page API for a browser page test: bundled on its own and run before the
// page's scripts, it plays the program for the window that "?window" names.
import { installMockPageApi, MockBackend, type MockOptions } from "./mock";

declare global {
  interface Window {
    __NEMBROSA_MOCK_OPTIONS__?: MockOptions;
    __nembrosaMock?: MockBackend;
  }
}

const w = new URLSearchParams(location.search).get("window");
const label = w === "meeting-prompt" || w === "dictation-indicator" ? w : "main";
const backend = new MockBackend(window.__NEMBROSA_MOCK_OPTIONS__ ?? {});
installMockPageApi(window, backend, label);
window.__nembrosaMock = backend;
