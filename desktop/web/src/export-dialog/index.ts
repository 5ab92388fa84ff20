// The export dialog as the session screen uses it, and as an entry of its own so
// that a page script can open it for a job it makes (the end-to-end suites do).
import { createElement, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import type { TranscriptionJob } from "../queue/types";
import { SettingsProvider } from "../settings/provider";
import { useExportDialog } from "./export-dialog";

export { ExportDialog, useExportDialog, type ExportDialogProps } from "./export-dialog";
export { exportPreview, EXPORT_FORMATS, type ExportPreview } from "./model";
export { saveExport, shellSaveIo, type SaveIo } from "./save";

function Host({ job, onClosed }: { job: TranscriptionJob; onClosed: () => void }) {
  const { openExport, dialog } = useExportDialog({ onClosed });
  const [opened, setOpened] = useState(false);
  useEffect(() => {
    if (opened) return;
    setOpened(true);
    openExport(job);
  }, [job, openExport, opened]);
  return dialog;
}

// Opens the dialog for `job` above the page; resolves once it has closed.
export function openExportDialog(job: TranscriptionJob): Promise<void> {
  const el = document.createElement("div");
  document.body.append(el);
  const root = createRoot(el);
  return new Promise((resolve) => {
    const closed = () => {
      queueMicrotask(() => {
        root.unmount();
        el.remove();
        resolve();
      });
    };
    root.render(createElement(SettingsProvider, null, createElement(Host, { job, onClosed: closed })));
  });
}
