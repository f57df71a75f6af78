import { errorText } from "../gate";
import { t, type TextKey } from "../i18n";
import { TEXTS } from "../i18n/texts";
import { errorAction } from "./logic";

/** The message a failed review command shows; a stale session answers null
 * (the caller refreshes what it shows instead). */
export function failureText(e: unknown): string | null {
  const action = errorAction(errorText(e), (k) => k in TEXTS);
  if (action.kind === "refresh") return null;
  if (action.kind === "text") return t(action.key as TextKey);
  return action.code ? `${t("review.error.generic")} (${action.code})` : `${t("review.error.generic")} ${errorText(e)}`;
}
