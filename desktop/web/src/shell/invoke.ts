import { pageApi, type Rejection } from "./page-api";

type NoArgs = Record<string, never>;
type Cmd<A, R> = { args: A; result: R };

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
// Times in centiseconds.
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

// Every command the interface calls, with its arguments and its result. Application
// commands take camelCase arguments; "plugin:" commands are the shell's own.
export interface Commands {
  "plugin:app|name": Cmd<NoArgs, string>;
  "plugin:app|version": Cmd<NoArgs, string>;
  "plugin:global-shortcut|unregister_all": Cmd<NoArgs, null>;

  // Application core
  is_online: Cmd<NoArgs, boolean>;
  show_temp_path: Cmd<NoArgs, null>;
  show_log_path: Cmd<NoArgs, null>;
  get_logs: Cmd<NoArgs, string>;
  is_avx2_enabled: Cmd<NoArgs, boolean>;
  get_commit_hash: Cmd<NoArgs, string>;
  get_build_features: Cmd<NoArgs, string[]>;
  is_crashed_recently: Cmd<NoArgs, boolean>;
  rename_crash_file: Cmd<NoArgs, null>;
  get_models_folder: Cmd<NoArgs, string>;
  get_argv: Cmd<NoArgs, string[]>;
  get_config_path: Cmd<NoArgs, string>;

  // Transcription server and models
  start_api_server: Cmd<{ unloadTimeoutMinutes: number }, string>;
  stop_api_server: Cmd<NoArgs, boolean>;
  get_api_base_url: Cmd<NoArgs, string | null>;
  get_model_metadata: Cmd<{ modelPath: string }, ModelMetadata>;
  get_gpu_devices: Cmd<NoArgs, GpuDevice[]>;
  load_model: Cmd<
    { modelPath: string; gpuDevice: number | null; unloadTimeoutMinutes: number; noGpu: boolean },
    string
  >;
  download_model: Cmd<{ url: string; path: string; integrity: DownloadIntegrity | null }, DownloadModelReply>;
  cleanup_partial_downloads: Cmd<{ folder: string }, string[]>;
  check_model_files: Cmd<{ paths: string[] }, ModelFileCheck[]>;

  // Transcription, recording and media
  daverizezi: Cmd<{ options: DaverizeziOptions; transcriptionId: string | null }, TranscriptionReply>;
  pick_media_paths: Cmd<{ extensions: string[] }, string[] | null>;
  glob_files: Cmd<{ folder: string; patterns: string[]; recursive: boolean }, string[]>;
  get_latest_ytdlp_version: Cmd<NoArgs, string>;
  download_ytdlp: Cmd<{ version: string }, null>;
  download_audio: Cmd<{ url: string; outPath: string }, null>;
  start_record: Cmd<{ devices: AudioDevice[]; recordingName: string | null }, StartRecordReply>;
  get_audio_devices: Cmd<NoArgs, AudioDevice[]>;
  open_path: Cmd<{ path: string }, null>;
  get_temp_path: Cmd<{ ext: string }, string>;
  get_default_projects_path: Cmd<NoArgs, string>;
  get_save_path: Cmd<{ srcPath: string; targetExt: string }, { name: string; path: string }>;
  get_path_dst: Cmd<{ src: string; suffix: string }, string>;

  // Desktop integration
  get_microphone_permission_status: Cmd<NoArgs, PermissionStatus>;
  get_screen_recording_permission_status: Cmd<NoArgs, PermissionStatus>;
  get_system_audio_permission_status: Cmd<NoArgs, PermissionStatus>;
  request_microphone_permission: Cmd<NoArgs, PermissionStatus>;
  request_screen_recording_permission: Cmd<NoArgs, PermissionStatus>;
  request_system_audio_permission: Cmd<NoArgs, PermissionStatus>;
  open_microphone_settings: Cmd<NoArgs, null>;
  open_screen_recording_settings: Cmd<NoArgs, null>;
  open_system_audio_settings: Cmd<NoArgs, null>;
  show_dictation_indicator: Cmd<{ state: DictationIndicatorPayload }, null>;
  hide_dictation_indicator: Cmd<{ sessionId: number }, null>;
  dictation_indicator_ready: Cmd<NoArgs, null>;
  get_dictation_indicator_state: Cmd<NoArgs, DictationIndicatorPayload | null>;
  set_dictation_indicator_enabled: Cmd<{ enabled: boolean }, null>;
  get_dictation_indicator_enabled: Cmd<NoArgs, boolean>;
  meeting_prompt_ready: Cmd<NoArgs, null>;
  get_meeting_prompt_state: Cmd<NoArgs, MeetingPromptPayload | null>;
  dismiss_meeting_prompt: Cmd<NoArgs, null>;
  set_meeting_detection_enabled: Cmd<{ enabled: boolean }, null>;
  type_text: Cmd<{ text: string }, null>;
  set_tray: Cmd<{ enabled: boolean; labels: TrayLabels }, null>;
  get_agent_paths: Cmd<NoArgs, AgentPaths>;
  install_agent_skill: Cmd<{ target: "claude" | "codex"; contents: string }, string>;
  keepawake_start: Cmd<{ tag: string; flags: { display: boolean; idle: boolean } }, null>;
  keepawake_stop: Cmd<{ tag: string }, null>;

