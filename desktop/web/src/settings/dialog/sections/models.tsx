// The models section: the model in use (with its label and its file), the
// hardware it runs on, damaged files, and where models come from.
import { useEffect, useId, useRef, useSyncExternalStore } from "react";
import { useMessages } from "../../../i18n/use-messages";
import { modelDisplayName } from "../../../models/catalog";
import { catalogInstallState, selectModel } from "../../../models/downloads";
import { Icon } from "../../../views/icons";
import { useProgressNotice } from "../../../views/notices";
import { configBridge } from "../../bridge";
import { useSetting } from "../../use-setting";
import { ActionRow, FieldRow, NumberStepper, SettingsGroup, SwitchRow } from "../controls";
import type { SectionProps } from "./common";

const GPU_DEVICE_MAX = 16;
const button = "rounded-lg px-3 py-1 text-sm ring-1 ring-line hover:bg-hover disabled:opacity-50";

function ModelSelect({ bridge = configBridge, vm }: Pick<SectionProps, "bridge" | "vm">) {
  const t = useMessages();
  const m = vm.models;
  const id = useId();
  const progress = useProgressNotice();
  const [modelPath] = useSetting("model.path", undefined, bridge);
  // Redrawn when a label changes.
  useSetting("model.displayNames", undefined, bridge);
  const selected = m.models.find((f) => f.path === modelPath) ?? null;
  const renaming = m.renaming;
  return (
    <FieldRow label={t("selectModel")} htmlFor={id}>
      <div className="flex items-center gap-2">
        {renaming ? (
          <>
            <input
              id={id}
              autoFocus
              className="min-w-0 flex-1 rounded-lg border border-line bg-surface px-2 py-1"
              value={renaming.name}
              onFocus={(e) => e.currentTarget.select()}
              onChange={(e) => m.setRenameText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") m.saveRename();
                else if (e.key === "Escape") {
                  // Taken here so the dialog stays open.
                  e.preventDefault();
                  e.stopPropagation();
                  m.cancelRename();
                }
              }}
            />
            <button type="button" className={button} onClick={m.saveRename}>
              {t("save")}
            </button>
            <button type="button" className={button} onClick={m.cancelRename}>
              {t("cancel")}
            </button>
          </>
        ) : (
          <>
            <select
              id={id}
              className="min-w-0 flex-1 rounded-lg border border-line bg-surface px-2 py-1"
              value={selected?.path ?? ""}
              onFocus={() => void m.refreshAndPick()}
              onChange={(e) => {
                const path = e.target.value;
                if (path) void selectModel(path, bridge, progress).catch((err: unknown) => console.error("failed to select the model:", err));
              }}
            >
              {selected ? null : (
                <option value="" disabled>
                  {t("selectModel")}
                </option>
              )}
              {m.models.map((f) => (
                <option key={f.path} value={f.path}>
                  {m.labelOf(f)}
                </option>
              ))}
            </select>
            <button type="button" className={button} disabled={!selected} onClick={() => selected && void m.showModelFile(selected.path)}>
              {t("showInFolder")}
            </button>
            <button type="button" className={button} disabled={!selected} onClick={() => selected && m.startRename(selected.path)}>
              {t("rename")}
            </button>
          </>
        )}
      </div>
    </FieldRow>
  );
}

function Hardware({ bridge = configBridge, vm }: Pick<SectionProps, "bridge" | "vm">) {
  const t = useMessages();
  const id = useId();
  const [noGpu, setNoGpu] = useSetting("model.noGpu", undefined, bridge);
  const [device, setDevice] = useSetting("model.gpuDevice", undefined, bridge);
  let picker = null;
  if (!noGpu && vm.gpuDevices.length > 0) {
    picker = (
      <FieldRow label={t("gpuDevice")} htmlFor={id}>
        <select
          id={id}
          className="rounded-lg border border-line bg-surface px-2 py-1"
          value={device === null ? "" : String(device)}
          onChange={(e) => setDevice(e.target.value === "" ? null : Number(e.target.value))}
        >
          <option value="">{t("auto")}</option>
          {vm.gpuDevices.map((d) => (
            <option key={d.index} value={String(d.index)}>
              {d.description}
            </option>
          ))}
        </select>
      </FieldRow>
    );
  } else if (!noGpu) {
    // Without a device list the number is typed; -1 is "Auto" and stores none.
    picker = (
      <FieldRow label={t("gpuDevice")} htmlFor={id}>
        <NumberStepper
          id={id}
          label={t("gpuDevice")}
          value={device ?? -1}
          min={-1}
          max={GPU_DEVICE_MAX}
          format={(v) => (v === -1 ? t("auto") : null)}
          onChange={(v) => setDevice(v === -1 ? null : v)}
        />
      </FieldRow>
    );
  }
  return (
    <SettingsGroup title={t("settingsHardware")}>
      <SwitchRow label={t("daverizeziOnCpu")} description={t("daverizeziOnCpuInfo")} checked={noGpu === true} onChange={setNoGpu} />
      {picker}
    </SettingsGroup>
  );
}

