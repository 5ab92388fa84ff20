// The models section's page "Get models": the catalog's models for a language,
// installed one at a time.
import { useEffect, useId, useState, useSyncExternalStore } from "react";
import { useMessages } from "../../../i18n/use-messages";
import {
  builtinCatalog,
  catalogFileName,
  catalogLanguages,
  fetchRemoteCatalog,
  filterByAppVersion,
  findInstalledModel,
  formatModelSize,
  localizedDescription,
  pickCatalogLanguage,
  recommendModels,
  type CatalogModel,
  type ModelCatalog,
} from "../../../models/catalog";
import { cancelModelDownload, catalogInstallState, installCatalogModel, selectModel, type CatalogInstallSnapshot } from "../../../models/downloads";
import { opener } from "../../../shell";
import { errorText } from "../../../shared/values";
import { useErrorModal } from "../../../views/error-modal";
import { Icon } from "../../../views/icons";
import { useProgressNotice } from "../../../views/notices";
import { ProgressBar } from "../../../views/progress-bar";
import { toast } from "../../../views/toast";
import { configBridge, type ConfigBridge } from "../../bridge";
import { useCatalogueLocale } from "../../provider";
import { useSetting } from "../../use-setting";
import type { PageProps } from "./common";

// This build's recognition server loads whisper .bin files only.
export function runsInThisBuild(model: CatalogModel): boolean {
  return !catalogFileName(model).toLowerCase().endsWith(".gguf");
}

// "*" first, then the catalog's languages by their names in the interface language.
export function languageChoices(codes: readonly string[], locale: string, anyLabel: string): { value: string; label: string }[] {
  let names: Intl.DisplayNames | undefined;
  try {
    names = new Intl.DisplayNames([locale], { type: "language", fallback: "none" });
  } catch {
    names = undefined;
  }
  const label = (code: string) => {
    try {
      return names?.of(code) ?? code;
    } catch {
      return code;
    }
  };
  const collator = new Intl.Collator(locale);
  const entries = codes.map((code) => ({ value: code, label: label(code) })).sort((a, b) => collator.compare(a.label, b.label));
  return [{ value: "*", label: anyLabel }, ...entries];
}

const plain = "rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover disabled:opacity-50";
const primary = "rounded-lg bg-accent px-3 py-1 text-sm font-medium text-white hover:opacity-90 disabled:opacity-50";

interface RowProps {
  model: CatalogModel;
  recommended: boolean;
  installed: { path: string; selected: boolean } | undefined;
  install: CatalogInstallSnapshot;
  locale: string;
  onInstall: (model: CatalogModel) => void;
  onUse: (path: string) => void;
}

function CatalogRow({ model, recommended, installed, install, locale, onInstall, onUse }: RowProps) {
  const t = useMessages();
  const description = localizedDescription(model, locale);
  const running = install.active?.id === model.id;
  const unverified = install.unverified === model.id;
  const runs = runsInThisBuild(model);
  const details: string[] = [];
  if (model.license) details.push(model.license);
  if (model.size !== undefined && !installed) details.push(formatModelSize(model.size, locale));
  if (installed && !installed.selected) details.push(t("modelCatalogInstalled"));
  const publisherUrl = model.publisher.url;
  let action;
  if (running) {
    action = (
      <button type="button" className={plain} onClick={() => void cancelModelDownload().catch((e: unknown) => console.error("failed to cancel the download:", e))}>
        {t("ui_cancel")}
      </button>
    );
  } else if (installed?.selected) {
    action = (
      <span className="flex items-center gap-1 text-sm text-accent">
        <Icon name="check" size={16} />
        {t("modelCatalogInUse")}
      </span>
    );
  } else if (installed && runs) {
    action = (
      <button type="button" className={plain} onClick={() => onUse(installed.path)}>
        {t("modelCatalogUse")}
      </button>
    );
  } else if (runs) {
    action = (
      <button type="button" className={recommended ? primary : plain} disabled={install.active !== null} onClick={() => onInstall(model)}>
        {unverified ? t("tryAgain") : t("modelCatalogInstall")}
      </button>
    );
  } else {
    action = null;
  }
  return (
    <li data-catalog-model={model.id} className="flex items-start justify-between gap-3 px-3 py-3">
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <span className="flex items-center gap-2">
          <span dir="ltr" className="font-medium">
            {model.name}
          </span>
          {recommended ? <span className="rounded bg-accent/15 px-1.5 text-xs text-accent">{t("modelTagRecommended")}</span> : null}
        </span>
        <p dir={description.dir} className="text-sm">
          {description.text}
        </p>
        <p className="text-sm text-muted">
          {t("modelCatalogBy", { publisher: "\u0000" })
            .split("\u0000")
            .flatMap((part, i) =>
              i === 0
                ? [part]
                : [
                    publisherUrl ? (
                      <a
                        key="publisher"
                        href={publisherUrl}
                        className="underline"
                        onClick={(e) => {
                          e.preventDefault();
                          void opener.openUrl(publisherUrl).catch((err: unknown) => console.error("failed to open the publisher's page:", err));
                        }}
                      >
                        {model.publisher.name}
                      </a>
                    ) : (
                      model.publisher.name
                    ),
                    part,
                  ],
            )}
          {details.map((d) => ` · ${d}`).join("")}
        </p>
        {runs ? null : <p className="text-sm text-muted">{t("modelCatalogNotInThisBuild")}</p>}
        {running ? <ProgressBar value={install.active?.progress ?? null} label={t("downloadingModel")} /> : null}
        {unverified ? <p className="text-sm text-red-600">{t("modelCatalogVerificationFailed")}</p> : null}
      </div>
      <div className="shrink-0 pt-0.5">{action}</div>
    </li>
  );
}

