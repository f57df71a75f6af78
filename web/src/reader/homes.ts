// Where the history of each agent is read from, for the notice shown when
// nothing was found. The backend has no command for the history roots of its
// own; the tool surfaces carry each agent's configuration home as the parent
// of its skills directory, and the history roots follow from that home by the
// same rule the listing uses.

export interface HistoryHomes {
  /** The Claude Code projects folder, inside CLAUDE_CONFIG_DIR or ~/.claude. */
  claude: string | null;
  /** The Codex home, CODEX_HOME or ~/.codex. */
  codex: string | null;
}

function configHome(skillsDir: unknown): string | null {
  if (typeof skillsDir !== "string") return null;
  const m = /^(.+?)[\\/]+skills[\\/]*$/.exec(skillsDir);
  return m ? m[1] : null;
}

function join(dir: string, name: string): string {
  return dir.replace(/[\\/]+$/, "") + (dir.includes("\\") && !dir.includes("/") ? "\\" : "/") + name;
}

/** The history roots named by a `tool_surfaces` answer; a root that cannot be
 * told is null. */
export function historyHomes(surfaces: unknown): HistoryHomes {
  const homes: HistoryHomes = { claude: null, codex: null };
  if (!Array.isArray(surfaces)) return homes;
  for (const s of surfaces as { agent?: unknown; skillsDir?: unknown }[]) {
    const home = configHome(s?.skillsDir);
    if (home === null) continue;
    if (s.agent === "claude") homes.claude = join(home, "projects");
    else if (s.agent === "codex") homes.codex = home;
  }
  return homes;
}