  // Phone handoff and analytics
  handoff_status: Cmd<NoArgs, HandoffStatus>;
  handoff_start: Cmd<NoArgs, HandoffStatus>;
  handoff_stop: Cmd<NoArgs, HandoffStatus | null>;
  handoff_regenerate_token: Cmd<NoArgs, HandoffStatus>;
  handoff_revoke_device: Cmd<{ deviceId: string }, HandoffStatus>;
  handoff_revoke_all: Cmd<NoArgs, HandoffStatus>;
  track_analytics_event: Cmd<{ name: string; props: Record<string, unknown> }, null>;
}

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
  if (typeof rejection === "string") return { message: rejection, code: undefined };
  if (rejection instanceof Error) return { message: rejection.message, code: undefined };
  if (typeof rejection === "object" && rejection !== null && "message" in rejection) {
    const r = rejection as Partial<Exclude<Rejection, string>>;
    return {
      message: typeof r.message === "string" ? r.message : JSON.stringify(r.message),
      code: typeof r.code === "string" ? r.code : undefined,
    };
  }
  return { message: JSON.stringify(rejection) ?? String(rejection), code: undefined };
}

export async function invoke<K extends CommandName>(
  cmd: K,
  ...rest: Commands[K]["args"] extends NoArgs ? [args?: Commands[K]["args"]] : [args: Commands[K]["args"]]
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

// The application commands above as a value, so a test can hold them against the
// program's command table; the type makes it list every one.
export const APP_COMMANDS = Object.keys({
  is_online: 1, show_temp_path: 1, show_log_path: 1, get_logs: 1, is_avx2_enabled: 1, get_commit_hash: 1,
  get_build_features: 1, is_crashed_recently: 1, rename_crash_file: 1, get_models_folder: 1, get_argv: 1,
  get_config_path: 1, start_api_server: 1, stop_api_server: 1, get_api_base_url: 1, get_model_metadata: 1,
  get_gpu_devices: 1, load_model: 1, download_model: 1, cleanup_partial_downloads: 1, check_model_files: 1,
  daverizezi: 1, pick_media_paths: 1, glob_files: 1, get_latest_ytdlp_version: 1, download_ytdlp: 1,
  download_audio: 1, start_record: 1, get_audio_devices: 1, open_path: 1, get_temp_path: 1,
  get_default_projects_path: 1, get_save_path: 1, get_path_dst: 1, get_microphone_permission_status: 1,
  get_screen_recording_permission_status: 1, get_system_audio_permission_status: 1,
  request_microphone_permission: 1, request_screen_recording_permission: 1, request_system_audio_permission: 1,
  open_microphone_settings: 1, open_screen_recording_settings: 1, open_system_audio_settings: 1,
  show_dictation_indicator: 1, hide_dictation_indicator: 1, dictation_indicator_ready: 1,
  get_dictation_indicator_state: 1, set_dictation_indicator_enabled: 1, get_dictation_indicator_enabled: 1,
  meeting_prompt_ready: 1, get_meeting_prompt_state: 1, dismiss_meeting_prompt: 1,
  set_meeting_detection_enabled: 1, type_text: 1, set_tray: 1, get_agent_paths: 1, install_agent_skill: 1,
  keepawake_start: 1, keepawake_stop: 1, handoff_status: 1, handoff_start: 1, handoff_stop: 1,
  handoff_regenerate_token: 1, handoff_revoke_device: 1, handoff_revoke_all: 1, track_analytics_event: 1,
} satisfies Record<AppCommandName, 1>) as AppCommandName[];
