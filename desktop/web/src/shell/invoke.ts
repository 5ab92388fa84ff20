import { errorText, isObject } from "../shared/values";
import { pageApi } from "./page-api";

type NoArgs = Record<string, never>;

export type PermissionStatus = "granted" | "denied" | "not_determined" | "restricted" | "not_applicable";

export interface ModelCapabilities {
  engine: string;
  requires_vad: boolean;
  languages: string[];
  language_detection: boolean;
  streaming: boolean;
  translation: boolean;
  timestamps: boolean;
  text_prompts: boolean;
}
export interface ModelMetadata {
  format: string;
  capabilities: ModelCapabilities;
}
export interface GpuDevice {
  index: number;
  name: string;
  description: string;
  type: string;
}
export interface DownloadIntegrity {
  size: number;
  sha256: string;
}
export type DownloadModelReply = { status: "completed"; path: string } | { status: "cancelled" };
export interface ModelFileCheck {
  path: string;
  valid: boolean;
  size: number;
  reason: string | null;
}
export interface TranscriptWord {
  start: number;
  stop: number;
  text: string;
}
// Times in centiseconds. The program leaves "speaker" out when there is none.
export interface TranscriptSegment {
  start: number;
  stop: number;
  text: string;
  speaker?: number;
  words?: TranscriptWord[];
}
export interface DaverizeziOptions {
  path: string;
  [option: string]: unknown;
}
export interface TranscriptionReply {
  processing_time_sec: number;
  segments: TranscriptSegment[];
}
export interface AudioDevice {
  isDefault: boolean;
  isInput: boolean;
  id: string;
  name: string;
}
export interface StartRecordReply {
  deviceFallbacks: { requested: string; used: string; isInput: boolean }[];
}
export interface DictationIndicatorPayload {
  sessionId: number;
  status: string;
  output: string | null;
  message: string | null;
}
export interface MeetingPromptPayload {
  source: "zoom" | "teams" | "meet";
}
export interface TrayLabels {
  show: string;
  hide: string;
  quit: string;
}
export interface AgentPaths {
  server: string | null;
  app: string | null;
}
export interface PairedDevice {
  id: string;
  name: string;
  // RFC 3339 text
  pairedAt: string;
}
export interface HandoffStatus {
  enabled: boolean;
  endpointId: string | null;
  pairingUrl: string | null;
  pairingId: string | null;
  devices: PairedDevice[];
}

// The argument names of a type: none for a type that only has an index signature.
type KnownKeys<T> = string extends keyof T ? never : Extract<keyof T, string>;
type MissingKey<A, K extends readonly string[]> = Exclude<KnownKeys<A>, K[number]>;
type RepeatedKey<K extends readonly unknown[]> = K extends readonly [infer H, ...infer T]
  ? H extends T[number]
    ? H
    : RepeatedKey<T>
  : never;
// A key list that names every argument exactly once, else an object type the list cannot be,
// so the compiler's message names the key that is missing or repeated.
type ExactKeys<A, K extends readonly string[]> = [MissingKey<A, K>] extends [never]
  ? [RepeatedKey<K>] extends [never]
    ? K
    : { repeatedKey: RepeatedKey<K> }
  : { missingKey: MissingKey<A, K> };

// One command: its argument names at run time, its argument and result types for the compiler.
// The credential store's entries: the two AI services' API keys.
export type CredentialName = "ai.claudeApiKey" | "ai.openaiApiKey";

export interface CommandSpec<A, R> {
  readonly argKeys: readonly string[];
  readonly types?: { args: A; result: R };
}

// command<Args, Result>()("keyA", "keyB"): the keys must be exactly those of Args.
export function command<A extends object, R>() {
  return <const K extends readonly KnownKeys<A>[]>(...keys: K & ExactKeys<A, K>): CommandSpec<A, R> => ({
    argKeys: keys,
  });
}

