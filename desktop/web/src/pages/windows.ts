// Each window's root view, by the window label the page is opened with
// ("index.html?window=<label>"); a new window is a page and a row here.
import type { ComponentType } from "react";
import { MainApp } from "../app/main-app";
import type { ConfigBridge } from "../settings/bridge";
import { DictationIndicatorPage } from "./dictation-indicator";
import { MeetingPromptPage } from "./meeting-prompt";

export const WINDOW_VIEWS = {
  main: MainApp,
  "dictation-indicator": DictationIndicatorPage,
  "meeting-prompt": MeetingPromptPage,
} satisfies Record<string, ComponentType<{ bridge: ConfigBridge }>>;

export type RootView = keyof typeof WINDOW_VIEWS;

// The view the "window" query parameter names; any other value, or none, is the main window's.
export function selectRootView(search: string): RootView {
  const w = new URLSearchParams(search).get("window");
  return w !== null && Object.hasOwn(WINDOW_VIEWS, w) ? (w as RootView) : "main";
}
