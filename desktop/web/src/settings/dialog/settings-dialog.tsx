// The settings dialog: navigation in four groups at the start side, the current
// section or page at the end side, and the version entry under the navigation.
import { useState, type ReactNode } from "react";
import { useMessages } from "../../i18n/use-messages";
import { Dialog } from "../../views/dialog";
import { Icon } from "../../views/icons";
import { Tooltip } from "../../views/tooltip";
import type { ConfigBridge } from "../bridge";
import { useConfigBridge } from "../provider";
import { ReleaseNotesDialog } from "./documents";
import { PAGE_SECTIONS, SECTION_GROUPS, startPlace, type DialogPlace, type PageId } from "./logic";
import { PAGES, SECTIONS } from "./sections/table";
import { useSettingsViewModel } from "./view-model";

export function SettingsDialog({ start, onClose, bridge: given }: { start: string; onClose: () => void; bridge?: ConfigBridge }) {
  const t = useMessages();
  const windowBridge = useConfigBridge();
  const bridge = given ?? windowBridge;
  // The starting place is read once: later open requests leave the dialog where it is.
  const [place, setPlace] = useState<DialogPlace>(() => startPlace(start));
  const [notes, setNotes] = useState(false);
  const vm = useSettingsViewModel(bridge);
  const section = SECTIONS[place.section];
  const page = place.page ? PAGES[place.page] : null;
  const openPage = (id: PageId) => setPlace({ section: PAGE_SECTIONS[id], page: id });

  let content: ReactNode = null;
  if (section.View && section.drawsPages) {
    // The section keeps its state across its own pages.
    const View = section.View;
    const id = place.section;
    content = <View bridge={bridge} vm={vm} openPage={openPage} page={place.page} closePage={() => setPlace({ section: id, page: null })} />;
  } else if (page && place.page) {
    const View = page.View;
    const section = place.section;
    content = View ? <View bridge={bridge} vm={vm} backToSection={() => setPlace({ section, page: null })} /> : null;
  } else if (section.View) {
    const View = section.View;
    content = <View bridge={bridge} vm={vm} openPage={openPage} />;
  }

  return (
    <Dialog open title={t("settings")} onClose={onClose} size="xl">
      <div className="flex h-[80vh] min-h-0 gap-4" data-settings-section={place.section} data-settings-page={place.page ?? undefined}>
        <nav aria-label={t("settings")} className="flex w-48 shrink-0 flex-col gap-1 overflow-auto">
          {SECTION_GROUPS.map((group, gi) => (
            <div key={gi} className={`flex flex-col gap-0.5 ${gi > 0 ? "border-t border-line pt-1" : ""}`}>
              {group.map((id) => {
                const s = SECTIONS[id];
                const current = id === place.section;
                return (
                  <button
                    key={id}
                    type="button"
                    data-section={id}
                    aria-current={current ? "page" : undefined}
                    data-autofocus={current ? "" : undefined}
                    className="flex items-center gap-2 rounded-lg px-2 py-1.5 text-start text-sm hover:bg-hover aria-[current=page]:bg-hover aria-[current=page]:font-medium"
                    onClick={() => setPlace({ section: id, page: null })}
                  >
                    <Icon name={s.icon} size={18} />
                    {t(s.label)}
                  </button>
                );
              })}
            </div>
          ))}
          <div className="mt-auto pt-2">
            <Tooltip title={t("settingsWhatsNew")}>
              <button type="button" className="rounded px-2 py-1 text-xs text-muted hover:bg-hover" onClick={() => setNotes(true)}>
                <span dir="ltr">{t("settingsVersion", { version: vm.version })}</span>
              </button>
            </Tooltip>
          </div>
        </nav>
        <div className="flex min-w-0 flex-1 flex-col">
          <div className="flex items-center gap-2 pb-3">
            {page ? (
              <button type="button" className="flex items-center gap-1 rounded px-2 py-1 text-sm hover:bg-hover" onClick={() => setPlace({ section: place.section, page: null })}>
                <span className="rtl:-scale-x-100">
                  <Icon name="arrow-left" size={16} />
                </span>
                {t("settingsBack")}
              </button>
            ) : null}
            <h3 className="text-lg font-semibold">{page ? t(page.title) : t(section.label)}</h3>
          </div>
          <div className="min-h-0 flex-1 overflow-auto pe-1">{content}</div>
        </div>
      </div>
      {notes ? <ReleaseNotesDialog version={vm.version} onClose={() => setNotes(false)} /> : null}
    </Dialog>
  );
}
