// The main window's intake of download links: the launch's arguments once per
// page, and the first argument of every later launch.
import { useEffect, useRef } from "react";
import { hasPageApi, invoke, listen } from "../shell";
import { useConfigBridge } from "../settings/provider";
import { useErrorModal } from "../views/error-modal";
import { handleDeepLink, launchDeepLink, secondLaunchDeepLink, type DeepLinkServices } from "./deep-links";

let launchRead = false;

// For tests: a fresh page reads its launch again.
export function resetDeepLinkIntakeForTests(): void {
  launchRead = false;
}

export function DeepLinkIntake() {
  const errorModal = useErrorModal();
  const bridge = useConfigBridge();
  const latest = useRef(errorModal);
  latest.current = errorModal;
  useEffect(() => {
    if (!hasPageApi()) return;
    const services: DeepLinkServices = { reportError: (log) => latest.current.setState({ open: true, log }), settings: bridge };
    const run = (link: string | undefined) => {
      if (link !== undefined) void handleDeepLink(link, services).catch((e: unknown) => console.error("[deep link] failed:", e));
    };
    if (!launchRead) {
      launchRead = true;
      invoke("get_argv").then(
        (argv) => run(launchDeepLink(argv)),
        (e: unknown) => console.error("failed to read the arguments:", e),
      );
    }
    let live = true;
    let stop: (() => void) | null = null;
    listen("single-instance", (args) => run(secondLaunchDeepLink(args))).then(
      (off) => (live ? (stop = off) : off()),
      (e: unknown) => console.error("failed to listen for later launches:", e),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [bridge]);
  return null;
}
