import { useEffect } from "react";
import { applyDirection, applyTheme, prefersDark } from "../app/document";
import { catalogueLocale, catalogueText, setCatalogueLocale } from "../i18n/catalogue";
import { isLocale } from "../i18n/locales";
import { useMessages } from "../i18n/use-messages";
import type { ConfigBridge } from "../settings/bridge";

// Placeholder until the meeting prompt arrives: it already follows the stored
// language and theme, as the prompt will.
export function MeetingPromptPage({ bridge }: { bridge: ConfigBridge }) {
  const t = useMessages();
  useEffect(() => {
    const stored = bridge.get("general.displayLanguage", "en-US");
    const language = isLocale(stored) ? stored : "en-US";
    if (language !== catalogueLocale()) setCatalogueLocale(language);
    document.title = catalogueText("appTitle");
    applyDirection(language);
    const theme = bridge.get<string>("general.theme", "auto");
    applyTheme(theme === "dark" || (theme !== "light" && prefersDark()));
    document.documentElement.classList.add("meeting-prompt-window");
  }, [bridge]);
  return <div className="h-screen" aria-label={t("appTitle")} />;
}
