// The records the Tools screen reads from the MCP commands (keys as the backend writes
// them). Values of variables, arguments and URLs arrive masked. Fingerprints keep a
// definition as written, secrets included: they are compared, never shown.

export type McpTransport = "stdio" | "http" | "sse" | "ws" | "unknown";

export interface McpSource {
  path: string;
  scope: "user" | "local" | "project";
  origin: "own" | "shared";
  format: "jsonServers" | "jsonProjectServers" | "tomlServers";
  writable: boolean;
  exists: boolean;
  precedence: number;
  conditional: boolean;
}

export interface McpVar {
  key: string;
  value: string;
  secret: boolean;
}

export interface McpServerDef {
  name: string;
  transport: McpTransport;
  command: string | null;
  args: string[];
  url: string | null;
  urlMasked: string | null;
  env: McpVar[];
  headers: McpVar[];
  cwd: string | null;
  enabled: boolean;
  incomplete: boolean;
}

export interface McpDefAt {
  agent: "claude" | "codex";
  source: McpSource;
  def: McpServerDef;
  effective: boolean;
}

export interface McpEntry {
  name: string;
  defs: McpDefAt[];
  agents: string[];
  inactiveAgents: string[];
  conflict: boolean;
  fingerprints: string[];
}

export interface McpSourceInfo extends McpSource {
  servers: number;
  error: string | null;
}

export interface McpAgentInfo {
  agent: "claude" | "codex";
  installed: boolean;
  supported: boolean;
  writePath: string | null;
  sources: McpSourceInfo[];
}

export interface McpScan {
  home: string;
  servers: McpEntry[];
  agents: McpAgentInfo[];
  summary: { servers: number; active: number; conflicts: number };
}

export interface McpServerInput {
  transport: McpTransport;
  command?: string | null;
  args?: string[];
  env?: { key: string; value: string }[];
  cwd?: string | null;
}

export interface McpEdit {
  agent: "claude" | "codex";
  name: string;
  op: "put" | "drop" | "enable" | "disable";
  def?: McpServerInput | null;
}

export interface McpFileStamp {
  path: string;
  stamp: string;
}

export interface McpWriteStep {
  agent: string;
  name: string;
  kind: "add" | "update" | "remove" | "enable" | "disable";
  path: string;
  before: string | null;
  after: string | null;
  note: "newFile" | "shadowed" | null;
  shadowedBy: string | null;
  done: boolean;
}

export interface McpBlocked {
  agent: string;
  name: string;
  reason: string;
  path: string | null;
}

export interface McpWriteReport {
  dryRun: boolean;
  steps: McpWriteStep[];
  blocked: McpBlocked[];
  stamps: McpFileStamp[];
  failed: { kind: "stale" | "write"; path: string; detail: string | null } | null;
}

/** The command line of a definition as the list draws it (its arguments arrive masked). */
export function shownCommand(def: McpServerDef): string {
  return def.urlMasked ?? [def.command ?? "", ...def.args].join(" ");
}

/** Arguments typed one per line; "KEY=value" lines for variables. */
export function parseLines(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}

export function parseEnv(text: string): { key: string; value: string }[] {
  return parseLines(text).map((l) => {
    const eq = l.indexOf("=");
    return eq < 0 ? { key: l, value: "" } : { key: l.slice(0, eq), value: l.slice(eq + 1) };
  });
}
