// Global shortcuts through the program's shell: keys that reach this page
// whichever application has the focus.
import { pageApi } from "./page-api";

export type ShortcutState = "Pressed" | "Released";
export interface ShortcutEvent { shortcut: string; state: ShortcutState }
export type ShortcutHandler = (event: ShortcutEvent) => void;

// The namespace the shell's page script adds to the page API.
interface ShortcutNamespace {
  register(shortcuts: string[], handler: ShortcutHandler): Promise<unknown>;
  unregister(shortcuts: string[]): Promise<unknown>;
  isRegistered(shortcut: string): Promise<boolean>;
  unregisterAll(): Promise<unknown>;
}

function plugin(): ShortcutNamespace {
  const ns = pageApi()?.globalShortcut as Partial<ShortcutNamespace> | undefined;
  if (typeof ns?.register !== "function") throw new Error("The program's global shortcuts are not available");
  return ns as ShortcutNamespace;
}

// Each rejects with the shell's error text as it came (a key another client
// holds, no X display, a bad accelerator).
export const globalShortcut: {
  register(shortcut: string, handler: ShortcutHandler): Promise<void>;
  unregister(shortcut: string): Promise<void>;
  isRegistered(shortcut: string): Promise<boolean>;
  unregisterAll(): Promise<void>;
} = {
  async register(shortcut, handler) {
    await plugin().register([shortcut], (event) => handler({ shortcut: event.shortcut, state: event.state }));
  },
  async unregister(shortcut) {
    await plugin().unregister([shortcut]);
  },
  async isRegistered(shortcut) {
    return (await plugin().isRegistered(shortcut)) === true;
  },
  async unregisterAll() {
    await plugin().unregisterAll();
  },
};
