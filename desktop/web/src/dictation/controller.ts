// Global dictation without React: the key handling, one dictation from its start
// to its output, the indicator's updates and the shortcut's registration chain.
// Everything it calls goes through DictationServices, so the flow runs the same
// against the program and in the tests.
import { DAVERIZEZI_FAILED, DAVERIZEZI_STARTED, DAVERIZEZI_SUCCEEDED, errorCodeProperty, fileExtProperty, isUserError } from "../flow/services";
import { stripUnsupportedOptions } from "../models/downloads";
import { resolveDevice } from "../recording/devices";
import type { AudioDevice, DictationIndicatorPayload, ModelMetadata, ShortcutEvent, TranscriptionReply } from "../shell";
import { modelOptionsOf } from "../settings/keys";
import { isObject } from "../shared/values";
import { collapseWhitespace, transcriptPlainText } from "../transcript/model";

export const COMPLETED_HIDE_MS = 1_500;
export const ERROR_HIDE_MS = 3_500;
// The clean-up keeps its own total limit (15 s); this one, a little longer, only
// makes sure a clean-up that never settles cannot hold the text back.
export const CLEAN_UP_LIMIT_MS = 20_000;
export const VAD_MODEL_FILE = "ggml-silero-v6.2.0.bin";

export type OutputMode = "clipboard" | "type";
export type ActivationMode = "push-to-talk" | "toggle";

export interface DictationServices {
  setting<T>(key: string, fallback: T): T;
  listDevices(): Promise<AudioDevice[]>;
  startRecord(devices: AudioDevice[]): Promise<unknown>;
  stopRecord(): Promise<void>;
  loadModel(args: { modelPath: string; gpuDevice: number | null; noGpu: boolean; unloadTimeoutMinutes: number }): Promise<unknown>;
  modelMetadata(modelPath: string): Promise<ModelMetadata | null>;
  modelsFolder(): Promise<string>;
  daverizezi(options: { path: string; [k: string]: unknown }, transcriptionId: string): Promise<TranscriptionReply>;
  typeText(text: string): Promise<unknown>;
  writeClipboard(text: string): Promise<unknown>;
  notify(title: string, body: string): Promise<void>;
  showIndicator(state: DictationIndicatorPayload): Promise<unknown>;
  hideIndicator(sessionId: number): Promise<unknown>;
  track(name: string, props: Record<string, unknown>): void;
  // Whether the AI's dictation task is on.
  cleanUpEnabled(): boolean;
  // Answers the cleaned text; the controller falls back to the raw text on a rejection or after CLEAN_UP_LIMIT_MS.
  cleanUp(text: string): Promise<string>;
  text(key: "appTitle" | "hotkeyTranscriptionCopied" | "speakerPrefix" | "noModelSelected" | "error"): string;
  uuid(): string;
  now(): number;
  shortcut: {
    register(shortcut: string, handler: (e: ShortcutEvent) => void): Promise<void>;
    unregister(shortcut: string): Promise<void>;
    isRegistered(shortcut: string): Promise<boolean>;
  };
  // The page-wide flag and the provider's recording flag.
  setRecording(recording: boolean): void;
  log: Pick<Console, "error" | "info">;
}

export interface RegistrationInputs {
  enabled: boolean;
  shortcut: string;
  activationMode: ActivationMode;
  capturing: boolean;
}

export interface RegistrationResult {
  shortcut: string;
  error: string | null;
}

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (isObject(e) && typeof e.message === "string") return e.message;
  return String(e);
}

function codeOf(e: unknown): string | undefined {
  const code = isObject(e) || e instanceof Error ? (e as { code?: unknown }).code : undefined;
  return typeof code === "string" ? code : undefined;
}

// The text a dictation outputs from its transcript, before the clean-up.
export function dictationText(reply: TranscriptionReply, speakerPrefix: string): string {
  return transcriptPlainText(Array.isArray(reply.segments) ? reply.segments : [], speakerPrefix);
}

export function finalText(text: string, normalize: boolean): string {
  return normalize ? collapseWhitespace(text) : text.trim();
}

