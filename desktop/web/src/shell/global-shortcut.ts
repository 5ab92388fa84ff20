// System-wide key combinations through the shell's global-shortcut plugin. The
// shell delivers each key state of a registered combination on a channel.
import { invoke } from "./invoke";
import { pageApi } from "./page-api";

export type ShortcutState = "Pressed" | "Released";
export interface ShortcutEvent {
  shortcut: string;
  state: ShortcutState;
}
export type ShortcutHandler = (event: ShortcutEvent) => void;

function isShortcutEvent(m: unknown): m is ShortcutEvent {
  if (typeof m !== "object" || m === null) return false;
  const { shortcut, state } = m as { shortcut?: unknown; state?: unknown };
  return typeof shortcut === "string" && (state === "Pressed" || state === "Released");
}

export const globalShortcut = {
  // Rejects with the shell's error text (a key another client holds, no X display, a bad accelerator).
  async register(shortcut: string, handler: ShortcutHandler): Promise<void> {
    const api = pageApi();
    if (!api) throw new Error("The page API of the program is not available");
    const channel = new api.Channel((m) => {
      if (isShortcutEvent(m)) handler({ shortcut: m.shortcut, state: m.state });
    });
    await invoke("plugin:global-shortcut|register", { shortcuts: [shortcut], handler: channel });
  },
  async unregister(shortcut: string): Promise<void> {
    await invoke("plugin:global-shortcut|unregister", { shortcuts: [shortcut] });
  },
  async isRegistered(shortcut: string): Promise<boolean> {
    return (await invoke("plugin:global-shortcut|is_registered", { shortcut })) === true;
  },
  async unregisterAll(): Promise<void> {
    await invoke("plugin:global-shortcut|unregister_all", {});
  },
};
