import { describe, expect, it } from "vitest";
import { lineDiff } from "../tools/line_diff";
import { hunkHeader } from "./hunk_header";

const lines = (n: number, from = 1) => Array.from({ length: n }, (_, i) => `l${i + from}`);
const text = (ls: string[]) => (ls.length === 0 ? "" : ls.join("\n") + "\n");
const ten = lines(10);
const twenty = lines(20);

describe("hunk headers", () => {
  it.each([
    ["a line added in the middle", text(ten), text([...lines(5), "new", ...lines(5, 6)]), ["@@ -3,6 +3,7 @@"]],
    ["a line added at the start", text(ten), text(["new", ...ten]), ["@@ -1,3 +1,4 @@"]],
    ["a line added at the end", text(ten), text([...ten, "new"]), ["@@ -8,3 +8,4 @@"]],
    ["a line removed in the middle", text(ten), text([...lines(4), ...lines(5, 6)]), ["@@ -2,7 +2,6 @@"]],
    ["one line into an empty file", "", "one\n", ["@@ -0,0 +1 @@"]],
    ["lines into an empty file", "", "one\ntwo\n", ["@@ -0,0 +1,2 @@"]],
    ["everything deleted", text(ten), "", ["@@ -1,10 +0,0 @@"]],
    ["a whole file replaced", "a\nb\n", "c\nd\ne\n", ["@@ -1,2 +1,3 @@"]],
    ["a one-line file replaced", "a\n", "b\n", ["@@ -1 +1 @@"]],
    [
      "two hunks",
      text(twenty),
      text(twenty.map((l, i) => (i === 1 ? "x" : i === 17 ? "y" : l))),
      ["@@ -1,5 +1,5 @@", "@@ -15,6 +15,6 @@"],
    ],
  ])("%s", (_, before, after, headers) => {
    expect(lineDiff(before, after).hunks.map(hunkHeader)).toEqual(headers);
  });

  it("counts the lines a hunk shows, whatever the kinds it was read with", () => {
    // A patch read from an agent's record: lines it could not classify are context.
    const hunk = {
      oldStart: 7,
      newStart: 9,
      lines: [
        { kind: "ctx", oldNo: 7, newNo: 9, text: "a" },
        { kind: "other", oldNo: 8, newNo: 10, text: "b" },
        { kind: "add", oldNo: null, newNo: 11, text: "c" },
      ],
    };
    expect(hunkHeader(hunk)).toBe("@@ -7,2 +9,3 @@");
    expect(hunkHeader({ oldStart: 7, newStart: 8, lines: [hunk.lines[2]] })).toBe("@@ -7,0 +8 @@");
  });
});
