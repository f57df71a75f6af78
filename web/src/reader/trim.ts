export const TRIM_INTERVAL_MS = 60_000;
export const TRIM_KEEP_RECENT = 8;
export const TRIM_MAX_IDLE_MS = 10 * 60_000;

export interface TrimCandidate {
  id: string;
  loaded: boolean;
  shown: boolean;
  lastShown: number;
}

/** Which hidden, loaded tabs give up their messages: all but the 8 most
 * recently shown, and any not shown for 10 minutes. Shown tabs never do. */
export function tabsToTrim(
  tabs: readonly TrimCandidate[],
  now: number,
  keep = TRIM_KEEP_RECENT,
  maxIdleMs = TRIM_MAX_IDLE_MS,
): string[] {
  const hidden = tabs.filter((t) => t.loaded && !t.shown).sort((a, b) => b.lastShown - a.lastShown);
  return hidden.filter((t, i) => i >= keep || now - t.lastShown >= maxIdleMs).map((t) => t.id);
}