function DamagedFiles({ vm }: Pick<SectionProps, "vm">) {
  const t = useMessages();
  const m = vm.models;
  if (m.corruptModels.length === 0) return null;
  return (
    <SettingsGroup title={t("corruptModelTitle")}>
      {m.corruptModels.map((f) => (
        <div key={f.path} data-corrupt-model={f.name} className="flex items-center justify-between gap-3 px-3 py-2">
          <span className="flex min-w-0 flex-col">
            <span>{modelDisplayName(f.name)}</span>
            <span className="text-sm text-muted">{t("corruptModelBody", { name: f.name })}</span>
          </span>
          <span className="flex shrink-0 gap-2">
            <button type="button" className={button} onClick={() => void m.redownload(f.path)}>
              {t("redownload")}
            </button>
            <button type="button" className={button} onClick={() => void m.showModelFile(f.path)}>
              {t("showInFolder")}
            </button>
          </span>
        </div>
      ))}
    </SettingsGroup>
  );
}

function Library({ vm, openPage }: Pick<SectionProps, "vm" | "openPage">) {
  const t = useMessages();
  const m = vm.models;
  const id = useId();
  const link = useRef<HTMLInputElement>(null);
  const install = useSyncExternalStore(catalogInstallState.subscribe, catalogInstallState.get);
  useEffect(() => {
    if (m.takeLinkFocus()) link.current?.focus();
    // Once, when the section is drawn.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const active = install.active;
  const description = active ? `${active.name}${active.progress === null ? "" : ` · ${Math.round(active.progress)}%`}` : t("modelCatalogHint");
  const url = m.downloadURL.trim();
  const start = () => url && void m.downloadModelLink({ url });
  return (
    <SettingsGroup title={t("settingsModelFiles")}>
      <ActionRow label={t("settingsModelCatalog")} description={description} icon="chevron-right" onClickOnly onAction={() => openPage("model-catalog")} />
      <FieldRow label={t("downloadModel")} htmlFor={id}>
        <div className="flex items-center gap-2">
          <input
            id={id}
            ref={link}
            dir="ltr"
            type="url"
            className="min-w-0 flex-1 rounded-lg border border-line bg-surface px-2 py-1"
            placeholder={t("pasteModelLink")}
            value={m.downloadURL}
            onChange={(e) => m.setDownloadURL(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") start();
            }}
          />
          <button type="button" aria-label={t("downloadModel")} title={t("downloadModel")} className={button} disabled={!url} onClick={start}>
            <Icon name="download" size={16} />
          </button>
        </div>
      </FieldRow>
      <ActionRow label={t("modelsFolder")} icon="folder-open" onAction={() => void m.openModelsFolder()} />
      <ActionRow label={t("changeModelsFolder")} icon="folder-open" onAction={() => void m.changeModelsFolder()} />
    </SettingsGroup>
  );
}

export function ModelsSection({ bridge = configBridge, vm, openPage }: SectionProps) {
  return (
    <div className="flex flex-col gap-4" data-models-section="">
      <SettingsGroup>
        <ModelSelect bridge={bridge} vm={vm} />
      </SettingsGroup>
      <Hardware bridge={bridge} vm={vm} />
      <DamagedFiles vm={vm} />
      <Library vm={vm} openPage={openPage} />
    </div>
  );
}
