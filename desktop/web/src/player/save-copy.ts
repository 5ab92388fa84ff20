// "Save" of the player: a copy of the media file where the save dialog says.
import { invoke, shellFs } from "../shell";
import { pageApi } from "../shell/page-api";
import { extensionOf } from "./rules";

interface SaveFilter {
  name: string;
  extensions: string[];
}

async function askSavePath(defaultPath: string, filters: SaveFilter[] | null): Promise<string | null> {
  const api = pageApi();
  if (!api) throw new Error("The page API of the program is not available");
  const picked = await api.invoke("plugin:dialog|save", { title: null, filters, defaultPath });
  return typeof picked === "string" && picked !== "" ? picked : null;
}

// The chosen path, or null when the dialog was cancelled; rejects when the copy fails.
export async function saveMediaCopy(path: string): Promise<string | null> {
  const ext = extensionOf(path);
  let proposed = path;
  try {
    proposed = (await invoke("get_save_path", { srcPath: path, targetExt: ext ?? "" })).path;
  } catch (e) {
    console.error("no default path for the copy:", e);
  }
  const chosen = await askSavePath(proposed, ext ? [{ name: ext.toUpperCase(), extensions: [ext] }] : null);
  if (chosen === null) return null;
  // Copying the file onto itself would only put it at risk; it is already there.
  if (chosen !== path) await shellFs.copyFile(path, chosen);
  return chosen;
}
