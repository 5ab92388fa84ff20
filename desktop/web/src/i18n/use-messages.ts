import { useSyncExternalStore } from "react";
import { catalogueLocale, catalogueText, onCatalogueLocaleChange, type Params } from "./catalogue";
import type { MessageKey } from "./messages";

// The catalogue for a view, redrawn when the catalogue switches locale.
export function useMessages(): (key: MessageKey, params?: Params) => string {
  const locale = useSyncExternalStore(onCatalogueLocaleChange, catalogueLocale);
  return (key, params) => catalogueText(key, params, locale);
}
