import { locale, t, type TextKey } from "../i18n";
import { TEXTS } from "../i18n/texts";

// The trace reader writes its gap sentences and evidence labels in Simplified
// Chinese; the view shows them in the chosen language. Texts it does not know
// (roles, tool names, ids) are shown as they come.

const COUNTED: readonly [RegExp, TextKey][] = [
  [/^(\d+) 条请求消息缺少可唯一关联的内容记录$/, "trace.missingBlobs"],
  [/^仅保留最近 (\d+) 个活动轮次，更早的背景可能缺失。$/, "trace.eviction"],
];

const FIXED: ReadonlyMap<string, TextKey> = new Map(
  (Object.keys(TEXTS) as TextKey[])
    .filter((key) => key.startsWith("trace.") && !COUNTED.some(([, k]) => k === key))
    .map((key) => [TEXTS[key][1], key]),
);

/** A gap or label of a trace in the chosen language. */
export function traceText(s: string): string {
  const key = FIXED.get(s);
  if (key) return t(key);
  for (const [re, k] of COUNTED) {
    const m = re.exec(s);
    if (m) return t(k, { n: Number(m[1]).toLocaleString(locale() ?? "en") });
  }
  return s;
}
