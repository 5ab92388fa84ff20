// Phone transcripts become projects, so that they are listed among the recents.
// The listener lives as long as the main window's page.
import { useEffect } from "react";
import { jobDisplayName } from "../export/names";
import { catalogueText } from "../i18n/catalogue";
import { notifyTranscriptsChanged, projectStore, type ProjectStore } from "../projects/store";
import type { ConfigBridge } from "../settings/bridge";
import { useConfigBridge } from "../settings/provider";
import { hasPageApi, listen, type TranscriptSegment } from "../shell";
import { isObject } from "../shared/values";
import { toast } from "../views/toast";

export function phoneSegments(value: unknown): TranscriptSegment[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (s): s is TranscriptSegment => isObject(s) && typeof s.text === "string" && typeof s.start === "number" && Number.isFinite(s.start) && typeof s.stop === "number" && Number.isFinite(s.stop),
  );
}

export interface PhoneTranscriptDeps {
  settings: Pick<ConfigBridge, "get">;
  store: Pick<ProjectStore, "saveProject">;
  changed?: () => void;
}

// One saver per page: the keys it handled keep a doubled "done" from saving twice.
export function phoneTranscriptSaver({ settings, store, changed = notifyTranscriptsChanged }: PhoneTranscriptDeps): (payload: unknown) => Promise<boolean> {
  const handled = new Set<string>();
  return async (payload) => {
    if (!isObject(payload) || payload.state !== "done") return false;
    const segments = phoneSegments(payload.segments);
    if (segments.length === 0) return false;
    const savedPath = typeof payload.savedPath === "string" ? payload.savedPath : typeof payload.saved_path === "string" ? payload.saved_path : "";
    const given = typeof payload.name === "string" ? payload.name.trim() : "";
    const name = jobDisplayName(given || catalogueText("phoneRecording"), "record");
    if (settings.get<boolean>("transcription.saveTranscripts", true) === false) return false;
    const key = savedPath || `${name}:${segments.length}:${segments[0]!.start}`;
    if (handled.has(key)) return false;
    handled.add(key);
    const language = typeof payload.language === "string" ? payload.language : null;
    const modelPath = typeof payload.modelPath === "string" ? payload.modelPath : typeof payload.model_path === "string" ? payload.model_path : null;
    let saved = null;
    try {
      saved = await store.saveProject({
        name,
        sourcePath: savedPath || null,
        projectsPath: settings.get<string | null>("transcription.projectsPath", null),
        moveSourceMedia: true,
        segments,
        ...(language !== null ? { language } : {}),
        modelPath,
      });
    } catch (e) {
      console.error("[phone] failed to save the phone transcript:", e);
    }
    if (!saved) {
      // Forgotten, so that the same event delivered again is tried again.
      handled.delete(key);
      return false;
    }
    changed();
    toast.success(catalogueText("phoneTranscriptionSaved"), name);
    return true;
  };
}

export function PhoneTranscripts() {
  const bridge = useConfigBridge();
  useEffect(() => {
    if (!hasPageApi()) return;
    const save = phoneTranscriptSaver({ settings: bridge, store: projectStore });
    const off = listen("handoff_activity", (payload) => void save(payload));
    return () => void off.then((f) => f()).catch((e: unknown) => console.error("[phone] failed to stop listening:", e));
  }, [bridge]);
  return null;
}
