// Secrets in the system's credential store (the Secret Service), through the
// shell's credentials plugin. A locked or missing keyring rejects with the
// shell's error text; nothing is kept anywhere else in that case.
import { invoke, type CredentialName } from "./invoke";

export const credentials = {
  get: async (name: CredentialName): Promise<string | null> => await invoke("plugin:credentials|get", { name }),
  set: async (name: CredentialName, value: string): Promise<void> => {
    await invoke("plugin:credentials|set", { name, value });
  },
  remove: async (name: CredentialName): Promise<void> => {
    await invoke("plugin:credentials|delete", { name });
  },
};
