import type { ProjectInfo } from "../model";
import type { ProjectMark } from "../prefs";

/** Pinned projects first, sunk ones last; within each group the user's own
 * order where given, then most recently modified first. */
export function orderProjects(
  projects: readonly ProjectInfo[],
  marks: Readonly<Record<string, ProjectMark>>,
  order: readonly string[],
): ProjectInfo[] {
  const rank = new Map(order.map((d, i) => [d, i]));
  const group = (p: ProjectInfo) => (marks[p.dirName] === "pinned" ? 0 : marks[p.dirName] === "sunk" ? 2 : 1);
  return projects
    .map((p, i) => ({ p, i }))
    .sort((a, b) => {
      const g = group(a.p) - group(b.p);
      if (g !== 0) return g;
      const ra = rank.get(a.p.dirName);
      const rb = rank.get(b.p.dirName);
      if (ra !== undefined && rb !== undefined) return ra - rb;
      if (ra !== undefined) return -1;
      if (rb !== undefined) return 1;
      if (b.p.lastModified !== a.p.lastModified) return b.p.lastModified - a.p.lastModified;
      return a.i - b.i;
    })
    .map((x) => x.p);
}

/** Moves one project up or down within its group in the shown order and
 * returns the explicit order to remember. */
export function moveProject(
  shown: readonly ProjectInfo[],
  marks: Readonly<Record<string, ProjectMark>>,
  dirName: string,
  delta: -1 | 1,
): string[] {
  const names = shown.map((p) => p.dirName);
  const i = names.indexOf(dirName);
  const j = i + delta;
  if (i < 0 || j < 0 || j >= names.length) return names;
  const groupOf = (d: string) => marks[d] ?? "normal";
  if (groupOf(names[i]) !== groupOf(names[j])) return names;
  [names[i], names[j]] = [names[j], names[i]];
  return names;
}
