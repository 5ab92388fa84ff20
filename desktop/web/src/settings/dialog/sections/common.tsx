// What the settings sections share: their props and a labelled choice list.
import { useId } from "react";
import type { ConfigBridge } from "../../bridge";
import { FieldRow } from "../controls";
import type { PageId } from "../logic";
import type { SettingsViewModel } from "../view-model";

export interface SectionProps {
  bridge?: ConfigBridge;
  vm: SettingsViewModel;
  openPage: (page: PageId) => void;
  // For a section that draws its own pages: the page shown, and back to the section.
  page?: PageId | null;
  closePage?: () => void;
}

export interface PageProps {
  bridge?: ConfigBridge;
  vm: SettingsViewModel;
  // Back to the page's own section, as the Back button does.
  backToSection: () => void;
}

export function ChoiceSelect<T extends string>({ label, help, value, choices, onChange }: { label: string; help?: string; value: T; choices: { value: T; label: string }[]; onChange: (v: T) => void }) {
  const id = useId();
  return (
    <FieldRow label={label} help={help} htmlFor={id}>
      <select id={id} className="rounded-lg border border-line bg-surface px-2 py-1" value={value} onChange={(e) => onChange(e.target.value as T)}>
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </FieldRow>
  );
}
