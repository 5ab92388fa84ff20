// The session screen's transcript side: the toolbar, the tabs and the selected tab
// of the selected job.
import { useEffect, useState } from "react";
import { useTranscriptAi } from "../ai/provider";
import { useMessages } from "../i18n/use-messages";
import type { TranscriptionJob } from "../queue/types";
import { useSession } from "../session/context";
import { Tabs } from "../views/tabs";
import { jobAiOf } from "./job-ai";
import { useTranscriptOptions } from "./options";
import { SummaryTab } from "./summary-tab";
import { TranscriptToolbar } from "./toolbar";
import { TranscriptView } from "./transcript-view";

type Tab = "transcript" | "summary";

export function TranscriptPane({ onExport }: { onExport?: ((job: TranscriptionJob) => void) | undefined }) {
  const t = useMessages();
  const { queue } = useSession();
  const options = useTranscriptOptions();
  const job = queue.selectedJob;
  const [tab, setTab] = useState<Tab>("transcript");
  const [search, setSearch] = useState({ open: false, query: "" });

  // Another job starts on its transcript, unsearched.
  const jobId = job?.id ?? null;
  useEffect(() => {
    setTab("transcript");
    setSearch({ open: false, query: "" });
  }, [jobId]);

  // A summary that starts on the job shown opens its tab.
  const ai = useTranscriptAi();
  const { showSummary, clearShowSummary } = ai;
  useEffect(() => {
    if (showSummary === null) return;
    if (showSummary === jobId) setTab("summary");
    clearShowSummary();
  }, [showSummary, jobId, clearShowSummary]);

  if (!job) return null;
  const jobAi = jobAiOf(ai, job);
  // A thread without a summary (its summary failed) still needs its tab.
  const hasSummary = Boolean(job.summary) || jobAi.pending || (job.thread?.length ?? 0) > 0 || tab === "summary";
  const shown: Tab = hasSummary ? tab : "transcript";
  return (
    <section className="flex h-full min-h-0 flex-col" data-transcript-pane="">
      <TranscriptToolbar
        job={job}
        ai={jobAi}
        options={options}
        searchOpen={search.open}
        query={search.query}
        onSearch={(open, query) => setSearch({ open, query })}
        onExport={onExport}
      />
      {hasSummary ? (
        <div className="border-b border-line bg-hover/40 px-3 py-1">
          <Tabs<Tab>
            tabs={[
              { id: "transcript", label: t("segmentsTab") },
              { id: "summary", label: t("summaryTab") },
            ]}
            selected={shown}
            onSelect={setTab}
          />
        </div>
      ) : null}
      {shown === "transcript" ? (
        <TranscriptView key={job.id} job={job} queue={queue} query={search.open ? search.query : ""} options={options} />
      ) : (
        <SummaryTab key={job.id} job={job} ai={jobAi} options={options} />
      )}
    </section>
  );
}