// A clean-up that answers within `limit`; anything else keeps the raw text.
export async function cleanUpWithin(cleanUp: (text: string) => Promise<string>, text: string, limit: number, log: Pick<Console, "error">): Promise<string> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no answer within ${limit} ms`)), limit);
  });
  try {
    const answer = await Promise.race([cleanUp(text), expired]);
    return typeof answer === "string" && answer.trim() !== "" ? answer : text;
  } catch (e) {
    log.error("dictation clean-up failed, using the raw text:", e);
    return text;
  } finally {
    clearTimeout(timer);
  }
}

export class DictationController {
  private starting = false;
  private recording = false;
  private stopping = false;
  // A release that came while the start was still under way stops it once it runs.
  private stopWanted = false;
  private armed = true;
  private counter = 0;
  private hideTimer: ReturnType<typeof setTimeout> | undefined;
  private disposed = false;

  private chain: Promise<void> = Promise.resolve();
  private generation = 0;
  private registered: string | null = null;
  private activation: ActivationMode = "push-to-talk";
  private result: RegistrationResult | null = null;
  private readonly resultListeners = new Set<(r: RegistrationResult | null) => void>();

  constructor(private readonly s: DictationServices) {}

  get sessionId(): number {
    return this.counter;
  }
  get isRecording(): boolean {
    return this.recording;
  }
  get registration(): RegistrationResult | null {
    return this.result;
  }
  // Settles once every registration change asked for so far is done.
  get settled(): Promise<void> {
    return this.chain;
  }

  onRegistration(fn: (r: RegistrationResult | null) => void): () => void {
    this.resultListeners.add(fn);
    return () => this.resultListeners.delete(fn);
  }

  private setResult(r: RegistrationResult | null): void {
    this.result = r;
    for (const fn of Array.from(this.resultListeners)) fn(r);
  }

  // --- the indicator

  private show(status: string, extra: { output?: string; message?: string } = {}): void {
    clearTimeout(this.hideTimer);
    this.hideTimer = undefined;
    const state: DictationIndicatorPayload = { sessionId: this.counter, status, output: extra.output ?? null, message: extra.message ?? null };
    this.s.showIndicator(state).catch((e: unknown) => this.s.log.error("Could not show dictation indicator:", e));
  }

  private finish(status: "completed" | "error", extra: { output?: string; message?: string }): void {
    const session = this.counter;
    this.show(status, extra);
    if (this.disposed) return;
    this.hideTimer = setTimeout(
      () => {
        this.hideTimer = undefined;
        this.s.hideIndicator(session).catch((e: unknown) => this.s.log.error("Could not hide dictation indicator:", e));
      },
      status === "error" ? ERROR_HIDE_MS : COMPLETED_HIDE_MS,
    );
  }

  // --- start and stop

  async start(): Promise<void> {
    if (this.starting || this.recording || this.stopping) return;
    this.starting = true;
    this.stopWanted = false;
    try {
      let device: AudioDevice | null = null;
      try {
        const devices = await this.s.listDevices();
        device = resolveDevice(devices, this.s.setting<string | null>("recording.inputDeviceId", null), true).device;
      } catch (e) {
        this.s.log.error("Hotkey start_record error:", e);
        return;
      }
      if (!device) {
        this.s.log.info("No input device found");
        return;
      }
      this.recording = true;
      this.s.setRecording(true);
      const started = this.s.startRecord([device]);
      this.counter += 1;
      this.show("recording");
      try {
        await started;
      } catch (e) {
        this.s.log.error("Hotkey start_record error:", e);
        this.recording = false;
        this.s.setRecording(false);
        // The "recording" just shown would otherwise stay up.
        const session = this.counter;
        this.s.hideIndicator(session).catch((err: unknown) => this.s.log.error("Could not hide dictation indicator:", err));
      }
    } finally {
      this.starting = false;
    }
    if (this.stopWanted) {
      this.stopWanted = false;
      await this.stop();
    }
  }

  async stop(): Promise<void> {
    if (this.starting) {
      this.stopWanted = true;
      return;
    }
    if (!this.recording || this.stopping) return;
    this.stopping = true;
    try {
      await this.s.stopRecord();
    } catch (e) {
      this.stopping = false;
      throw e;
    }
  }

  private stopLogged(): void {
    this.stop().catch((e: unknown) => this.s.log.error("Hotkey stop_record error:", e));
  }

  onKey(event: ShortcutEvent): void {
    if (this.activation === "push-to-talk") {
      if (event.state === "Pressed") void this.start();
      else this.stopLogged();
      return;
    }
    if (event.state === "Released") {
      this.armed = true;
      return;
    }
    if (!this.armed) return;
    this.armed = false;
    if (this.recording || this.starting) this.stopLogged();
    else void this.start();
  }

  // --- the end of the recording

  async onRecordFinish(payload: { path: string }): Promise<void> {
    if (!this.recording) return;
    const path = payload.path;
    let succeeded = false;
    try {
      this.show("transcribing");
      this.s.track(DAVERIZEZI_STARTED, { source: "hotkey", file_ext: fileExtProperty(path) });
      const modelPath = this.s.setting<string | null>("model.path", null);
      if (!modelPath) throw new Error(this.s.text("noModelSelected"));
      const noGpu = this.s.setting("model.noGpu", false) || this.s.setting<string[]>("model.gpuOutOfMemoryModels", []).includes(modelPath);
      await this.s.loadModel({
        modelPath,
        gpuDevice: this.s.setting<number | null>("model.gpuDevice", null),
        noGpu,
        unloadTimeoutMinutes: this.s.setting("model.unloadTimeoutMinutes", 5),
      });
      const metadata = await this.s.modelMetadata(modelPath);
      const options: { path: string; [k: string]: unknown } = {
        path,
        ...stripUnsupportedOptions({ ...modelOptionsOf(this.s.setting<unknown>("transcription.modelOptions", null)) }, metadata?.capabilities),
      };
      if (metadata?.capabilities.requires_vad) options.vad_model = `${await this.s.modelsFolder()}/${VAD_MODEL_FILE}`;
      const startedAt = this.s.now();
      const reply = await this.s.daverizezi(options, `hotkey-${this.s.uuid()}`);
      succeeded = true;
      this.s.track(DAVERIZEZI_SUCCEEDED, {
        source: "hotkey",
        duration_seconds: Math.round((this.s.now() - startedAt) / 1000),
        segments_count: Array.isArray(reply.segments) ? reply.segments.length : 0,
      });
      let text = dictationText(reply, this.s.text("speakerPrefix"));
      if (text.trim() !== "" && this.s.cleanUpEnabled())
        text = await cleanUpWithin(this.s.cleanUp, text, CLEAN_UP_LIMIT_MS, this.s.log);
      text = finalText(text, this.s.setting("dictation.normalizeOutput", true));
      const mode: OutputMode = this.s.setting<OutputMode>("dictation.outputMode", "clipboard") === "type" ? "type" : "clipboard";
      if (mode === "type") {
        await this.s.typeText(text);
      } else {
        await this.s.writeClipboard(text);
        void this.s.notify(this.s.text("appTitle"), this.s.text("hotkeyTranscriptionCopied"));
      }
      this.finish("completed", { output: mode });
    } catch (e) {
      this.s.log.error("Hotkey transcription error:", e);
      const message = messageOf(e);
      if (!succeeded) {
        const code = codeOf(e);
        this.s.track(DAVERIZEZI_FAILED, {
          source: "hotkey",
          error_code: errorCodeProperty(e),
          error_message: message,
          file_ext: fileExtProperty(path),
          error_kind: isUserError(code) ? "user" : "internal",
        });
      }
      this.finish("error", { message });
      void this.s.notify(this.s.text("appTitle"), message);
    } finally {
      this.stopping = false;
      this.recording = false;
      this.s.setRecording(false);
    }
  }

  onRecordError(payload: unknown): void {
    if (!this.recording) return;
    const message =
      typeof payload === "string"
        ? payload
        : isObject(payload) && typeof payload.message === "string"
          ? payload.message
          : isObject(payload) && typeof payload.error === "string"
            ? payload.error
            : this.s.text("error");
    this.finish("error", { message });
    void this.s.notify(this.s.text("appTitle"), message);
    // The other listeners of this event still see the flag set.
    setTimeout(() => {
      this.starting = false;
      this.stopping = false;
      this.recording = false;
      this.s.setRecording(false);
    }, 0);
  }

  // --- the shortcut's registration, one change after the other

  configure(inputs: RegistrationInputs): Promise<void> {
    const generation = ++this.generation;
    this.chain = this.chain.then(() => this.register(inputs, generation));
    return this.chain;
  }

  private async register({ enabled, shortcut, activationMode, capturing }: RegistrationInputs, generation: number): Promise<void> {
    this.setResult(null);
    const previous = this.registered;
    if (previous !== null) {
      this.registered = null;
      try {
        if (await this.s.shortcut.isRegistered(previous)) await this.s.shortcut.unregister(previous);
      } catch (e) {
        this.s.log.error(capturing ? "Failed to release shortcut for capture:" : "Failed to unregister shortcut:", e);
      }
    }
    if (!enabled || capturing || shortcut === "" || this.disposed) return;
    this.activation = activationMode;
    try {
      await this.s.shortcut.register(shortcut, (e) => this.onKey(e));
      this.armed = true;
    } catch (e) {
      this.s.log.error("Failed to register shortcut:", e);
      if (generation === this.generation) this.setResult({ shortcut, error: messageOf(e) });
      return;
    }
    if (generation !== this.generation || this.disposed) {
      await this.s.shortcut.unregister(shortcut).catch((e: unknown) => this.s.log.error("Failed to unregister shortcut:", e));
      return;
    }
    this.registered = shortcut;
    this.setResult({ shortcut, error: null });
  }

  // The provider goes away: no late hide, and the shortcut goes along.
  dispose(): Promise<void> {
    this.disposed = true;
    clearTimeout(this.hideTimer);
    this.hideTimer = undefined;
    this.generation += 1;
    this.chain = this.chain.then(async () => {
      const previous = this.registered;
      this.registered = null;
      if (previous !== null) await this.s.shortcut.unregister(previous).catch((e: unknown) => this.s.log.error("Failed to unregister shortcut:", e));
    });
    return this.chain;
  }
}
