// The window's transcript AI as one job's view sees it, and the summary task's
// settings as the fine-tune dialog starts from them.
import { presetLabelKey, presetsFor } from "../ai/presets";
import { promptIsValid } from "../ai/budget";
import type { TranscriptAiValue } from "../ai/provider";
import type { AiSettings } from "../ai/settings";
import type { MessageKey } from "../i18n/messages";
import type { TranscriptionJob } from "../queue/types";
import type { SummaryPromptSetup } from "./summarize-menu";
import type { JobAi } from "./summary-tab";

export function jobAiOf(ai: TranscriptAiValue, job: TranscriptionJob): JobAi {
  const id = job.id;
  return {
    enabled: ai.enabled,
    pending: ai.pending[id] === true,
    draft: ai.drafts[id],
    progress: ai.progress[id],
    error: ai.errors[id],
    asking: ai.asking[id] !== undefined,
    question: ai.asking[id],
    answerDraft: ai.answerDrafts[id],
    summarize: (prompt) => void ai.summarize(job, prompt),
    ask: (question) => ai.ask(job, question),
    removeThreadEntry: (index) => ai.removeThreadEntry(job, index),
  };
}

export function summarySetup(settings: AiSettings, t: (key: MessageKey) => string): SummaryPromptSetup {
  return {
    presets: presetsFor("summary").map((p) => ({ id: p.id, label: t(presetLabelKey(p.id)), prompt: p.prompt })),
    preset: settings.tasks.summary.preset,
    prompt: settings.tasks.summary.prompt,
    isValid: (prompt) => promptIsValid(prompt, "summary"),
  };
}
