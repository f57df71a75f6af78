import { errorText } from "../gate";
import { t, type TextKey } from "../i18n";
import { TEXTS } from "../i18n/texts";
import { errorAction } from "./logic";

/** Where a screen takes its texts from: the page's language (`t`), or one
 * language fixed by the screen. */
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
