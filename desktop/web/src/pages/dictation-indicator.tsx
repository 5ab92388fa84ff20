import { useEffect } from "react";
import { prefersDark } from "../app/document";
import { catalogueText } from "../i18n/catalogue";
import { useMessages } from "../i18n/use-messages";

// Placeholder until the dictation indicator arrives; this window has no store access.
export function DictationIndicatorPage() {
  const t = useMessages();
  useEffect(() => {
    document.title = catalogueText("appTitle");
    document.documentElement.classList.add("dictation-indicator-window");
    document.documentElement.classList.toggle("dark", prefersDark());
  }, []);
  return <div className="h-screen" aria-label={t("appTitle")} />;
}
