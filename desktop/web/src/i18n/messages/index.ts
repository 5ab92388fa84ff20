import { appMessages } from "./app";
import { autoExportMessages } from "./auto-export";
import { exportMessages } from "./export";
import { frameMessages } from "./frame";
import { languageMessages } from "./languages";
import { uiMessages } from "./ui";
import type { Texts } from "./types";

export type { Texts } from "./types";

export const messages = { ...appMessages, ...frameMessages, ...uiMessages, ...languageMessages, ...exportMessages, ...autoExportMessages } satisfies Record<string, Texts>;
export type MessageKey = keyof typeof messages;
