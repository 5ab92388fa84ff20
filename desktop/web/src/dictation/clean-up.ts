// The AI clean-up a dictation's text goes through when the dictation task is on.
// Until the AI actions exist in this build, the text stays as it was heard.
export const defaultCleanUp = (text: string): Promise<string> => Promise.resolve(text);
