import { describe, expect, it } from "vitest";
import { cutStart, sharedKeep, WHOLE } from "./tail_cut";

// A proportional face: narrow letters, wide ones, and the ellipsis.
const widths: Record<string, number> = { i: 3, l: 3, "/": 4, "-": 4, "…": 10, m: 11, w: 11, x: 11 };
const width = (text: string) => Array.from(text).reduce((sum, c) => sum + (widths[c] ?? (c > "\u3000" ? 14 : 7)), 0);
const shown = (paths: string[], room: number) => paths.map((p) => cutStart(p, sharedKeep(paths, room, width)));

describe("paths cut at their start", () => {
  it("cuts paths of one length at the same place, whatever their letters' widths", () => {
    const paths = ["/home/dev/work/proj2-delta", "/home/dev/work/proj3-index"];
    // Room for the first whole, not for the second: both are cut, alike.
    const room = width(paths[0]);
    expect(width(paths[1])).toBeGreaterThan(room);
    const [a, b] = shown(paths, room);
    expect(a.startsWith("…")).toBe(true);
    expect(a.replace("2-delta", "")).toBe(b.replace("3-index", ""));
    for (const p of [a, b]) expect(width(p)).toBeLessThanOrEqual(room);
  });

  it.each([
    ["every path fits", ["/a/b", "/a/bc"], 200, ["/a/b", "/a/bc"]],
    [
      "a short path stays whole beside a cut long one",
      ["/x/y", "/home/dev/work/long-name"],
      90,
      ["/x/y", "…rk/long-name"],
    ],
    // The wide letters of one path shorten what every path shows.
    ["wide letters count for their width", ["/家/项目/甲乙丙", "/home/abc"], 60, ["…/甲乙丙", "…/abc"]],
    ["no room: only the ellipsis", ["/abc"], 5, ["…"]],
  ])("%s", (_, paths, room, expected) => {
    const got = shown(paths, room);
    expect(got).toEqual(expected);
    expect(sharedKeep(paths, 1e6, width)).toBe(WHOLE);
  });

  it("never splits a character of two code units", () => {
    expect(cutStart("/a/😀b", 2)).toBe("…😀b");
  });
});
