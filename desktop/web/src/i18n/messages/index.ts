import { appMessages } from "./app";
import { autoExportMessages } from "./auto-export";
import { exportMessages } from "./export";
import { frameMessages } from "./frame";
import { languageMessages } from "./languages";
import { modelMessages } from "./models";
import { queueMessages } from "./queue";
import { settingsMessages } from "./settings";
import { uiMessages } from "./ui";
import type { Texts } from "./types";

export type { Texts } from "./types";

export const messages = { ...appMessages, ...frameMessages, ...uiMessages, ...languageMessages, ...exportMessages, ...autoExportMessages, ...modelMessages, ...settingsMessages, ...queueMessages } satisfies Record<string, Texts>;
export type MessageKey = keyof typeof messages;
