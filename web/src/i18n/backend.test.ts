import { afterEach, describe, expect, it } from "vitest";
import { backendText } from "./backend";
import { setLanguage } from "./index";

describe("backend failure messages", () => {
  afterEach(() => setLanguage("en"));

  it.each([
    // the page's language, what the backend said, what the page shows
    ["en", "不是合法的 TOML：line 1, column 24: bad", "Not valid TOML: line 1, column 24: bad"],
    ["ja", "不是合法的 JSON：line 2, column 3: x", "有効な JSON ではありません: line 2, column 3: x"],
    ["zh", "不是合法的 JSON：line 2, column 3: x", "不是合法的 JSON：line 2, column 3: x"],
    ["en", "/a/.mcp.json: 不是合法的 JSON：line 1", "/a/.mcp.json: Not valid JSON: line 1"],
    // a fixed prefix, then a message of its own
    [
      "ja",
      "读不了：Tool configuration is not UTF-8: /home/u/.codex/config.toml",
      "読み込めません: ツール設定が UTF-8 テキストではありません: /home/u/.codex/config.toml",
    ],
    ["en", "读不了：Permission denied (os error 13)", "Cannot read: Permission denied (os error 13)"],
    ["zh-TW", "读不了：Permission denied (os error 13)", "無法讀取：Permission denied (os error 13)"],
    // English only, with the backend's details kept
    [
      "ja",
      "SKILL.md changed outside the editor \u2014 reload it before saving",
      "SKILL.md はエディターの外で変更されました。保存する前に読み込み直してください。",
    ],
    [
      "zh",
      "Tool changes or files no longer match the approved preview. Preview again before saving.",
      "工具或文件已与您确认的预览不一致。请在保存前重新预览。",
    ],
    ["ja", "Cannot read session: No such file or directory", "セッションを読み込めません: No such file or directory"],
    ["ja", "Cannot read notes/a.md: Is a directory", "notes/a.md を読み込めません: Is a directory"],
    ["ja", "No such skill: lint", "lint という名前のスキルはありません。"],
    ["ja", "Session file does not exist", "セッションファイルはもう存在しません。"],
    // unknown messages and codes stand as they came
    ["ja", "Ticket expired", "Ticket expired"],
    ["ja", "REVIEW_RUNTIME_UNAVAILABLE", "REVIEW_RUNTIME_UNAVAILABLE"],
  ] as const)("in %s, %j reads %j", (lang, text, shown) => {
    setLanguage(lang);
    expect(backendText(text)).toBe(shown);
  });
});
