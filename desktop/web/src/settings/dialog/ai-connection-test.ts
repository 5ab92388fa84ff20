// The AI section's "Test connection" state, held by the dialog's view model so
// that it survives a visit to a prompt page. Any change of the connection clears it.
import { useCallback, useMemo, useRef, useState } from "react";
import { testAiConnection, type AiTestResult } from "../../ai/clients";
import type { AiConnection } from "../../ai/settings";
import { errorText } from "../../shared/values";

export type AiTestState = { kind: "idle" } | { kind: "running" } | AiTestResult;

export interface AiConnectionTest {
  state: AiTestState;
  // `connection` is read when the check starts (the keys come from the credential store).
  run: (connection: () => Promise<AiConnection>) => void;
  clear: () => void;
}

export function useAiConnectionTest(test: (c: AiConnection) => Promise<AiTestResult> = testAiConnection): AiConnectionTest {
  const [state, setState] = useState<AiTestState>({ kind: "idle" });
  // A result that arrives after a change of the connection belongs to the old one.
  const generation = useRef(0);
  const clear = useCallback(() => {
    generation.current++;
    setState({ kind: "idle" });
  }, []);
  const run = useCallback(
    (connection: () => Promise<AiConnection>) => {
      const mine = ++generation.current;
      setState({ kind: "running" });
      void (async () => {
        let result: AiTestResult;
        try {
          result = await test(await connection());
        } catch (e) {
          result = { ok: false, error: errorText(e) };
        }
        if (generation.current === mine) setState(result);
      })();
    },
    [test],
  );
  return useMemo(() => ({ state, run, clear }), [state, run, clear]);
}
