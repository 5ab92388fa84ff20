import { useCallback, useEffect, useState } from "react";
import { autoExportSummary, readAutoExportSettings } from "../../../export/auto-export";
import { useMessages } from "../../../i18n/use-messages";
import { baseLanguage } from "../../../i18n/locales";
import { notifyTranscriptsChanged, projectStore, TRANSCRIPTS_CHANGED } from "../../../projects/store";
import { dialog } from "../../../shell/plugins";
import { SearchSelect } from "../../../views/search-select";
import { toast } from "../../../views/toast";
import { errorText } from "../../../shared/values";
import { configBridge, type ConfigBridge } from "../../bridge";
import { modelOptionsOf } from "../../keys";
import { useSettings } from "../../provider";
import { useSetting } from "../../use-setting";
import { ActionRow, FieldRow, SettingsGroup, SwitchRow } from "../controls";
import { addRecent, languageGroups, stripTrailingEmoji } from "../logic";
import type { SectionProps } from "./common";

export function TranscriptionLanguagePicker({ bridge = configBridge, now = Date.now }: { bridge?: ConfigBridge; now?: () => number }) {
  const t = useMessages();
  const settings = useSettings();
  const [options, setOptions] = useSetting("transcription.modelOptions", undefined, bridge);
  const [recent, setRecent] = useSetting("transcription.recentLanguages", undefined, bridge);
  const [query, setQuery] = useState("");
  const caps = settings.modelMetadata?.capabilities;
  const codes = caps?.languages ?? [];
  const detection = caps?.language_detection === true;
  const autoLabel = stripTrailingEmoji(t("settingsAutoDetect"));
  const groups = languageGroups({
    codes,
    detection,
    displayLanguage: settings.catalogueLocale,
    interfaceLanguage: baseLanguage(settings.catalogueLocale),
    recent,
    now: now(),
    query,
    autoLabel,
    groupLabels: { recent: t("settingsRecentlyUsed"), popular: t("settingsPopular"), others: t("settingsOthers") },
  });
  const lang = modelOptionsOf(options).lang;
  const label =
    lang === "auto" ? autoLabel : (groups.flatMap((g) => g.items).find((i) => i.code === lang)?.label ?? (lang && codes.includes(lang) ? lang : t("settingsSelectLanguage")));
  const empty = codes.length === 0 && !detection;
  return (
    <SearchSelect
      ariaLabel={t("language")}
      value={lang}
      groups={groups}
      query={query}
      onQueryChange={setQuery}
      triggerLabel={empty ? t("settingsNoLanguages") : label}
      emptyLabel={empty ? t("settingsNoLanguages") : t("ui_noMatches")}
      onSelect={(code) => {
        setOptions((o) => ({ ...modelOptionsOf(o), lang: code }));
        if (code !== "auto") setRecent((r) => addRecent(r, code, now()));
      }}
    />
  );
}

function useProjectCount(projectsPath: string | null) {
  const [count, setCount] = useState<number | null>(null);
  const recount = useCallback(async () => {
    try {
      setCount((await projectStore.listProjects(projectsPath)).length);
    } catch (e) {
      console.error("failed to count the projects:", e);
      setCount(0);
    }
  }, [projectsPath]);
  useEffect(() => {
    void recount();
    const on = () => void recount();
    window.addEventListener(TRANSCRIPTS_CHANGED, on);
    return () => window.removeEventListener(TRANSCRIPTS_CHANGED, on);
  }, [recount]);
  return { count, recount };
}

export function TranscriptionSection({ bridge = configBridge, vm, openPage }: SectionProps) {
  const t = useMessages();
  const [autoExport, setAutoExport] = useSetting("transcription.autoExport", undefined, bridge);
  const [sound, setSound] = useSetting("transcription.soundOnFinish", undefined, bridge);
  const [focus, setFocus] = useSetting("transcription.focusOnFinish", undefined, bridge);
  const [projectsPath, setProjectsPath] = useSetting("transcription.projectsPath", undefined, bridge);
  const { count } = useProjectCount(projectsPath ?? null);
  const [deleting, setDeleting] = useState(false);
  const ae = readAutoExportSettings(autoExport);

  const pickFolder = async () => {
    const folder = await dialog.pickFolder().catch((e: unknown) => {
      console.error("failed to choose the projects folder:", e);
      return null;
    });
    if (folder) setProjectsPath(folder);
  };
  const deleteAll = async () => {
    if (!count) return;
    const yes = await dialog.ask(t("settingsDeleteAllAsk", { count }), { title: t("settingsDeleteAll"), kind: "warning" });
    if (!yes) return;
    setDeleting(true);
    try {
      const { deleted, failed } = await projectStore.deleteAllProjects(projectsPath ?? null);
      notifyTranscriptsChanged();
      toast.success(t("settingsDeletedCount", { count: deleted }));
      if (failed > 0) toast.error(t("settingsDeleteFailedCount", { count: failed }));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setDeleting(false);
    }
  };

  return (
    <div className="flex flex-col gap-4">
      <FieldRow label={t("language")}>
        <TranscriptionLanguagePicker bridge={bridge} />
      </FieldRow>
      <SettingsGroup>
        <div className="flex items-center justify-between gap-3 px-3 py-2">
          <span className="flex flex-col">
            <span>{t("autoExportTitle")}</span>
            <span className="text-sm text-muted">{ae.enabled ? autoExportSummary(ae, t) : t("settingsAutoExportOff")}</span>
          </span>
          <span className="flex items-center gap-2">
            <button type="button" className="rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover" onClick={() => openPage("auto-export")}>
              {t("settingsChange")}
            </button>
            <input
              type="checkbox"
              role="switch"
              aria-label={t("autoExportTitle")}
              className="size-4 accent-accent"
              checked={ae.enabled}
              onChange={(e) => {
                const enabled = e.target.checked;
                setAutoExport((c) => ({ ...readAutoExportSettings(c), enabled }));
              }}
            />
          </span>
        </div>
        <SwitchRow label={t("settingsPlaySound")} checked={sound !== false} onChange={setSound} />
        <SwitchRow label={t("settingsFocusWindow")} checked={focus !== false} onChange={setFocus} />
      </SettingsGroup>
      <SettingsGroup title={t("settingsProjectsFolder")}>
        <div className="flex items-center gap-2 px-3 py-2">
          <input
            readOnly
            dir="ltr"
            aria-label={t("settingsProjectsFolder")}
            className="min-w-0 flex-1 rounded-lg border border-line bg-surface px-2 py-1 text-sm"
            value={projectsPath ?? vm.defaultProjectsPath ?? ""}
          />
          {projectsPath ? (
            <button type="button" className="rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover" onMouseDown={(e) => e.button === 0 && setProjectsPath(null)}>
              {t("ui_reset")}
            </button>
          ) : null}
          <button type="button" className="rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover" onMouseDown={(e) => e.button === 0 && void pickFolder()}>
            {t("settingsChangeFolder")}
          </button>
        </div>
        <ActionRow
          label={t("settingsDeleteAll")}
          description={count ? t("settingsDeleteAllCount", { count }) : t("settingsNothingSaved")}
          icon="trash"
          destructive
          onClickOnly
          disabled={deleting || !count}
          onAction={() => void deleteAll()}
        />
      </SettingsGroup>
    </div>
  );
}
