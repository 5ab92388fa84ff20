// The models part of the settings dialog's view model: the files of the models
// folder, downloads by link, the folder itself and the rename state. Shared by
// the models section and its catalog page.
import { useCallback, useEffect, useRef, useState } from "react";
import { catalogueText } from "../../i18n/catalogue";
import { modelDisplayName } from "../../models/catalog";
import { catalogInstallState, downloadModelFromSources, redownloadInto, type SourcesOutcome } from "../../models/downloads";
import { listModelFiles, removePartialDownloads, type InstalledModelFile } from "../../models/files";
import { dialog, invoke, store } from "../../shell";
import { errorText } from "../../shared/values";
import { toast } from "../../views/toast";
import { CONFIG_FILE, type ConfigBridge } from "../bridge";

export interface ModelsViewModel {
  models: InstalledModelFile[];
  corruptModels: InstalledModelFile[];
  downloadURL: string;
  setDownloadURL: (text: string) => void;
  renaming: { path: string; name: string } | null;
  startRename: (path: string) => void;
  setRenameText: (name: string) => void;
  // Stores the trimmed text as the label unless it is blank; leaves the edit either way.
  saveRename: () => void;
  cancelRename: () => void;
  labelOf: (file: { name: string; path: string }) => string;
  refreshModels: () => Promise<InstalledModelFile[]>;
  selectFirstModelIfNone: () => Promise<void>;
  // The focus pass: a fresh listing, then the first model when none is chosen.
  refreshAndPick: () => Promise<void>;
  downloadModelLink: (options?: { url?: string; replacePath?: string }) => Promise<void>;
  redownload: (path: string) => Promise<void>;
  changeModelsFolder: () => Promise<void>;
  openModelsFolder: () => Promise<void>;
  showModelFile: (path: string) => Promise<void>;
  // The catalog page's "Add a model…": the section focuses its link field once.
  requestLinkFocus: () => void;
  takeLinkFocus: () => boolean;
}

function displayNames(bridge: ConfigBridge): Record<string, string> {
  const v = bridge.get<unknown>("model.displayNames", {});
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, string>) : {};
}

