import { errorText } from "../gate";
import { locale, t, tn, type PluralKey, type TextKey } from "../i18n";
import { TEXTS } from "../i18n/texts";
import { errorAction } from "./logic";

/** Where a screen takes its texts from: the page's language (`t`) unless a
 * caller passes another lookup. */
export type TextLookup = (key: TextKey, vars?: Record<string, string | number>) => string;

/** The message a failed review command shows; a stale session answers null
 * (the caller refreshes what it shows instead). */
export function failureText(e: unknown, text: TextLookup = t): string | null {
  const action = errorAction(errorText(e), (k) => k in TEXTS);
  if (action.kind === "refresh") return null;
  if (action.kind === "text") return text(action.key as TextKey);
  return action.code
    ? `${text("review.error.generic")} (${action.code})`
    : `${text("review.error.generic")} ${errorText(e)}`;
}

export type CountLookup = (key: PluralKey, n: number, vars?: Record<string, string | number>) => string;

/** Texts, counted texts and the locale of dates and numbers, as one screen
 * shows them. */
export interface TextSet {
  t: TextLookup;
  tn: CountLookup;
  locale: () => string | undefined;
}

/** The page's own language. */
export const PAGE_TEXTS: TextSet = { t, tn, locale };

/** How an assessment's dimension is named: its words from the table when the
 * table knows the dimension, else its id with the underscores as spaces. */
export function dimensionLabel(dimension: string, text: TextLookup = t): string {
  const key = `review.dimension.${dimension}`;
  if (key in TEXTS) return text(key as TextKey);
  const words = dimension.replace(/[_-]+/g, " ").trim();
  return words === "" ? dimension : words[0].toUpperCase() + words.slice(1);
}
