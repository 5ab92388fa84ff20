// The tray follows the close-to-tray setting and the interface language.
import { catalogueText } from "../i18n/catalogue";
import { invoke } from "../shell";

export async function syncTray(enabled: boolean): Promise<void> {
  const labels = { show: catalogueText("trayShow"), hide: catalogueText("trayHide"), quit: catalogueText("trayQuit") };
  try {
    await invoke("set_tray", { enabled, labels });
  } catch (e) {
    console.error("failed to update the tray:", e);
  }
}
