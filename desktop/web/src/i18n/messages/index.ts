import { appMessages } from "./app";
import { aiSettingsMessages } from "./ai-settings";
import { autoExportMessages } from "./auto-export";
import { exportMessages } from "./export";
import { exportDialogMessages } from "./export-dialog";
import { frameMessages } from "./frame";
import { homeMessages } from "./home";
import { languageMessages } from "./languages";
import { modelMessages } from "./models";
import { playerMessages } from "./player";
import { queueMessages } from "./queue";
import { settingsMessages } from "./settings";
import { transcriptViewMessages } from "./transcript-view";
import { uiMessages } from "./ui";
import { recentsMessages } from "./recents";
import { recordingMessages } from "./recording";
import { linkMessages } from "./links";
import { deepLinkMessages } from "./deep-links";
import { dictationMessages } from "./dictation";
import { aiViewMessages } from "./ai-view";
import { aiMessages } from "./ai";
import { phoneMessages } from "./phone";
import { agentMessages } from "./agents";
import type { Texts } from "./types";

export type { Texts } from "./types";

export const messages = { ...appMessages, ...frameMessages, ...uiMessages, ...languageMessages, ...exportMessages, ...autoExportMessages, ...modelMessages, ...settingsMessages, ...transcriptViewMessages, ...exportDialogMessages, ...homeMessages, ...recentsMessages, ...playerMessages, ...queueMessages, ...recordingMessages, ...linkMessages, ...deepLinkMessages, ...dictationMessages, ...aiSettingsMessages, ...aiMessages, ...aiViewMessages, ...phoneMessages, ...agentMessages } satisfies Record<string, Texts>;
export type MessageKey = keyof typeof messages;
