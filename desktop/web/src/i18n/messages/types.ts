import type { Locale } from "../locales";

// One message: its text in every interface language. Parameters are written {name}.
export type Texts = Record<Locale, string>;
