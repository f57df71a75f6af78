import { t, type TextKey } from "../i18n";

// The readers of MCP files begin their errors with a fixed text in Chinese; the rest (where
// and what kind) is theirs. The fixed part reads in the chosen language.
const FIXED_PREFIXES: readonly (readonly [string, TextKey])[] = [
  ["不是合法的 JSON：", "tools.invalidJson"],
  ["不是合法的 TOML：", "tools.invalidToml"],
];

export function mcpErrorText(text: string): string {
  for (const [prefix, key] of FIXED_PREFIXES) {
    const at = text.indexOf(prefix);
    if (at >= 0) return text.slice(0, at) + t(key) + text.slice(at + prefix.length);
  }
  return text;
}
