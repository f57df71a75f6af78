// What the global search dialog keeps and shows beside the search itself:
// the recent queries of this browsing session and the grouping of the hits.
import type { SearchHit } from "./controller";

export const RECENT_KEY = "fwk:global-search:recent";
export const MAX_RECENT = 6;
/** The dialog shows this many hits at most. */
export const DIALOG_HITS = 80;

export interface TextStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readRecent(store: TextStore): string[] {
  try {
    const v: unknown = JSON.parse(store.getItem(RECENT_KEY) ?? "[]");
    if (!Array.isArray(v)) return [];
    return v.filter((q): q is string => typeof q === "string").slice(0, MAX_RECENT);
  } catch {
    return [];
  }
}

/** Puts a query at the front of the recent list (once) and stores the list. */
export function addRecent(store: TextStore, query: string): string[] {
  const q = query.trim();
  if (!q) return readRecent(store);
  const list = [q, ...readRecent(store).filter((r) => r !== q)].slice(0, MAX_RECENT);
  try {
    store.setItem(RECENT_KEY, JSON.stringify(list));
  } catch {
    // Storage full or unavailable: the list just is not kept.
  }
  return list;
}

export interface HitGroup {
  projectDisplay: string;
  hits: SearchHit[];
}

/** The first DIALOG_HITS hits grouped by project, groups in the order of
 * their first hit, hits in their order. */
export function groupHits(hits: SearchHit[]): HitGroup[] {
  const groups: HitGroup[] = [];
  const byProject = new Map<string, HitGroup>();
  for (const hit of hits.slice(0, DIALOG_HITS)) {
    let g = byProject.get(hit.projectDisplay);
    if (!g) {
      g = { projectDisplay: hit.projectDisplay, hits: [] };
      byProject.set(hit.projectDisplay, g);
      groups.push(g);
    }
    g.hits.push(hit);
  }
  return groups;
}
