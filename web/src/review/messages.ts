import { errorText } from "../gate";
import { locale, t, tn, type PluralKey, type TextKey } from "../i18n";
import { TEXTS } from "../i18n/texts";
import { errorAction } from "./logic";

/** Where a screen takes its texts from: the page's language (`t`) unless a
 * caller passes another lookup. */
export type TextLookup = (key: TextKey, vars?: Record<string, string | number>) => string;

/** The message a failed review command shows; a stale session answers null
 * (the caller refreshes what it shows instead). A failure of the review model
 * names the endpoint it was asked at, when the caller knows it: the service
 * answers with a code only. */
export function failureText(e: unknown, text: TextLookup = t, endpoint?: string | null): string | null {
  const action = errorAction(errorText(e), (k) => k in TEXTS);
  if (action.kind === "refresh") return null;
  if (action.kind === "text") {
    const where = endpoint?.trim() ? text("report.error.where", { endpoint: endpoint.trim() }) : "";
    return text(action.key as TextKey, { where });
  }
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

// The built-in assessor's fixed English sentences, with their numbers written plainly; the
// forms of earlier versions of the service are still found in stored reviews.
const BUILTIN: readonly {
  dimension: string;
  pattern: RegExp;
  words: (m: RegExpExecArray, texts: TextSet, num: (s: string) => string) => string;
}[] = [
  {
    dimension: "errors",
    pattern: /^No tool result in this segment reports an error\.$/,
    words: (_, { t }) => t("review.builtin.errorsNone"),
  },
  {
    dimension: "errors",
    pattern: /^(\d+) tool (?:results?|result\(s\)) in this segment reports? an error\.$/,
    words: (m, { tn }) => tn("review.builtin.errors", Number(m[1])),
  },
  {
    dimension: "tool_pairing",
    pattern: /^The segment holds no tool calls\.$/,
    words: (_, { t }) => t("review.builtin.noTools"),
  },
  {
    dimension: "tool_pairing",
    pattern: /^Every tool call in this segment has its result\.$/,
    words: (_, { t }) => t("review.builtin.paired"),
  },
  {
    dimension: "tool_pairing",
    pattern: /^(\d+) tool calls? or results? (?:has|have) no counterpart in the session\.$/,
    words: (m, { tn }) => tn("review.builtin.unpaired", Number(m[1])),
  },
  {
    dimension: "tool_pairing",
    pattern: /^(\d+) tool call\(s\) or result\(s\) lack their counterpart in this segment\.$/,
    words: (m, { tn }) => tn("review.builtin.unpairedInSegment", Number(m[1])),
  },
  {
    dimension: "coverage",
    pattern: /^Reviewed (\d+) (?:references?|reference\(s\)), (\d+) bytes, (\d+) of them selected\.$/,
    words: (m, { tn }, num) => tn("review.builtin.coverage", Number(m[1]), { bytes: num(m[2]), selected: num(m[3]) }),
  },
];

/** An assessment's comment as the page shows it: the built-in assessor's fixed sentences in
 * the page's language and number format, any other comment (a model's) as it came. */
export function assessmentComment(dimension: string, comment: string, texts: TextSet = PAGE_TEXTS): string {
  const num = (s: string) => {
    const n = Number(s);
    return Number.isSafeInteger(n) ? n.toLocaleString(texts.locale() ?? "en") : s;
  };
  for (const b of BUILTIN) {
    if (b.dimension !== dimension) continue;
    const m = b.pattern.exec(comment);
    if (m) return b.words(m, texts, num);
  }
  return comment;
}
