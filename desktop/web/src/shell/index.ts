export { invoke, InvokeError, type Commands, type CommandName } from "./invoke";
export type { ShellEvent } from "./page-api";
