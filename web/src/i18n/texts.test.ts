import { afterEach, describe, expect, it } from "vitest";
import { LANGS, setLanguage, t, tn, type Lang, type PluralKey } from "./index";
import { TEXTS, type TextKey } from "./texts";

// Texts that read the same in every language: names, and the system's own
// messages that are shown as they stand whatever the language.
const SAME_IN_ALL = /^(app\.title|agent\.|lang\.|theme\.(codex|dracula)$)/;

describe("text table", () => {
  afterEach(() => setLanguage("en"));

  it("translates every text into all four languages", () => {
    const untranslated: string[] = [];
    for (const [key, row] of Object.entries(TEXTS) as [TextKey, readonly string[]][]) {
      expect(row).toHaveLength(4);
      for (const s of row) expect(s.trim()).not.toBe("");
      if (SAME_IN_ALL.test(key)) continue;
      const [en, zh, zhTW, ja] = row;
      if (zh === en || zhTW === en || ja === en) untranslated.push(key);
    }
    expect(untranslated).toEqual([]);
  });

  it("keeps the same slots in every language", () => {
    for (const row of Object.values(TEXTS)) {
      const slots = row.map((s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort());
      for (const other of slots.slice(1)) expect(other).toEqual(slots[0]);
    }
  });

  it.each<[Lang, PluralKey, number, string]>([
    ["en", "reader.count", 0, "0 entries"],
    ["en", "reader.count", 1, "1 entry"],
    ["en", "reader.count", 2, "2 entries"],
    ["en", "reader.count", 3000, "3,000 entries"],
    ["en", "sidebar.sessionCount", 1, "1 session"],
    ["en", "session.tokens", 1, "1 token"],
    ["en", "block.showMore", 1, "Show all (1 line)"],
    ["en", "llm.gapCount", 1, "1 gap"],
    ["en", "llm.gapCount", 2, "2 gaps"],
    ["en", "skills.fileCount", 1, "1 file in this skill"],
    ["zh", "reader.count", 1, "1 个条目"],
    ["zh-TW", "sidebar.sessionCount", 12, "12 個工作階段"],
    ["ja", "session.tokens", 1, "1 トークン"],
  ])("counts in %s: %s of %d reads %j", (lang, key, n, text) => {
    setLanguage(lang);
    expect(tn(key, n)).toBe(text);
  });

  it("names the transcript's entries apart from the session list's messages in every language", () => {
    // The two counts measure different things; the same words for both read as a contradiction.
    for (const lang of LANGS) {
      setLanguage(lang);
      for (const n of [1, 21, 72]) expect(tn("reader.count", n)).not.toBe(tn("session.messages", n));
    }
  });

  it("shows the texts the backend contract gives in Chinese in the chosen language only", () => {
    const seen = new Map<Lang, string>();
    for (const lang of ["en", "zh", "zh-TW", "ja"] as Lang[]) {
      setLanguage(lang);
      seen.set(lang, t("notice.readOnly"));
      // The Simplified texts stay as the contract has them.
      if (lang === "zh") {
        expect(t("notice.sessionGone")).toBe("会话来源已不存在，保留当前阅读内容；请刷新项目列表。");
        expect(t("error.refused")).toBe("第一阶段未开放此操作：");
        expect(t("notice.readOnly")).toBe("第一阶段提供只读会话浏览。");
      }
    }
    expect(new Set(seen.values()).size).toBe(4);
    expect(seen.get("zh-TW")).not.toMatch(/[只读会话]/);
  });

  it("has no English text written in Chinese", () => {
    const leaks = (Object.entries(TEXTS) as [TextKey, readonly string[]][])
      .filter(([key, [en]]) => !key.startsWith("lang.") && /[\u4e00-\u9fff]/.test(en))
      .map(([key]) => key);
    expect(leaks).toEqual([]);
  });
});
