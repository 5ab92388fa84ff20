export { invoke, InvokeError, type Commands, type CommandName } from "./invoke";
export type * from "./invoke";
export { listen, emit, emitTo, type Events, type EventName } from "./events";
export {
  store, currentWindow, os, processPlugin, windowLabel, hasPageApi, clipboard, notification, updater, dialog, opener, http,
  type PageStore, type PageUpdate, type UpdateRecord, type DownloadEvent, type AskOptions, type CloseRequestedEvent, type HttpInit, type SaveFileOptions,
} from "./plugins";
export { shellFs, shellPath, downloadDir, appLocalDataDir, type DirEntry, type FileSystem, type PathOps } from "./files";
export type { ShellEvent, Unlisten } from "./page-api";
export { globalShortcut, type ShortcutEvent, type ShortcutHandler, type ShortcutState } from "./global-shortcut";
export { credentials } from "./credentials";
