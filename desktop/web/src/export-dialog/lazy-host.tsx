// The dialog as the session screen loads it: on first use, with its own chunk,
// so the start of the page carries none of the export code.
import { useEffect, useRef } from "react";
import type { TranscriptionJob } from "../queue/types";
import { useExportDialog } from "./export-dialog";

export default function ExportDialogHost({ job, onClose }: { job: TranscriptionJob; onClose: () => void }) {
  const { openExport, dialog } = useExportDialog({ onClosed: onClose });
  const opened = useRef<TranscriptionJob | null>(null);
  useEffect(() => {
    if (opened.current === job) return;
    opened.current = job;
    openExport(job);
  }, [job, openExport]);
  return dialog;
}
