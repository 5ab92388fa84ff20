// The session once the queue holds a job: the files beside the selected job's view.
import type { ReactNode } from "react";
import { BatchBanner } from "./batch-banner";
import { useSession } from "./context";
import { FileList } from "./file-list";

export function SessionScreen({ transcript }: { transcript?: ReactNode }) {
  const { queue } = useSession();
  return (
    <div className="flex h-full min-h-0 gap-3 p-3">
      {queue.jobs.length > 1 ? <FileList className="hidden w-64 shrink-0 md:flex" /> : null}
      <div className="flex min-h-0 min-w-0 flex-1 flex-col gap-3">
        <BatchBanner />
        {transcript}
      </div>
    </div>
  );
}
