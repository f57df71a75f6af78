import { describe, expect, it } from "vitest";
import type { DiffHunk } from "../model";
import { lineDiff, MAX_DIFF_ROWS } from "./line_diff";

/** `before` with the hunks applied: the lines between hunks are taken from `before`. */
function patched(before: string, hunks: DiffHunk[]): string[] {
  const a = before === "" ? [] : before.replace(/\n$/, "").split("\n");
  const out: string[] = [];
  let next = 0;
  for (const h of hunks) {
    while (next < h.oldStart - 1) out.push(a[next++]);
    for (const l of h.lines) {
      if (l.kind !== "add") expect(l.text).toBe(a[next++]);
      if (l.kind !== "del") out.push(l.text);
    }
  }
  while (next < a.length) out.push(a[next++]);
  return out;
}

const shown = (hunks: DiffHunk[]) =>
  hunks.map((h) => [h.oldStart, h.newStart, h.lines.map((l) => `${l.kind} ${l.oldNo}/${l.newNo} ${l.text}`)]);

describe("lineDiff", () => {
  const ten = Array.from({ length: 10 }, (_, i) => `l${i + 1}`);
  const text = (lines: string[]) => lines.join("\n") + "\n";

  it("shows a changed line with three lines of context and both line numbers", () => {
    const after = [...ten];
    after[5] = "six";
    expect(shown(lineDiff(text(ten), text(after)).hunks)).toEqual([
      [
        3,
        3,
        [
          "ctx 3/3 l3",
          "ctx 4/4 l4",
          "ctx 5/5 l5",
          "del 6/null l6",
          "add null/6 six",
          "ctx 7/7 l7",
          "ctx 8/8 l8",
          "ctx 9/9 l9",
        ],
      ],
    ]);
  });

  it.each([
    ["the same text", text(ten), text(ten), 0],
    ["changes seven lines apart, one hunk", text(ten), text(ten.map((l, i) => (i === 1 || i === 8 ? "x" : l))), 1],
    [
      "changes eight lines apart, two hunks",
      text(ten),
      text([...ten, "a", "b"].map((l, i) => (i === 1 || i === 9 ? "x" : l))),
      2,
    ],
    ["a line added at the end", text(ten), text([...ten, "l11"]), 1],
    ["every line removed", text(ten), "", 1],
    ["a file that was empty", "", "one\ntwo", 1],
  ])("%s", (_, before, after, hunks) => {
    const d = lineDiff(before, after);
    expect(d.hunks).toHaveLength(hunks);
    expect(d.clipped).toBe(false);
    expect(patched(before, d.hunks)).toEqual(after === "" ? [] : after.replace(/\n$/, "").split("\n"));
  });

  it("gives hunks that turn the one text into the other, for lines moved, repeated and changed", () => {
    let seed = 7;
    const next = () => (seed = (seed * 48271) % 2147483647);
    for (let round = 0; round < 200; round++) {
      const pick = () => Array.from({ length: next() % 12 }, () => "abcd"[next() % 4]).join("\n");
      const [before, after] = [pick(), pick()];
      expect(patched(before, lineDiff(before, after).hunks)).toEqual(after === "" ? [] : after.split("\n"));
    }
  });

  it("keeps a large rewrite correct and shows only its first rows", () => {
    const before = Array.from({ length: 3000 }, (_, i) => `old ${i}`).join("\n");
    const after = Array.from({ length: 3000 }, (_, i) => (i % 2 ? `old ${i}` : `new ${i}`)).join("\n");
    const d = lineDiff(before, after);
    expect(d.clipped).toBe(true);
    expect(d.hunks.reduce((n, h) => n + h.lines.length, 0)).toBe(MAX_DIFF_ROWS);
    expect(d.hunks[0].lines[0]).toEqual({ kind: "del", oldNo: 1, newNo: null, text: "old 0" });
  });
});
