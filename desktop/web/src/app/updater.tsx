// The updater of the main window: one check per start, the package fetched in
// the background, and the install flow behind the sidebar's update button.
import { errorText } from "../shared/values";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { catalogueText } from "../i18n/catalogue";
import { useMessages } from "../i18n/use-messages";
import { dialog, invoke, processPlugin, updater, type PageUpdate } from "../shell";
import { Dialog } from "../views/dialog";
import { useErrorModal } from "../views/error-modal";
import { ProgressBar } from "../views/progress-bar";

export interface UpdaterState {
  availableUpdate: boolean;
  manifest: PageUpdate | null;
  updateReady: boolean;
  updating: boolean;
  progress: number | null;
  updateApp: () => Promise<void>;
}

const UpdaterContext = createContext<UpdaterState | null>(null);

export function useUpdater(): UpdaterState {
  const v = useContext(UpdaterContext);
  if (!v) throw new Error("useUpdater outside its provider");
  return v;
}

export function UpdaterProvider({ children }: { children: ReactNode }) {
  const { setState: setErrorModal } = useErrorModal();
  const [availableUpdate, setAvailableUpdate] = useState(false);
  const [manifest, setManifest] = useState<PageUpdate | null>(null);
  const [updateReady, setUpdateReady] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    updater.check().then(
      (update) => {
        if (!update) return;
        setAvailableUpdate(update.available);
        setManifest(update);
        update.download().then(
          () => setUpdateReady(true),
          (e: unknown) => console.warn("[updater] background download failed, will download on request:", e),
        );
      },
      (e: unknown) => console.error("failed to check for updates:", e),
    );
  }, []);

  const fail = useCallback(
    (e: unknown) => {
      console.error("update failed:", e);
      setUpdating(false);
      setErrorModal({ open: true, log: errorText(e) });
    },
    [setErrorModal],
  );

  const updateApp = useCallback(async () => {
    if (!manifest) return;
    const version = manifest.version;
    if (updateReady) {
      const go = await dialog.ask(catalogueText("updateReadyBanner", { version }), {
        title: catalogueText("restartToUpdate"),
        kind: "info",
        okLabel: catalogueText("restartToUpdate"),
        cancelLabel: catalogueText("later"),
      });
      if (!go) return;
      try {
        setUpdating(true);
        await invoke("stop_api_server");
        await manifest.install();
        setUpdating(false);
        await processPlugin.relaunch();
      } catch (e) {
        fail(e);
      }
      return;
    }
    const go = await dialog.ask(catalogueText("askForUpdateBody", { version }), {
      title: catalogueText("askForUpdateTitle"),
      kind: "info",
      okLabel: catalogueText("confirmUpdate"),
      cancelLabel: catalogueText("cancelUpdate"),
    });
    if (!go) return;
    setUpdating(true);
    setProgress(0);
    console.info("Installing update " + [manifest.version, manifest.date, manifest.body].join(", "));
    let total = 0;
    let received = 0;
    try {
      await manifest.download((event) => {
        if (event.event === "Started") {
          total = event.data.contentLength ?? 0;
        } else if (event.event === "Progress") {
          received += event.data.chunkLength;
          if (total !== 0 && received !== 0) setProgress((received / total) * 100);
        }
      });
      await invoke("stop_api_server");
      await manifest.install();
      setUpdating(false);
      setProgress(null);
      const relaunch = await dialog.ask(catalogueText("askForRelaunchBody"), {
        title: catalogueText("askForRelaunchTitle"),
        kind: "info",
        okLabel: catalogueText("confirmRelaunch"),
        cancelLabel: catalogueText("cancelRelaunch"),
      });
      if (relaunch) {
        console.log("relaunch....");
        await processPlugin.relaunch();
      }
      setAvailableUpdate(false);
    } catch (e) {
      setProgress(null);
      fail(e);
    }
  }, [fail, manifest, updateReady]);

  const value = useMemo(
    () => ({ availableUpdate, manifest, updateReady, updating, progress, updateApp }),
    [availableUpdate, manifest, updateReady, updating, progress, updateApp],
  );
  return <UpdaterContext.Provider value={value}>{children}</UpdaterContext.Provider>;
}

// Shown while an install runs; nothing closes it.
export function UpdateDialog() {
  const t = useMessages();
  const { updating, progress, manifest } = useUpdater();
  return (
    <Dialog open={updating} onClose={() => {}} closeable={false} title={t("updatingModalTitle")} size="sm">
      <ProgressBar value={progress ?? 0} label={t("updatingModalBody", { version: manifest?.version ?? "" })} />
    </Dialog>
  );
}
