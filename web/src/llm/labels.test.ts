import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, type Lang } from "../i18n";
import { traceTerm, traceText } from "./labels";
import claudeReader from "../../../src/llm_trace/claude.cpp?raw";
import codexReader from "../../../src/llm_trace/codex.cpp?raw";
import codexTurns from "../../../src/llm_trace/codex_turns.cpp?raw";

// Every Chinese text the trace readers can put in a gap or a label, taken from
// their sources so that a text added there without a translation fails here.
function readerTexts(): string[] {
  const texts = new Set<string>();
  for (const src of [claudeReader, codexReader, codexTurns]) {
    for (const m of src.matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
      if (/[\u4e00-\u9fff]/.test(m[1])) texts.add(m[1].replace("{}", "3"));
    }
  }
  // A word searched for inside gaps, and the two halves of a sentence built
  // around a number, are not shown on their own.
  for (const part of ["父链", "仅保留最近 ", " 个活动轮次，更早的背景可能缺失。"]) texts.delete(part);
  texts.add("仅保留最近 8 个活动轮次，更早的背景可能缺失。");
  return [...texts];
}

describe("trace texts", () => {
  afterEach(() => setLanguage("en"));

  it("translates every gap and label the readers write", () => {
    const texts = readerTexts();
    expect(texts.length).toBeGreaterThan(30);
    for (const lang of ["en", "ja"] as Lang[]) {
      setLanguage(lang);
      const untranslated = texts.filter((s) => traceText(s) === s);
      expect(untranslated, lang).toEqual([]);
    }
    setLanguage("zh");
    for (const s of texts) expect(traceText(s)).toBe(s);
  });

  it.each<[Lang, string, string]>([
    ["en", "系统注入记录", "Injected by the system"],
    ["en", "工具调用", "Tool call"],
    ["en", "12 条请求消息缺少可唯一关联的内容记录", "Request messages without a uniquely linked content record: 12"],
    ["zh-TW", "工具调用", "工具呼叫"],
    [
      "ja",
      "仅保留最近 8 个活动轮次，更早的背景可能缺失。",
      "保持しているのは最新の 8 件のアクティブなターンのみです。それ以前の背景は欠けている可能性があります。",
    ],
    ["en", "user", "User"],
    ["ja", "assistant", "アシスタント"],
    ["ja", "toolu_01", "toolu_01"],
    ["ja", "mcp__fs__read", "mcp__fs__read"],
  ])("in %s shows %j as %j", (lang, text, shown) => {
    setLanguage(lang);
    expect(traceText(text)).toBe(shown);
  });

  it("gives the trace's vocabulary in the page's language and keeps a word it does not know as it is", () => {
    setLanguage("ja");
    expect(traceTerm("kind", "toolResult")).toEqual({ text: "ツールの結果", known: true });
    expect(traceTerm("scope", "turn")).toEqual({ text: "このターン", known: true });
    expect(traceTerm("status", "denied")).toEqual({ text: "拒否", known: true });
    expect(traceTerm("kind", "hologram")).toEqual({ text: "hologram", known: false });
  });
});
