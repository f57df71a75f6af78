import { t, type TextKey } from "./index";

// The backend answers a failure with one message, worded as its command contract fixes
// it: most in English, a few beginning with a fixed text in Chinese. The page words the
// ones it knows in its own language and keeps what the backend adds (a path, a parse
// position, the system's reason) as it came; any other message is shown as it stands.

// Fixed texts that begin a message or follow the path it names ("/a/.mcp.json: 不是合法的
// JSON：line 2, column 3: …"); what follows them is worded by the rules below where it can be.
const PREFIXES: readonly (readonly [string, TextKey])[] = [
  ["读不了：", "backend.cannotRead"],
  ["不是合法的 JSON：", "tools.invalidJson"],
  ["不是合法的 TOML：", "tools.invalidToml"],
];

// Whole messages, their variable parts captured by name; the first that matches wins.
const RULES: readonly (readonly [RegExp, TextKey])[] = [
  [/^Tool configuration is not UTF-8: (?<path>.+)$/s, "backend.notUtf8"],
  [/^File exceeds the tool management size limit: (?<path>.+)$/s, "backend.fileTooLarge"],
  [/^MCP configuration exceeds the size limit$/, "backend.mcpTooLarge"],
  [/^MCP contents changed while preparing (?<path>.+)$/s, "backend.mcpChangedPreparing"],
  [/^MCP contents changed after writing: (?<path>.+)$/s, "backend.mcpChangedAfter"],
  [
    /^Tool changes or files no longer match the approved preview\. Preview again before saving\.$/,
    "backend.staleTicket",
  ],
  [/^The selected workspace is no longer available$/, "backend.workspaceGone"],
  [/^Select a discovered Codex or Claude Code workspace first$/, "backend.chooseWorkspace"],
  [/^Another Fennelwick window is changing skills; try again when it has finished\.$/, "backend.skillsBusy"],
  [/^Skill changes unavailable$/, "backend.skillsUnavailable"],
  [/^MCP changes unavailable$/, "backend.mcpUnavailable"],
  [/^(?<path>.+) changed outside the editor \u2014 reload it before saving$/s, "backend.changedOutside"],
  [/^(?<path>.+) changed before saving \u2014 reload before retrying$/s, "backend.changedWhileSaving"],
  [/^(?<path>.+) is too large to edit in place$/s, "backend.tooLargeToEdit"],
  [/^(?<path>.+) is not valid UTF-8 text; saving it here would change bytes it holds$/s, "backend.notUtf8Text"],
  [/^(?:No such skill: |No skill named )(?<name>.+)$/s, "backend.noSkill"],
  [/^Session file does not exist$/, "backend.sessionGone"],
  [/^Cannot read session: (?<detail>.+)$/s, "backend.cannotReadSession"],
  [/^Not a JSONL file$/, "backend.notJsonl"],
  [/^Session is outside this agent's history root$/, "backend.outsideHistory"],
  [/^Invalid history path$/, "backend.badHistoryPath"],
  [/^History directory unavailable: (?<detail>.+)$/s, "backend.historyUnavailable"],
  [/^Search failed: (?<detail>.+)$/s, "backend.searchFailed"],
  [/^Search query is too long$/, "backend.queryTooLong"],
  [/^Unknown agent: (?<detail>.*)$/s, "backend.unknownAgent"],
  [/^No linked Claude Code child transcript for this parent$/, "backend.childNotLinked"],
  [/^No verified Claude Code child transcript for this parent$/, "backend.childNotVerified"],
  [/^Cannot read (?<path>.+?): (?<detail>.+)$/s, "backend.cannotReadFile"],
  [/^Cannot open (?<path>.+?): (?<detail>.+)$/s, "backend.cannotOpenFile"],
];

/** A backend's failure message in the page's language, as far as the page knows it. */
export function backendText(message: string): string {
  for (const [prefix, key] of PREFIXES) {
    const at = message.indexOf(prefix);
    if (at >= 0) return message.slice(0, at) + t(key) + backendText(message.slice(at + prefix.length));
  }
  for (const [pattern, key] of RULES) {
    const m = pattern.exec(message);
    if (m) return t(key, m.groups);
  }
  return message;
}
