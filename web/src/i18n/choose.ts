export const LANGS = ["en", "zh", "zh-TW", "ja"] as const;
export type Lang = (typeof LANGS)[number];

export function isLang(v: unknown): v is Lang {
  return (LANGS as readonly unknown[]).includes(v);
}

/** The stored choice wins; otherwise the first browser language the page can
 * serve, with Chinese split into Traditional and Simplified by script/region. */
export function chooseLanguage(stored: string | null, browserLanguages: readonly string[]): Lang {
  if (isLang(stored)) return stored;
  for (const raw of browserLanguages) {
    const l = String(raw).toLowerCase();
    if (l.startsWith("zh")) {
      return ["hant", "-tw", "-hk", "-mo"].some((m) => l.includes(m)) ? "zh-TW" : "zh";
    }
    if (l.startsWith("ja")) return "ja";
    if (l.startsWith("en")) return "en";
  }
  return "en";
}