// Every command the interface may call, with its arguments and its result. Application
// commands take camelCase arguments; "plugin:" commands are the shell's own.
export const COMMANDS = {
  "plugin:app|name": command<NoArgs, string>()(),
  "plugin:app|version": command<NoArgs, string>()(),
  "plugin:global-shortcut|unregister_all": command<NoArgs, null>()(),
  // `handler` is the page API's channel the key states arrive on.
  "plugin:global-shortcut|register": command<{ shortcuts: string[]; handler: unknown }, null>()("shortcuts", "handler"),
  "plugin:global-shortcut|unregister": command<{ shortcuts: string[] }, null>()("shortcuts"),
  "plugin:global-shortcut|is_registered": command<{ shortcut: string }, boolean>()("shortcut"),
  // API keys in the system's credential store; `get` answers null when the entry is absent.
  "plugin:credentials|get": command<{ name: CredentialName }, string | null>()("name"),
  "plugin:credentials|set": command<{ name: CredentialName; value: string }, null>()("name", "value"),
  "plugin:credentials|delete": command<{ name: CredentialName }, null>()("name"),
  "plugin:autostart|is_enabled": command<NoArgs, boolean>()(),
  "plugin:autostart|enable": command<NoArgs, null>()(),
  "plugin:autostart|disable": command<NoArgs, null>()(),

  // Application core
  get_config_path: command<NoArgs, string>()(),
  // The interface never calls these four; they are here so the map covers the program's table.
  write_config_atomically: command<{ contents: string }, null>()("contents"),
  get_logs_folder: command<NoArgs, string>()(),
  get_ffmpeg_path: command<NoArgs, string>()(),
  get_meeting_detection_enabled: command<NoArgs, boolean>()(),
  is_online: command<{ timeout?: number }, boolean>()("timeout"),
  show_temp_path: command<NoArgs, null>()(),
  show_log_path: command<NoArgs, null>()(),
  get_logs: command<NoArgs, string>()(),
  is_avx2_enabled: command<NoArgs, boolean>()(),
  get_commit_hash: command<NoArgs, string>()(),
  get_build_features: command<NoArgs, string[]>()(),
  is_crashed_recently: command<NoArgs, boolean>()(),
  rename_crash_file: command<NoArgs, null>()(),
  get_models_folder: command<NoArgs, string>()(),
  get_argv: command<NoArgs, string[]>()(),

  // Transcription server and models
  start_api_server: command<{ unloadTimeoutMinutes: number }, string>()("unloadTimeoutMinutes"),
  stop_api_server: command<NoArgs, boolean>()(),
  get_api_base_url: command<NoArgs, string | null>()(),
  get_model_metadata: command<{ modelPath: string }, ModelMetadata>()("modelPath"),
  get_gpu_devices: command<NoArgs, GpuDevice[]>()(),
  load_model: command<
    { modelPath: string; gpuDevice: number | null; unloadTimeoutMinutes: number; noGpu: boolean },
    string
  >()("modelPath", "gpuDevice", "unloadTimeoutMinutes", "noGpu"),
  download_model: command<{ url: string; path: string; integrity: DownloadIntegrity | null }, DownloadModelReply>()(
    "url",
    "path",
    "integrity",
  ),
  cleanup_partial_downloads: command<{ folder: string }, string[]>()("folder"),
  check_model_files: command<{ paths: string[] }, ModelFileCheck[]>()("paths"),

  // Transcription, recording and media
  daverizezi: command<{ options: DaverizeziOptions; transcriptionId: string | null }, TranscriptionReply>()(
    "options",
    "transcriptionId",
  ),
  pick_media_paths: command<{ extensions: string[] }, string[] | null>()("extensions"),
  glob_files: command<{ folder: string; patterns: string[]; recursive: boolean }, string[]>()(
    "folder",
    "patterns",
    "recursive",
  ),
  get_latest_ytdlp_version: command<NoArgs, string>()(),
  download_ytdlp: command<{ version: string }, null>()("version"),
  download_audio: command<{ url: string; outPath: string }, null>()("url", "outPath"),
  start_record: command<{ devices: AudioDevice[]; recordingName: string | null }, StartRecordReply>()(
    "devices",
    "recordingName",
  ),
  get_audio_devices: command<NoArgs, AudioDevice[]>()(),
  open_path: command<{ path: string }, null>()("path"),
  get_temp_path: command<{ ext: string }, string>()("ext"),
  get_default_projects_path: command<NoArgs, string>()(),
  get_save_path: command<{ srcPath: string; targetExt: string }, { name: string; path: string }>()(
    "srcPath",
    "targetExt",
  ),
  get_path_dst: command<{ src: string; suffix: string }, string>()("src", "suffix"),

  // Desktop integration
  get_microphone_permission_status: command<NoArgs, PermissionStatus>()(),
  get_screen_recording_permission_status: command<NoArgs, PermissionStatus>()(),
  get_system_audio_permission_status: command<NoArgs, PermissionStatus>()(),
  request_microphone_permission: command<NoArgs, PermissionStatus>()(),
  request_screen_recording_permission: command<NoArgs, PermissionStatus>()(),
  request_system_audio_permission: command<NoArgs, PermissionStatus>()(),
  open_microphone_settings: command<NoArgs, null>()(),
  open_screen_recording_settings: command<NoArgs, null>()(),
  open_system_audio_settings: command<NoArgs, null>()(),
  show_dictation_indicator: command<{ state: DictationIndicatorPayload }, null>()("state"),
  hide_dictation_indicator: command<{ sessionId: number }, null>()("sessionId"),
  dictation_indicator_ready: command<NoArgs, null>()(),
  get_dictation_indicator_state: command<NoArgs, DictationIndicatorPayload | null>()(),
  set_dictation_indicator_enabled: command<{ enabled: boolean }, null>()("enabled"),
  get_dictation_indicator_enabled: command<NoArgs, boolean>()(),
  meeting_prompt_ready: command<NoArgs, null>()(),
  get_meeting_prompt_state: command<NoArgs, MeetingPromptPayload | null>()(),
  dismiss_meeting_prompt: command<NoArgs, null>()(),
  set_meeting_detection_enabled: command<{ enabled: boolean }, null>()("enabled"),
  type_text: command<{ text: string }, null>()("text"),
  set_tray: command<{ enabled: boolean; labels: TrayLabels }, null>()("enabled", "labels"),
  get_agent_paths: command<NoArgs, AgentPaths>()(),
  install_agent_skill: command<{ target: "claude" | "codex"; contents: string }, string>()("target", "contents"),
  keepawake_start: command<{ tag: string; flags: { display: boolean; idle: boolean } }, null>()("tag", "flags"),
  keepawake_stop: command<{ tag: string }, null>()("tag"),

  // Phone handoff and analytics
  handoff_status: command<NoArgs, HandoffStatus>()(),
  handoff_start: command<NoArgs, HandoffStatus>()(),
  handoff_stop: command<NoArgs, HandoffStatus | null>()(),
  handoff_regenerate_token: command<NoArgs, HandoffStatus>()(),
  handoff_revoke_device: command<{ deviceId: string }, HandoffStatus>()("deviceId"),
  handoff_revoke_all: command<NoArgs, HandoffStatus>()(),
  track_analytics_event: command<{ name: string; props: Record<string, unknown> }, null>()("name", "props"),
};

