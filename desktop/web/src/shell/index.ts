export { invoke, InvokeError, type Commands, type CommandName } from "./invoke";
export type * from "./invoke";
export { listen, emit, emitTo, type Events, type EventName } from "./events";
export { store, currentWindow, os, processPlugin, globalShortcut, windowLabel, hasPageApi, type PageStore } from "./plugins";
export type { ShellEvent, Unlisten } from "./page-api";
