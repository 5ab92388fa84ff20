// Back to a first start: the phone endpoint stopped, every stored setting and
// both AI keys gone, the interface's local storage cleared and "/" loaded.
import { AI_KEY_ENTRIES, AI_KEY_FIELDS } from "../ai/settings";
import { credentials, invoke, shellFs, store as storePlugin } from "../shell";
import { CONFIG_FILE } from "./bridge";

export const LEGACY_MODEL_PATH_ENTRY = "model_path";

export interface ResetSteps {
  stopHandoff: () => Promise<unknown>;
  clearStore: () => Promise<void>;
  removeCredential: (name: (typeof AI_KEY_ENTRIES)[keyof typeof AI_KEY_ENTRIES]) => Promise<void>;
  modelsFolder: () => Promise<string>;
  removeFile: (path: string) => Promise<void>;
  storage: Pick<Storage, "getItem" | "clear">;
  load: (url: string) => void;
}

// Downloaded models stay: only the early versions' own model file is deleted, and
// only when it lies inside the models folder.
async function insideModels(path: string, steps: ResetSteps): Promise<boolean> {
  const folder = lexical(await steps.modelsFolder());
  const file = lexical(path);
  if (folder === null || file === null) return false;
  return file.startsWith(folder === "/" ? "/" : `${folder}/`) && file !== folder;
}

// An absolute path with "." and ".." resolved by its text; null for a relative one.
function lexical(path: string): string | null {
  if (!path.startsWith("/")) return null;
  const parts: string[] = [];
  for (const p of path.split("/")) {
    if (p === "" || p === ".") continue;
    if (p === "..") parts.pop();
    else parts.push(p);
  }
  return `/${parts.join("/")}`;
}

export async function resetApplication(steps: ResetSteps): Promise<void> {
  // Stopped first, else the endpoint keeps serving after its records are gone.
  try {
    await steps.stopHandoff();
  } catch (e) {
    console.error("[reset] failed to stop the phone handoff:", e);
  }
  const legacyModel = steps.storage.getItem(LEGACY_MODEL_PATH_ENTRY);
  let cleared = true;
  try {
    await steps.clearStore();
  } catch (e) {
    cleared = false;
    console.error("[reset] failed to clear the settings:", e);
  }
  for (const field of AI_KEY_FIELDS) {
    try {
      await steps.removeCredential(AI_KEY_ENTRIES[field]);
    } catch (e) {
      console.error(`[reset] failed to remove the ${field} entry:`, e);
    }
  }
  if (cleared && legacyModel) {
    try {
      if (await insideModels(legacyModel, steps)) await steps.removeFile(legacyModel);
      else console.warn("[reset] kept the early model path outside the models folder:", legacyModel);
    } catch (e) {
      console.error("[reset] failed to delete the early model file:", e);
    }
  }
  try {
    steps.storage.clear();
  } catch (e) {
    console.error("[reset] failed to clear the local storage:", e);
  }
  steps.load("/");
}

export function shellResetSteps(): ResetSteps {
  return {
    stopHandoff: () => invoke("handoff_stop"),
    clearStore: async () => {
      const s = await storePlugin.load(CONFIG_FILE);
      for (const [key] of await s.entries()) await s.delete(key);
      await s.save();
    },
    removeCredential: (name) => credentials.remove(name),
    modelsFolder: () => invoke("get_models_folder"),
    removeFile: (p) => shellFs.remove(p),
    storage: localStorage,
    load: (url) => window.location.assign(url),
  };
}
