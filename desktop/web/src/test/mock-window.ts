// Simulated windows over one mock backend, for the tests.
import { ConfigBridge } from "../settings/bridge";
import { installMockPageApi, MockBackend, type MockOptions } from "../shell/mock";
import type { PageApi } from "../shell/page-api";
import { resetCatalogueForTests } from "../i18n/catalogue";

export function bridgeFor(api: PageApi): ConfigBridge {
  return new ConfigBridge({
    loadStore: (path, options) => api.store.load(path, options),
    onConfigChanged: (cb) => api.event.listen("config-changed", (e) => cb(e.payload)),
  });
}

// A fresh page: empty local storage, a new catalogue, this window's page API.
export function freshPage(options: MockOptions = {}, label = "main"): { backend: MockBackend; api: PageApi } {
  localStorage.clear();
  resetCatalogueForTests();
  const backend = new MockBackend(options);
  const api = installMockPageApi(window, backend, label);
  return { backend, api };
}

// Lets queued change notices and event deliveries run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}
