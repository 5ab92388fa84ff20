// The "auto-export" page of the transcription settings: which formats to write
// after every job, where, and how. Every change writes the whole object back.
import { useId } from "react";
import { AUTO_EXPORT_FORMATS, readAutoExportSettings, type AutoExportDestination, type AutoExportSettings } from "../export/auto-export-settings";
import { exportFileName } from "../export/names";
import { exportExtensions, type ExportFormat } from "../export/text";
import { useMessages } from "../i18n/use-messages";
import { dialog } from "../shell/plugins";
import { configBridge, type ConfigBridge } from "./bridge";
import { DEFAULT_EXPORT_OPTIONS } from "./keys";
import { useSetting } from "./use-setting";

const EXAMPLE_SOURCE = "interview.mp4";

function Switch({ label, hint, checked, onChange }: { label: string; hint?: string; checked: boolean; onChange: (on: boolean) => void }) {
  const id = useId();
  return (
    <div className="flex items-start justify-between gap-3 py-2">
      <label htmlFor={id} className="flex flex-col">
        <span>{label}</span>
        {hint ? <span className="text-sm text-muted">{hint}</span> : null}
      </label>
      <input id={id} type="checkbox" role="switch" className="mt-1 size-4 accent-accent" checked={checked} onChange={(e) => onChange(e.target.checked)} />
    </div>
  );
}

export function AutoExportPage({ bridge = configBridge }: { bridge?: ConfigBridge }) {
  const t = useMessages();
  const [stored, setStored] = useSetting("transcription.autoExport", undefined, bridge);
  const [exportOptions, setExportOptions] = useSetting("transcript.exportOptions", undefined, bridge);
  const settings = readAutoExportSettings(stored);
  const formats = settings.formats.length ? settings.formats : (["vtt"] as ExportFormat[]);
  const options = { ...DEFAULT_EXPORT_OPTIONS, ...exportOptions };
  const groupName = useId();

  const change = (patch: Partial<AutoExportSettings>) => setStored((current) => ({ ...readAutoExportSettings(current), ...patch }));
  const toggleFormat = (format: ExportFormat, on: boolean) => {
    if (on) return change({ formats: AUTO_EXPORT_FORMATS.filter((f) => f === format || formats.includes(f)) });
    // The list never becomes empty.
    if (formats.length === 1 && formats[0] === format) return;
    change({ formats: formats.filter((f) => f !== format) });
  };
  const choose = async () => {
    const folder = await dialog.pickFolder().catch((e: unknown) => {
      console.warn("failed to choose the auto-export folder:", e);
      return null;
    });
    if (folder) change({ destination: "folder", folder });
  };

  const example = exportFileName(EXAMPLE_SOURCE, exportExtensions[formats[0] ?? "vtt"].slice(1));
  const destinations: { value: AutoExportDestination; label: string; hint: string }[] = [
    { value: "beside", label: t("autoExportBeside"), hint: t("autoExportBesideExample", { source: EXAMPLE_SOURCE, target: example }) },
    { value: "projects", label: t("autoExportProjects"), hint: t("autoExportProjectsHint") },
    { value: "folder", label: t("autoExportFolder"), hint: settings.folder ?? t("autoExportNoFolder") },
  ];

  return (
    <section data-settings-page="auto-export" aria-label={t("autoExportTitle")} className="flex flex-col gap-3">
      <Switch label={t("autoExportTitle")} checked={settings.enabled} onChange={(enabled) => change({ enabled })} />
      <fieldset className="flex flex-col gap-1">
        <legend className="mb-1 text-sm font-semibold text-muted">{t("autoExportFormats")}</legend>
        <div className="grid grid-cols-3 gap-1">
          {AUTO_EXPORT_FORMATS.map((f) => (
            <label key={f} className="flex items-center gap-2 rounded px-2 py-1 hover:bg-hover">
              <input type="checkbox" className="accent-accent" checked={formats.includes(f)} onChange={(e) => toggleFormat(f, e.target.checked)} />
              <span dir="ltr">{exportExtensions[f].slice(1).toUpperCase()}</span>
            </label>
          ))}
        </div>
      </fieldset>
      <fieldset className="flex flex-col gap-1">
        <legend className="mb-1 text-sm font-semibold text-muted">{t("autoExportWhere")}</legend>
        {destinations.map((d) => (
          <div key={d.value} className="flex items-start justify-between gap-2 rounded px-2 py-1 hover:bg-hover">
            <label className="flex items-start gap-2">
              <input
                type="radio"
                name={groupName}
                className="mt-1 accent-accent"
                value={d.value}
                checked={settings.destination === d.value}
                onChange={() => change({ destination: d.value })}
              />
              <span className="flex flex-col">
                <span>{d.label}</span>
                {/* A chosen folder is a path: kept left to right in either direction. */}
                <span className="text-sm text-muted" dir={d.value === "folder" && settings.folder ? "ltr" : undefined}>
                  {d.hint}
                </span>
              </span>
            </label>
            {d.value === "folder" ? (
              <button type="button" className="shrink-0 rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover" onClick={() => void choose()}>
                {t("autoExportChoose")}
              </button>
            ) : null}
          </div>
        ))}
      </fieldset>
      <fieldset className="flex flex-col">
        <legend className="mb-1 text-sm font-semibold text-muted">{t("autoExportOptions")}</legend>
        <Switch label={t("autoExportReplace")} hint={t("autoExportReplaceHint")} checked={settings.replace} onChange={(replace) => change({ replace })} />
        <Switch
          label={t("autoExportShowTimestamps")}
          checked={options.showTimestamps}
          onChange={(showTimestamps) => setExportOptions((o) => ({ ...DEFAULT_EXPORT_OPTIONS, ...o, showTimestamps }))}
        />
        <Switch
          label={t("autoExportShowSpeakers")}
          checked={options.showSpeakers}
          onChange={(showSpeakers) => setExportOptions((o) => ({ ...DEFAULT_EXPORT_OPTIONS, ...o, showSpeakers }))}
        />
      </fieldset>
    </section>
  );
}
