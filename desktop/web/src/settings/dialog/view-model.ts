// What the settings dialog reads from the backend while it is open: the version,
// the default projects folder, the API server's address, the GPU devices and the
// models folder. The address and the models are read again whenever the window
// gains focus.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, type GpuDevice } from "../../shell";
import { pageApi } from "../../shell/page-api";
import { configBridge, type ConfigBridge } from "../bridge";
import { useAiConnectionTest, type AiConnectionTest } from "./ai-connection-test";
import { useModelsViewModel, type ModelsViewModel } from "./models-view-model";

export interface SettingsViewModel {
  version: string;
  defaultProjectsPath: string | null;
  apiBaseUrl: string | null;
  apiBusy: "starting" | "stopping" | null;
  gpuDevices: GpuDevice[];
  models: ModelsViewModel;
  aiTest: AiConnectionTest;
  startApiServer: (unloadTimeoutMinutes: number) => Promise<void>;
  stopApiServer: () => Promise<void>;
}

// The shell's event for a window that gained the keyboard focus.
export const WINDOW_FOCUS_EVENT = "nembrosa://focus";

// Runs `fn` whenever the page's window gains focus: the shell's event inside the
// program, the page's own focus event in a plain browser.
export function useWindowFocus(fn: () => void): void {
  const ref = useRef(fn);
  ref.current = fn;
  useEffect(() => {
    const onFocus = () => ref.current();
    const api = pageApi();
    if (!api) {
      window.addEventListener("focus", onFocus);
      return () => window.removeEventListener("focus", onFocus);
    }
    let unlisten: (() => void) | null = null;
    let live = true;
    api.event.listen(WINDOW_FOCUS_EVENT, onFocus).then(
      (u) => (live ? (unlisten = u) : u()),
      (e: unknown) => console.error("failed to follow the window focus:", e),
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);
}

export function useSettingsViewModel(bridge: ConfigBridge = configBridge): SettingsViewModel {
  const [version, setVersion] = useState("");
  const [defaultProjectsPath, setDefaultProjectsPath] = useState<string | null>(null);
  const [apiBaseUrl, setApiBaseUrl] = useState<string | null>(null);
  const [apiBusy, setApiBusy] = useState<SettingsViewModel["apiBusy"]>(null);
  const [gpuDevices, setGpuDevices] = useState<GpuDevice[]>([]);
  const live = useRef(true);

  const readApi = useCallback(() => {
    invoke("get_api_base_url").then(
      (url) => live.current && setApiBaseUrl(url ?? null),
      (e: unknown) => console.error("failed to read the API server address:", e),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    invoke("plugin:app|version").then(
      (v) => live.current && setVersion(v),
      (e: unknown) => console.error("failed to read the application version:", e),
    );
    invoke("get_default_projects_path").then(
      (p) => live.current && setDefaultProjectsPath(p),
      (e: unknown) => console.error("failed to read the default projects folder:", e),
    );
    invoke("get_gpu_devices").then(
      (d) => live.current && setGpuDevices(Array.isArray(d) ? d : []),
      (e: unknown) => {
        console.error("failed to list the GPU devices:", e);
        if (live.current) setGpuDevices([]);
      },
    );
    readApi();
    return () => {
      live.current = false;
    };
  }, [readApi]);
  useWindowFocus(readApi);
  const models = useModelsViewModel(bridge);
  useWindowFocus(() => void models.refreshAndPick());
  const aiTest = useAiConnectionTest();

  const startApiServer = useCallback(async (unloadTimeoutMinutes: number) => {
    setApiBusy("starting");
    try {
      const url = await invoke("start_api_server", { unloadTimeoutMinutes });
      if (live.current) setApiBaseUrl(url);
    } catch (e) {
      console.error("failed to start the API server:", e);
    } finally {
      if (live.current) setApiBusy(null);
    }
  }, []);
  const stopApiServer = useCallback(async () => {
    setApiBusy("stopping");
    try {
      await invoke("stop_api_server");
      if (live.current) setApiBaseUrl(null);
    } catch (e) {
      console.error("failed to stop the API server:", e);
    } finally {
      if (live.current) setApiBusy(null);
    }
  }, []);

  return { version, defaultProjectsPath, apiBaseUrl, apiBusy, gpuDevices, models, aiTest, startApiServer, stopApiServer };
}
