// The records the skills panel reads from the skill commands (keys as the backend writes
// them). Paths arrive as text; bodies are canonical directories.

export type RiskLevel = "none" | "low" | "medium" | "high" | "critical";
export const RISK_ORDER: readonly RiskLevel[] = ["none", "low", "medium", "high", "critical"];

export interface StoreCandidate {
  path: string;
  agents: string[];
  scope: "user" | "project";
  origin: "own" | "shared";
  exists: boolean;
  total: number;
  links: number;
  realDirs: number;
  broken: number;
  canBeMain: boolean;
}

export interface RefHealth {
  state: "realDir" | "linked" | "broken" | "cyclic" | "notADirectory";
  detail?: string;
}

export interface LinkHop {
  from: string;
  to: string;
  exists: boolean;
}

export interface SkillRef {
  path: string;
  store: string;
  agents: string[];
  reachedBy: string[];
  health: RefHealth;
  hops: LinkHop[];
  resolved: string | null;
}

export interface SkillBody {
  path: string;
  store: string | null;
  files: number;
  bytes: number;
  modified: number | null;
  risk: RiskLevel;
  truncated: boolean;
}

export type SkillBadge = "duplicate" | "twoHop" | "cyclic" | "broken";

export interface SkillEntry {
  name: string;
  refs: SkillRef[];
  bodies: SkillBody[];
  badges: SkillBadge[];
  risk: RiskLevel;
  truncated: boolean;
  description: string | null;
  git: null;
}

export interface SkillScan {
  home: string;
  defaultMain: string;
  stores: StoreCandidate[];
  suggestedMain: string;
  skills: SkillEntry[];
  summary: {
    total: number;
    broken: number;
    twoHop: number;
    duplicate: number;
    cyclic: number;
    copyStale: number;
    fromGit: number;
  };
}

export interface RiskFinding {
  rule: string;
  baseLevel: RiskLevel;
  level: RiskLevel;
  context: "executable" | "comment" | "codeBlock" | "prose" | "ancillary";
  file: string;
  line: number;
  excerpt: string;
}

export interface SkillFrontmatter {
  name: string | null;
  description: string | null;
  allowedTools: string[];
  extra: { key: string; value: string }[];
}

export interface SkillFile {
  path: string;
  bytes: number;
  /** The path is not the name on disk (not UTF-8, or a backslash in it) and may name another file. */
  lossyPath?: true;
}

export interface SkillDetail {
  name: string;
  refs: SkillRef[];
  bodies: SkillBody[];
  primary: string | null;
  frontmatter: SkillFrontmatter | null;
  files: SkillFile[];
  findings: RiskFinding[];
  risk: RiskLevel;
  truncated: boolean;
  git: null;
}

export interface FileRev {
  exists: boolean;
  bytes: number;
  modifiedMs: number | null;
  sha256: string | null;
}

export interface SkillFileText {
  rel: string;
  text: string;
  bytes: number;
  binary: boolean;
  truncated: boolean;
  /** The text shows U+FFFD for bytes that are not UTF-8. */
  notUtf8: boolean;
  rev: FileRev;
}

export interface SkillFileList {
  files: SkillFile[];
  truncated: boolean;
}

export type SkillSort = "name" | "risk" | "modified";

export function parseSort(v: string | null): SkillSort {
  return v === "risk" || v === "modified" ? v : "name";
}

export function parsePins(v: string | null): string[] {
  try {
    const parsed: unknown = JSON.parse(v ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function newest(s: SkillEntry): number {
  return Math.max(0, ...s.bodies.map((b) => b.modified ?? 0));
}

/** Pinned skills first (in pin order), then the rest by the chosen order; names break ties. */
export function sortSkills(skills: SkillEntry[], sort: SkillSort, pins: string[]): SkillEntry[] {
  const byName = (a: SkillEntry, b: SkillEntry) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  const rest = skills.filter((s) => !pins.includes(s.name));
  rest.sort((a, b) => {
    if (sort === "risk") {
      const d = RISK_ORDER.indexOf(b.risk) - RISK_ORDER.indexOf(a.risk);
      if (d !== 0) return d;
    } else if (sort === "modified") {
      const d = newest(b) - newest(a);
      if (d !== 0) return d;
    }
    return byName(a, b);
  });
  const pinned = pins.map((p) => skills.find((s) => s.name === p)).filter((s): s is SkillEntry => !!s);
  return [...pinned, ...rest];
}

/** Agents that reach any of the skill's entries, each once, in first-seen order. */
export function reachedBy(s: SkillEntry): string[] {
  const out: string[] = [];
  for (const r of s.refs) for (const a of r.reachedBy) if (!out.includes(a)) out.push(a);
  return out;
}

/** The two write refusals after which only a fresh read can help. */
export function isChangedOnDisk(message: string): boolean {
  return /changed outside the editor|changed before saving/.test(message);
}

export const LIST_WIDTH_MIN = 240;
export const LIST_WIDTH_MAX = 640;
export function clampListWidth(v: unknown): number {
  const n = typeof v === "string" ? Number(v) : typeof v === "number" ? v : NaN;
  if (!Number.isFinite(n)) return 360;
  return Math.min(LIST_WIDTH_MAX, Math.max(LIST_WIDTH_MIN, Math.round(n)));
}