function displayNames(bridge: ConfigBridge): Record<string, string> {
  const v = bridge.get<unknown>("model.displayNames", {});
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, string>) : {};
}

export function ModelCatalogPage({ bridge = configBridge, vm, backToSection }: PageProps) {
  const t = useMessages();
  const locale = useCatalogueLocale();
  const id = useId();
  const progress = useProgressNotice();
  const errorModal = useErrorModal();
  const [catalog, setCatalog] = useState<ModelCatalog>(() => builtinCatalog);
  const [chosen, setChosen] = useState<string | null>(null);
  const install = useSyncExternalStore(catalogInstallState.subscribe, catalogInstallState.get);
  const [modelPath] = useSetting("model.path", undefined, bridge);
  const [options] = useSetting("transcription.modelOptions", undefined, bridge);

  useEffect(() => {
    let live = true;
    void fetchRemoteCatalog().then((remote) => {
      if (live && remote) setCatalog(remote);
    });
    return () => {
      live = false;
    };
  }, []);

  const models = filterByAppVersion(catalog.models, vm.version);
  const languages = catalogLanguages(models);
  const language = chosen !== null && (chosen === "*" || languages.includes(chosen)) ? chosen : pickCatalogLanguage(options?.lang, locale, models);
  const { primary: first, multilingual, recommendedId } = recommendModels(models, language);
  const installedFiles = vm.models.models;

  const use = (path: string) => void selectModel(path, bridge, progress).catch((e: unknown) => console.error("failed to select the model:", e));
  const startInstall = async (model: CatalogModel) => {
    try {
      const outcome = await installCatalogModel(model);
      if (outcome.status === "offline") toast.error(t("noConnection"));
      else if (outcome.status === "installed") {
        bridge.set("model.displayNames", { ...displayNames(bridge), [outcome.path]: model.name });
        await vm.models.refreshModels();
        await selectModel(outcome.path, bridge, progress);
        toast.success(t("modelCatalogInstalledToast", { name: model.name }));
      }
    } catch (e) {
      console.error("[models] install failed:", e);
      errorModal.setState({ open: true, log: errorText(e) });
    }
  };
  const rows = (list: CatalogModel[]) => (
    <ul className="flex flex-col divide-y divide-line rounded-lg ring-1 ring-line">
      {list.map((m) => (
        <CatalogRow
          key={m.id}
          model={m}
          recommended={m.id === recommendedId}
          installed={findInstalledModel(models, m, installedFiles, modelPath)}
          install={install}
          locale={locale}
          onInstall={(x) => void startInstall(x)}
          onUse={use}
        />
      ))}
    </ul>
  );

  return (
    <div className="flex flex-col gap-4" data-model-catalog="">
      <div className="flex flex-col gap-1">
        <label htmlFor={id}>{t("language")}</label>
        <select id={id} className="rounded-lg border border-line bg-surface px-2 py-1" value={language} onChange={(e) => setChosen(e.target.value)}>
          {languageChoices(languages, locale, t("modelCatalogAnyLanguage")).map((c) => (
            <option key={c.value} value={c.value}>
              {c.label}
            </option>
          ))}
        </select>
      </div>
      {rows(first)}
      {multilingual.length > 0 ? (
        <section aria-label={t("modelCatalogMultilingual")} className="flex flex-col gap-1">
          <h3 className="text-sm font-semibold text-muted">{t("modelCatalogMultilingual")}</h3>
          {rows(multilingual)}
        </section>
      ) : null}
      <p className="text-sm text-muted">
        {t("modelCatalogOwnModel")}{" "}
        <button
          type="button"
          className="text-accent underline"
          onClick={() => {
            vm.models.requestLinkFocus();
            backToSection();
          }}
        >
          {t("modelCatalogAddModel")}
        </button>
      </p>
    </div>
  );
}
