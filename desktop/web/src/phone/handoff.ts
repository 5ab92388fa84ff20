// The phone handoff as the interface keeps it: the commands' status read leniently,
// the activity payload, which failures mean the build has no handoff, and the QR
// code of the pairing link.
import { create } from "qrcode";
import type { MessageKey } from "../i18n/messages";
import type { HandoffStatus, PairedDevice } from "../shell";
import { errorText, isObject } from "../shared/values";

export const NO_STATUS: HandoffStatus = { enabled: false, endpointId: null, pairingUrl: null, pairingId: null, devices: [] };

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function normalizeStatus(value: unknown): HandoffStatus {
  if (!isObject(value)) return NO_STATUS;
  const devices: PairedDevice[] = [];
  if (Array.isArray(value.devices)) {
    for (const d of value.devices) {
      if (!isObject(d) || typeof d.id !== "string") continue;
      devices.push({ id: d.id, name: text(d.name) ?? d.id, pairedAt: text(d.pairedAt) ?? text(d.paired_at) ?? "" });
    }
  }
  return {
    enabled: value.enabled === true,
    endpointId: text(value.endpointId) ?? text(value.endpoint_id),
    pairingUrl: text(value.pairingUrl) ?? text(value.pairing_url),
    pairingId: text(value.pairingId) ?? text(value.pairing_id),
    devices,
  };
}

export type ActivityState = "ready" | "receiving" | "loading_model" | "transcribing" | "done" | "error";

export interface HandoffActivity {
  state: string;
  message: string | null;
  savedPath?: string;
  name?: string;
  segments?: unknown[];
  language?: string | null;
  modelPath?: string | null;
}

export function normalizeActivity(value: unknown): HandoffActivity | null {
  if (!isObject(value) || typeof value.state !== "string") return null;
  const activity: HandoffActivity = { state: value.state, message: text(value.message) };
  if (value.state === "done") {
    activity.savedPath = text(value.savedPath) ?? text(value.saved_path) ?? "";
    activity.name = text(value.name) ?? "";
    activity.segments = Array.isArray(value.segments) ? value.segments : [];
    activity.language = text(value.language);
    activity.modelPath = text(value.modelPath) ?? text(value.model_path);
  }
  return activity;
}

export interface ActivityLine {
  key: MessageKey;
  message: string | null;
  busy: boolean;
  failed: boolean;
}

const ACTIVITY_LINES: Record<ActivityState, Omit<ActivityLine, "message">> = {
  ready: { key: "phoneWaitingForRecording", busy: false, failed: false },
  receiving: { key: "phoneReceivingAudio", busy: true, failed: false },
  loading_model: { key: "phoneLoadingModel", busy: true, failed: false },
  transcribing: { key: "phoneTranscribing", busy: true, failed: false },
  done: { key: "phoneTranscriptSentBack", busy: false, failed: false },
  error: { key: "phoneRecordingFailed", busy: false, failed: true },
};

export function activityLine(activity: HandoffActivity | null): ActivityLine {
  if (!activity) return { ...ACTIVITY_LINES.ready, message: null };
  const line = Object.hasOwn(ACTIVITY_LINES, activity.state) ? ACTIVITY_LINES[activity.state as ActivityState] : ACTIVITY_LINES.error;
  return { ...line, message: activity.message };
}

// Only the dispatcher's own refusals mean the build lacks the commands; any other
// failure (a missing file, a refused port) is the user's to read.
export function isUnavailable(error: unknown): boolean {
  const t = errorText(error);
  return /^Command \S+ not found$/.test(t) || /^Command \S+ not allowed by ACL$/.test(t);
}

export interface QrMatrix {
  size: number;
  version: number;
  dark: (row: number, col: number) => boolean;
}

// Byte mode over the UTF-8 bytes, level L, the smallest version and the mask with
// the lowest penalty (the library's automatic choices).
export function pairingQr(link: string): QrMatrix {
  let code;
  try {
    code = create([{ data: new TextEncoder().encode(link), mode: "byte" }], { errorCorrectionLevel: "L" });
  } catch (e) {
    if (/too big/i.test(errorText(e))) throw new Error("QR payload too long");
    throw e;
  }
  const { size } = code.modules;
  return { size, version: code.version, dark: (r, c) => Boolean(code.modules.get(r, c)) };
}

export const QR_QUIET_ZONE = 4;

// One path of unit squares in module coordinates, quiet zone included.
export function qrPath(qr: QrMatrix): string {
  const parts: string[] = [];
  for (let r = 0; r < qr.size; r++) {
    for (let c = 0; c < qr.size; c++) if (qr.dark(r, c)) parts.push(`M${c + QR_QUIET_ZONE} ${r + QR_QUIET_ZONE}h1v1h-1z`);
  }
  return parts.join("");
}
