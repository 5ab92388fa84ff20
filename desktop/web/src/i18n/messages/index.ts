import { appMessages } from "./app";
import { autoExportMessages } from "./auto-export";
import { exportMessages } from "./export";
import { frameMessages } from "./frame";
import { languageMessages } from "./languages";
import { modelMessages } from "./models";
import { settingsMessages } from "./settings";
import { uiMessages } from "./ui";
import { recentsMessages } from "./recents";
import type { Texts } from "./types";

export type { Texts } from "./types";

export const messages = { ...appMessages, ...frameMessages, ...uiMessages, ...languageMessages, ...exportMessages, ...autoExportMessages, ...modelMessages, ...settingsMessages, ...recentsMessages } satisfies Record<string, Texts>;
export type MessageKey = keyof typeof messages;
