import { locale, t, type TextKey } from "../i18n";
import { TEXTS } from "../i18n/texts";

// The trace reader writes its gap sentences and evidence labels in Simplified
// Chinese, and its labels of messages are their roles; the view shows both in
// the chosen language. Texts it does not know (tool names, ids) are shown as
// they come.

const COUNTED: readonly [RegExp, TextKey][] = [
  [/^(\d+) 条请求消息缺少可唯一关联的内容记录$/, "trace.missingBlobs"],
  [/^仅保留最近 (\d+) 个活动轮次，更早的背景可能缺失。$/, "trace.eviction"],
];

const FIXED: ReadonlyMap<string, TextKey> = new Map(
  (Object.keys(TEXTS) as TextKey[])
    .filter((key) => key.startsWith("trace.") && !COUNTED.some(([, k]) => k === key))
    .map((key) => [TEXTS[key][1], key]),
);

/** A gap or label of a trace in the chosen language; a label that is a
 * message's role names the role in that language too. */
export function traceText(s: string): string {
  const key = FIXED.get(s);
  if (key) return t(key);
  const role = `llm.role.${s}`;
  if (role in TEXTS) return t(role as TextKey);
  for (const [re, k] of COUNTED) {
    const m = re.exec(s);
    if (m) return t(k, { n: Number(m[1]).toLocaleString(locale() ?? "en") });
  }
  return s;
}

/** A word of the trace's own vocabulary (an input's kind or where it belongs,
 * a tool's outcome) in the chosen language; a word the table does not know is
 * the reader's technical term and is shown as such (`known` false). */
export function traceTerm(group: "kind" | "scope" | "status", word: string): { text: string; known: boolean } {
  const key = `llm.${group}.${word}`;
  return key in TEXTS ? { text: t(key as TextKey), known: true } : { text: word, known: false };
}
