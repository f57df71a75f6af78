// The lines two versions of a small text file differ by, as hunks the page draws with
// its diff view: what changed on disk while the editor held the file. A file is at most
// 1 MiB, so the lines the two sides share at their start and end are taken off first, and
// the changed middle is compared line by line only while its table stays small; past
// that, the middle shows as removed and added whole, which is still the true difference.

import type { DiffHunk, DiffLine } from "../model";

export interface LineDiff {
  hunks: DiffHunk[];
  /** Only the first MAX_DIFF_ROWS changed or context lines are in the hunks. */
  clipped: boolean;
}

const CONTEXT = 3;
/** Lines of changes and their context shown at most; the rest is summed up as clipped. */
export const MAX_DIFF_ROWS = 400;
/** Cells of the comparison table of the changed middle (2 bytes each) compared at most. */
const MAX_CELLS = 1_000_000;

function lines(text: string): string[] {
  if (text === "") return [];
  const out = text.split("\n");
  if (out[out.length - 1] === "") out.pop();
  return out;
}

type Op = "ctx" | "del" | "add";

/** The edit of the changed middles: a longest common run of lines where the table fits. */
function middle(a: string[], b: string[]): Op[] {
  const n = a.length;
  const m = b.length;
  if (n === 0 || m === 0 || (n + 1) * (m + 1) > MAX_CELLS)
    return [...Array<Op>(n).fill("del"), ...Array<Op>(m).fill("add")];
  // common[i][j]: the longest common run of a[i..] and b[j..]; its size is below
  // min(n, m) + 1 <= 1000, so 16 bits hold it.
  const w = m + 1;
  const common = new Uint16Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      common[i * w + j] =
        a[i] === b[j] ? common[(i + 1) * w + j + 1] + 1 : Math.max(common[(i + 1) * w + j], common[i * w + j + 1]);
  const ops: Op[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      ops.push("ctx");
      i++;
      j++;
    } else if (common[(i + 1) * w + j] >= common[i * w + j + 1]) {
      ops.push("del");
      i++;
    } else {
      ops.push("add");
      j++;
    }
  }
  while (i++ < n) ops.push("del");
  while (j++ < m) ops.push("add");
  return ops;
}

/** How `after` differs from `before`, line by line, in hunks with three lines of context. */
export function lineDiff(before: string, after: string): LineDiff {
  const a = lines(before);
  const b = lines(after);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const ops: Op[] = [
    ...Array<Op>(head).fill("ctx"),
    ...middle(a.slice(head, a.length - tail), b.slice(head, b.length - tail)),
    ...Array<Op>(tail).fill("ctx"),
  ];

  // Windows of ops around the changes, three lines of context on each side; windows
  // that meet or overlap are one hunk.
  const windows: [number, number][] = [];
  for (let k = 0; k < ops.length; k++) {
    if (ops[k] === "ctx") continue;
    const from = Math.max(0, k - CONTEXT);
    const to = Math.min(ops.length, k + CONTEXT + 1);
    const last = windows[windows.length - 1];
    if (last && from <= last[1]) last[1] = to;
    else windows.push([from, to]);
  }
  const hunks: DiffHunk[] = [];
  let rows = 0;
  let clipped = false;
  let k = 0;
  let oldNo = 0;
  let newNo = 0;
  const step = () => {
    if (ops[k] !== "add") oldNo++;
    if (ops[k] !== "del") newNo++;
    k++;
  };
  for (const [from, to] of windows) {
    while (k < from) step();
    const hunk: DiffHunk = { oldStart: oldNo + 1, newStart: newNo + 1, lines: [] };
    for (; k < to; step()) {
      if (rows === MAX_DIFF_ROWS) {
        clipped = true;
        break;
      }
      const op = ops[k];
      const line: DiffLine =
        op === "del"
          ? { kind: "del", oldNo: oldNo + 1, newNo: null, text: a[oldNo] }
          : op === "add"
            ? { kind: "add", oldNo: null, newNo: newNo + 1, text: b[newNo] }
            : { kind: "ctx", oldNo: oldNo + 1, newNo: newNo + 1, text: a[oldNo] };
      hunk.lines.push(line);
      rows++;
    }
    // A side without lines in the hunk starts at the line before it, as the unified form
    // writes an empty range: "-0,0" for a file that was empty.
    if (hunk.lines.every((l) => l.kind === "add")) hunk.oldStart--;
    if (hunk.lines.every((l) => l.kind === "del")) hunk.newStart--;
    if (hunk.lines.length > 0) hunks.push(hunk);
    if (clipped) break;
  }
  return { hunks, clipped };
}
