import type { DiffHunk } from "../model";

/** One side's range as the unified form writes it: the start alone for a single line,
 * "start,count" otherwise; a side with no lines names the line before it, with ",0". */
function range(start: number, count: number): string {
  return count === 1 ? `${start}` : `${start},${count}`;
}

/** A hunk's header in the unified form, "@@ -l,s +l,s @@", its counts taken from the lines
 * it shows: a hunk cut short by the row budget says how many of its lines are drawn. */
export function hunkHeader(h: DiffHunk): string {
  let before = 0;
  let after = 0;
  for (const l of h.lines) {
    if (l.kind !== "add") before++;
    if (l.kind !== "del") after++;
  }
  return `@@ -${range(h.oldStart, before)} +${range(h.newStart, after)} @@`;
}
