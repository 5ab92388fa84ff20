// A password field for one API key. The key lives in the credential store only:
// it is read from there when the field appears and written there on every
// change, one write at a time and the latest value last. A store that fails
// shows its error under the field and keeps nothing anywhere else.
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { saveAiKey, readAiKey, type AiKeyField, type CredentialStore } from "../../ai/settings";
import { useMessages } from "../../i18n/use-messages";
import { credentials } from "../../shell/credentials";
import { errorText } from "../../shared/values";
import type { ConfigBridge } from "../bridge";

let writes: Promise<void> = Promise.resolve();

// Resolves once every key typed so far has reached the store (or failed to).
export function keyWritesDone(): Promise<void> {
  return writes;
}

export function ApiKeyField({
  field,
  label,
  placeholder,
  help,
  bridge,
  store = credentials,
  onChanged,
}: {
  field: AiKeyField;
  label: string;
  placeholder: string;
  help?: ReactNode;
  bridge: ConfigBridge;
  store?: CredentialStore;
  onChanged?: () => void;
}) {
  const t = useMessages();
  const id = useId();
  const [value, setValue] = useState("");
  // The store's failure, and whether reading or saving met it.
  const [error, setError] = useState<{ when: "read" | "save"; text: string } | null>(null);
  const [loaded, setLoaded] = useState(false);
  const edited = useRef(false);
  const latest = useRef<string | null>(null);

  useEffect(() => {
    let live = true;
    readAiKey(field, store).then(
      (key) => {
        if (!live) return;
        if (!edited.current) setValue(key);
        setLoaded(true);
      },
      (e: unknown) => {
        if (!live) return;
        console.error("failed to read the API key:", e);
        setError({ when: "read", text: errorText(e) });
        setLoaded(true);
      },
    );
    return () => {
      live = false;
    };
  }, [field, store]);

  const change = (next: string) => {
    edited.current = true;
    setValue(next);
    onChanged?.();
    // Typing fast queues one write per change; only the newest still pending is sent.
    latest.current = next;
    writes = writes.then(async () => {
      const v = latest.current;
      if (v === null) return;
      latest.current = null;
      try {
        await saveAiKey(bridge, field, v, localStorage, store);
        setError(null);
      } catch (e) {
        console.error("failed to save the API key:", e);
        setError({ when: "save", text: errorText(e) });
      }
    });
  };

  return (
    <div className="flex flex-col gap-1 px-3 py-2">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type="password"
        autoComplete="off"
        spellCheck={false}
        className="rounded-lg border border-line bg-surface px-2 py-1 font-mono"
        placeholder={placeholder}
        value={value}
        aria-busy={!loaded}
        aria-invalid={error !== null}
        onChange={(e) => change(e.target.value)}
      />
      {error ? (
        <span role="alert" className="text-sm text-red-600">
          {t(error.when === "read" ? "aiKeyReadFailed" : "aiKeyStoreFailed", { error: error.text })}
        </span>
      ) : null}
      {help ? <span className="text-sm text-muted">{help}</span> : null}
    </div>
  );
}
