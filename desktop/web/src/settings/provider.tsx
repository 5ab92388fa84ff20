// The main window's settings provider: the provider-held settings, the effective
// theme, the display language and its follow-ups, for every view of the window.
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { settleAiSettings } from "../ai/settings";
import { catalogueLocale, catalogueText, onCatalogueLocaleChange, setCatalogueLocale } from "../i18n/catalogue";
import { baseLanguage, isLocale, textDirection, type Locale } from "../i18n/locales";
import { invoke, type ModelMetadata } from "../shell";
import { configBridge, type ConfigBridge } from "./bridge";
import { DEFAULT_EXPORT_OPTIONS, DEFAULT_MODEL_OPTIONS, type ExportOptions, type Theme } from "./keys";
import { useSetting, type Setter } from "./use-setting";
import { toast } from "../views/toast";

export interface SettingsValue {
  displayLanguage: Locale;
  setDisplayLanguage: (value: Locale | ((current: Locale) => Locale)) => void;
  theme: Theme;
  setTheme: Setter<Theme>;
  effectiveTheme: "light" | "dark";
  closeToTray: boolean;
  setCloseToTray: Setter<boolean>;
  meetingDetectionEnabled: boolean;
  setMeetingDetectionEnabled: Setter<boolean>;
  exportOptions: ExportOptions;
  setExportOptions: (fields: Partial<ExportOptions>) => void;
  modelPath: string | null;
  setModelPath: Setter<string | null>;
  modelMetadata: ModelMetadata | null;
  analyticsEnabled: boolean;
  catalogueLocale: Locale;
}

const SettingsContext = createContext<SettingsValue | null>(null);
const BridgeContext = createContext<ConfigBridge>(configBridge);

// The bridge the window's settings provider reads and writes.
export function useConfigBridge(): ConfigBridge {
  return useContext(BridgeContext);
}

export function useSettings(): SettingsValue {
  const v = useContext(SettingsContext);
  if (!v) throw new Error("useSettings outside the settings provider");
  return v;
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

// The platform's colour-scheme preference, followed live.
export function usePrefersDark(): boolean {
  return useSyncExternalStore(
    (cb) => {
      if (typeof matchMedia !== "function") return () => {};
      const mq = matchMedia(DARK_QUERY);
      mq.addEventListener("change", cb);
      return () => mq.removeEventListener("change", cb);
    },
    () => typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches,
  );
}

export function useCatalogueLocale(): Locale {
  return useSyncExternalStore(onCatalogueLocaleChange, catalogueLocale);
}

export function SettingsProvider({ children, bridge = configBridge }: { children: ReactNode; bridge?: ConfigBridge }) {
  const [storedLanguage, setStoredLanguage] = useSetting("general.displayLanguage", undefined, bridge);
  const [theme, setTheme] = useSetting("general.theme", undefined, bridge);
  const [closeToTray, setCloseToTray] = useSetting("general.closeToTray", undefined, bridge);
  const [meetingDetectionEnabled, setMeetingDetectionEnabled] = useSetting("recording.meetingDetectionEnabled", undefined, bridge);
  const [storedExport] = useSetting("transcript.exportOptions", undefined, bridge);
  const [modelPath, setModelPath] = useSetting("model.path", undefined, bridge);
  const [downloadPromptDismissed, setDownloadPromptDismissed] = useSetting("model.downloadPromptDismissed", undefined, bridge);
  const [storedAnalytics] = useSetting("analytics_enabled", undefined, bridge);
  const locale = useCatalogueLocale();
  const prefersDark = usePrefersDark();

  const displayLanguage: Locale = isLocale(storedLanguage) ? storedLanguage : "en-US";
  // A stored value that is no interface language is replaced in the store.
  useEffect(() => {
    if (bridge.has("general.displayLanguage") && !isLocale(storedLanguage)) bridge.set("general.displayLanguage", "en-US");
  }, [bridge, storedLanguage]);

  useEffect(() => {
    bridge.set("general.firstRun", false);
  }, [bridge]);

  // Once: "ai" derived from the legacy record, and every API key found in clear
  // text moved into the credential store. A key the store refuses stays where it is.
  useEffect(() => {
    void settleAiSettings(bridge).then((failures) => {
      for (const f of failures) {
        console.error("failed to move an API key into the credential store:", f.entry, f.message);
        toast.error(catalogueText("aiKeyMoveFailed", { error: f.message }));
      }
    });
  }, [bridge]);

  useEffect(() => {
    if (downloadPromptDismissed === true) setDownloadPromptDismissed(false);
  }, [downloadPromptDismissed, setDownloadPromptDismissed]);

  const [modelMetadata, setModelMetadata] = useState<ModelMetadata | null>(null);
  useEffect(() => {
    let live = true;
    setModelMetadata(null);
    if (typeof modelPath === "string" && modelPath) {
      invoke("get_model_metadata", { modelPath }).then(
        (m) => live && setModelMetadata(m),
        (e: unknown) => console.error("failed to read model metadata:", e),
      );
    }
    return () => {
      live = false;
    };
  }, [modelPath]);

  // Language follow-up: after a switch, the transcription language and the transcript
  // direction follow the new interface language. Not on the first run after mount.
  const lastLocale = useRef<Locale | null>(null);
  useEffect(() => {
    if (lastLocale.current === null) {
      lastLocale.current = locale;
      return;
    }
    if (lastLocale.current === locale) return;
    lastLocale.current = locale;
    if (!isLocale(storedLanguage)) return;
    const options = bridge.get<Record<string, unknown>>("transcription.modelOptions", { ...DEFAULT_MODEL_OPTIONS });
    bridge.set("transcription.modelOptions", { ...options, lang: baseLanguage(storedLanguage) });
    bridge.set("transcript.textDirection", textDirection(locale));
  }, [bridge, locale, storedLanguage]);

  const value = useMemo<SettingsValue>(() => {
    const setDisplayLanguage: SettingsValue["setDisplayLanguage"] = (next) => {
      const v = typeof next === "function" ? next(displayLanguage) : next;
      if (!isLocale(v)) return;
      if (v !== catalogueLocale()) setCatalogueLocale(v);
      setStoredLanguage(v);
    };
    const exportOptions = { ...DEFAULT_EXPORT_OPTIONS, ...(storedExport ?? {}) };
    return {
      displayLanguage,
      setDisplayLanguage,
      theme: theme ?? "auto",
      setTheme,
      effectiveTheme: theme === "dark" || (theme !== "light" && prefersDark) ? "dark" : "light",
      closeToTray: closeToTray === true,
      setCloseToTray,
      meetingDetectionEnabled: meetingDetectionEnabled === true,
      setMeetingDetectionEnabled,
      exportOptions,
      setExportOptions: (fields) => bridge.set("transcript.exportOptions", { ...DEFAULT_EXPORT_OPTIONS, ...(bridge.get("transcript.exportOptions", {}) as object), ...fields }),
      modelPath,
      setModelPath,
      modelMetadata,
      // True until the stored value is read; a stored null leaves it on.
      analyticsEnabled: storedAnalytics === null || storedAnalytics === undefined ? true : storedAnalytics,
      catalogueLocale: locale,
    };
  }, [bridge, closeToTray, displayLanguage, locale, meetingDetectionEnabled, modelMetadata, modelPath, prefersDark, setCloseToTray, setMeetingDetectionEnabled, setModelPath, setStoredLanguage, setTheme, storedAnalytics, storedExport, theme]);

  return (
    <BridgeContext.Provider value={bridge}>
      <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>
    </BridgeContext.Provider>
  );
}
