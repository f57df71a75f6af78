import { chooseLanguage, type Lang } from "./choose";
import { TEXTS, type TextKey } from "./texts";

export { chooseLanguage, LANGS, isLang, type Lang } from "./choose";
export type { TextKey } from "./texts";

const COLUMN: Record<Lang, 0 | 1 | 2 | 3> = { en: 0, zh: 1, "zh-TW": 2, ja: 3 };

let current: Lang = "en";

export function setLanguage(lang: Lang): void {
  current = lang;
  if (typeof document !== "undefined") document.documentElement.lang = lang === "zh" ? "zh-CN" : lang;
}

export function language(): Lang {
  return current;
}

export function initialLanguage(stored: string | null): Lang {
  const langs = typeof navigator !== "undefined" ? (navigator.languages ?? [navigator.language]) : [];
  return chooseLanguage(stored, langs);
}

/** Looks a text up in the current language and fills its {name} slots. */
export function t(key: TextKey, vars?: Record<string, string | number>): string {
  const s: string = TEXTS[key][COLUMN[current]];
  if (!vars) return s;
  return s.replace(/\{(\w+)\}/g, (m, name: string) => (name in vars ? String(vars[name]) : m));
}

type PluralBase<K> = K extends `${infer B}.other` ? B : never;
/** Texts that depend on a count: each has a ".other" form and, where the
 * language distinguishes it, ".one" (and any other plural category). */
export type PluralKey = PluralBase<TextKey>;

const pluralRules = new Map<Lang, Intl.PluralRules>();

/** Looks up the form of a counted text that the current language uses for
 * `n`, and fills {n} with the number written in that language. */
export function tn(key: PluralKey, n: number, vars?: Record<string, string | number>): string {
  let rules = pluralRules.get(current);
  if (!rules) {
    rules = new Intl.PluralRules(current === "zh" ? "zh-CN" : current);
    pluralRules.set(current, rules);
  }
  const form = `${key}.${rules.select(n)}`;
  const full = (form in TEXTS ? form : `${key}.other`) as TextKey;
  return t(full, { ...vars, n: n.toLocaleString(locale() ?? "en") });
}

/** Locale for dates: the UI language, or the browser's own conventions for
 * English. Numbers always follow the UI language (`locale() ?? "en"`): the
 * system's conventions may group no digits, beside counts that do. */
export function locale(): string | undefined {
  return current === "en" ? undefined : current === "zh" ? "zh-CN" : current;
}
