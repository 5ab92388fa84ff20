// The AI clients and actions as one entry, so that a page script can reach them
// under a fixed name; the window itself loads them with its own code.
export { AiLimitError, DEFAULT_LIMITS, DICTATION_LIMITS, aiHttpError, makeAiClient, readStreamLines, testAiConnection } from "./clients";
export { cleanUpDictation, cleanUpDictationWith } from "./actions";
export { defaultAiSettings } from "./settings";
