import { useEffect, useState } from "react";
import { useMessages } from "../i18n/use-messages";
import { invoke } from "../shell";

// Filled in by the home intake view later; shows the product and its version meanwhile.
export function HomePage() {
  const t = useMessages();
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<"ui_unexpectedError" | null>(null);
  useEffect(() => {
    invoke("plugin:app|version").then(setVersion, (e: unknown) => {
      console.error("failed to read the version:", e);
      setError("ui_unexpectedError");
    });
  }, []);
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center">
      <h1 className="text-3xl font-semibold text-accent">{t("appTitle")}</h1>
      <p id="version" hidden={version === null} className="text-muted">
        {version === null ? "" : t("updateVersion", { version })}
      </p>
      <p id="error" role="alert" hidden={error === null} className="font-semibold text-danger">
        {error === null ? "" : t(error)}
      </p>
    </div>
  );
}
