import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "../i18n";
import { mcpErrorText } from "./mcp_errors";

describe("MCP source errors", () => {
  afterEach(() => setLanguage("zh"));

  it.each([
    ["en", "不是合法的 TOML：line 1, column 24: bad", "Not valid TOML: line 1, column 24: bad"],
    ["ja", "不是合法的 JSON：line 2, column 3: x", "有効な JSON ではありません: line 2, column 3: x"],
    ["zh", "不是合法的 JSON：line 2, column 3: x", "不是合法的 JSON：line 2, column 3: x"],
    ["en", "/a/.mcp.json: 不是合法的 JSON：line 1", "/a/.mcp.json: Not valid JSON: line 1"],
    ["en", "Ticket expired", "Ticket expired"],
  ] as const)("in %s, %j reads %j", (lang, text, shown) => {
    setLanguage(lang);
    expect(mcpErrorText(text)).toBe(shown);
  });
});