type CommandTypes<S> = S extends CommandSpec<infer A, infer R> ? { args: A; result: R } : never;
export type Commands = { [K in keyof typeof COMMANDS]: CommandTypes<(typeof COMMANDS)[K]> };

export type CommandName = keyof Commands;

// A rejected command. The program rejects with a plain text or a {code, message}
// object; both end up here so callers handle one shape.
export class InvokeError extends Error {
  override readonly name = "InvokeError";
  readonly command: string;
  readonly code: string | undefined;

  constructor(command: string, rejection: unknown) {
    const { message, code } = describeRejection(rejection);
    super(message);
    this.command = command;
    this.code = code;
  }
}

function describeRejection(rejection: unknown): { message: string; code: string | undefined } {
  const code = isObject(rejection) && typeof rejection.code === "string" ? rejection.code : undefined;
  return { message: errorText(rejection), code };
}

export async function invoke<K extends CommandName>(
  cmd: K,
  // Arguments may be left out when none is required.
  ...rest: {} extends Commands[K]["args"] ? [args?: Commands[K]["args"]] : [args: Commands[K]["args"]]
): Promise<Commands[K]["result"]> {
  const api = pageApi();
  // Opened in a plain browser (or the page API failed to load): say so instead of a TypeError.
  if (!api) throw new InvokeError(cmd, "The page API of the program is not available");
  try {
    return (await api.invoke(cmd, rest[0] ?? {})) as Commands[K]["result"];
  } catch (rejection) {
    throw new InvokeError(cmd, rejection);
  }
}

export type AppCommandName = Exclude<CommandName, `plugin:${string}`>;

// The application commands with their argument names, to hold against the program's table.
export function appCommandArgs(): Map<AppCommandName, readonly string[]> {
  const out = new Map<AppCommandName, readonly string[]>();
  for (const [name, spec] of Object.entries(COMMANDS)) {
    if (!name.startsWith("plugin:")) out.set(name as AppCommandName, spec.argKeys);
  }
  return out;
}