export function useModelsViewModel(bridge: ConfigBridge): ModelsViewModel {
  const [models, setModels] = useState<InstalledModelFile[]>([]);
  const [corruptModels, setCorrupt] = useState<InstalledModelFile[]>([]);
  const [downloadURL, setDownloadURL] = useState("");
  const [renaming, setRenaming] = useState<{ path: string; name: string } | null>(null);
  const live = useRef(true);
  // Listings may overlap (focus, the select, a finished download): the last one started wins.
  const listing = useRef(0);
  const linkFocus = useRef(false);

  const refreshModels = useCallback(async () => {
    const mine = ++listing.current;
    let files: InstalledModelFile[];
    try {
      files = await listModelFiles();
    } catch (e) {
      console.error("failed to list the models folder:", e);
      return [];
    }
    const valid = files.filter((f) => f.valid);
    if (live.current && mine === listing.current) {
      setModels(valid);
      setCorrupt(files.filter((f) => !f.valid));
      const current = bridge.get<string | null>("model.path", null);
      if (current && !valid.some((f) => f.path === current)) bridge.set("model.path", null);
    }
    return valid;
  }, [bridge]);

  const pickFirst = useCallback(
    (valid: InstalledModelFile[]) => {
      if (!bridge.get<string | null>("model.path", null) && valid[0]) bridge.set("model.path", valid[0].path);
    },
    [bridge],
  );

  const selectFirstModelIfNone = useCallback(async () => {
    if (bridge.get<string | null>("model.path", null)) return;
    pickFirst(await refreshModels());
  }, [bridge, pickFirst, refreshModels]);

  const refreshAndPick = useCallback(async () => pickFirst(await refreshModels()), [pickFirst, refreshModels]);

  const afterDownload = useCallback(
    async (outcome: SourcesOutcome) => {
      switch (outcome.status) {
        case "busy":
          toast.info(catalogueText("downloadingUnknown"));
          return;
        case "failed":
          toast.error(catalogueText("modelDownloadFailed"), outcome.error === undefined ? null : errorText(outcome.error));
          return;
        case "completed":
          bridge.set("model.path", outcome.path);
          if (live.current) setDownloadURL("");
          await refreshModels();
          return;
        case "cancelled":
          await refreshModels();
      }
    },
    [bridge, refreshModels],
  );

  const downloadModelLink = useCallback(
    async (options: { url?: string; replacePath?: string } = {}) => {
      const url = options.url?.trim();
      await afterDownload(await downloadModelFromSources({ ...(url ? { url } : {}), ...(options.replacePath ? { replacePath: options.replacePath } : {}) }));
    },
    [afterDownload],
  );

  const redownload = useCallback(async (path: string) => afterDownload(await redownloadInto(path)), [afterDownload]);

  const changeModelsFolder = useCallback(async () => {
    let folder: string | null;
    try {
      // Opened in the current folder: GTK's picker without one cannot take a typed folder path.
      const current = await invoke("get_models_folder").catch(() => null);
      folder = await dialog.pickFolder(current);
    } catch (e) {
      console.error("failed to open the folder dialog:", e);
      return;
    }
    if (!folder) return;
    try {
      // Written and saved before the listing: the backend reads the folder from the store.
      const s = await store.load(CONFIG_FILE);
      await s.set("models_folder", folder);
      await s.save();
    } catch (e) {
      console.error("failed to store the models folder:", e);
      return;
    }
    await refreshModels();
    await selectFirstModelIfNone();
  }, [refreshModels, selectFirstModelIfNone]);

  const openModelsFolder = useCallback(async () => {
    try {
      await invoke("open_path", { path: await invoke("get_models_folder") });
    } catch (e) {
      console.error("failed to open the models folder:", e);
    }
  }, []);

  const showModelFile = useCallback(async (path: string) => {
    try {
      await invoke("open_path", { path });
    } catch (e) {
      console.error("failed to show the model file:", e);
    }
  }, []);

  const labelOf = useCallback((file: { name: string; path: string }) => displayNames(bridge)[file.path] ?? modelDisplayName(file.name), [bridge]);

  const startRename = useCallback(
    (path: string) => {
      const file = models.find((f) => f.path === path);
      setRenaming({ path, name: file ? labelOf(file) : "" });
    },
    [models, labelOf],
  );
  const setRenameText = useCallback((name: string) => setRenaming((r) => (r ? { ...r, name } : r)), []);
  const saveRename = useCallback(() => {
    if (!renaming) return;
    const name = renaming.name.trim();
    if (name) bridge.set("model.displayNames", { ...displayNames(bridge), [renaming.path]: name });
    setRenaming(null);
  }, [bridge, renaming]);
  const cancelRename = useCallback(() => setRenaming(null), []);

  // On opening: the partial-download clean-up, a listing and the first model when none is chosen.
  useEffect(() => {
    live.current = true;
    void (async () => {
      await removePartialDownloads();
      await refreshAndPick();
    })();
    return () => {
      live.current = false;
    };
  }, [refreshAndPick]);

  // Installs finished anywhere (the catalog page, a deep link) show in the list at once.
  useEffect(() => {
    let seen = catalogInstallState.get().completed;
    return catalogInstallState.subscribe(() => {
      const now = catalogInstallState.get().completed;
      if (now !== seen) {
        seen = now;
        void refreshModels();
      }
    });
  }, [refreshModels]);

  return {
    models,
    corruptModels,
    downloadURL,
    setDownloadURL,
    renaming,
    startRename,
    setRenameText,
    saveRename,
    cancelRename,
    labelOf,
    refreshModels,
    selectFirstModelIfNone,
    refreshAndPick,
    downloadModelLink,
    redownload,
    changeModelsFolder,
    openModelsFolder,
    showModelFile,
    requestLinkFocus: () => void (linkFocus.current = true),
    takeLinkFocus: () => {
      const v = linkFocus.current;
      linkFocus.current = false;
      return v;
    },
  };
}
