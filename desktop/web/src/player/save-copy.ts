// "Save" of the player: a copy of the media file where the save dialog says.
import { dialog, invoke, shellFs } from "../shell";
import { extensionOf } from "./rules";

// The chosen path, or null when the dialog was cancelled; rejects when the copy fails.
export async function saveMediaCopy(path: string): Promise<string | null> {
  const ext = extensionOf(path);
  let proposed = path;
  try {
    proposed = (await invoke("get_save_path", { srcPath: path, targetExt: ext ?? "" })).path;
  } catch (e) {
    console.error("no default path for the copy:", e);
  }
  const chosen = await dialog.saveFile(
    ext ? { defaultPath: proposed, filters: [{ name: ext.toUpperCase(), extensions: [ext] }] } : { defaultPath: proposed },
  );
  if (chosen === null || chosen === "") return null;
  // Copying the file onto itself would only put it at risk; it is already there.
  if (chosen !== path) await shellFs.copyFile(path, chosen);
  return chosen;
}
