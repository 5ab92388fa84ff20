// The AI clean-up a dictation's text goes through when the dictation task is on:
// it keeps to its own total limit and answers the raw text on any failure.
export { cleanUpDictation as defaultCleanUp } from "../ai/actions";
