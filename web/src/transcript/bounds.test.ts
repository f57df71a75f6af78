import { describe, expect, it } from "vitest";
import { boundMarkdown, MAX_INDENT, MAX_NESTING } from "./bounds";

const text = (b: ReturnType<typeof boundMarkdown>) => (b.kind === "markdown" ? b.text : null);

describe("bounds on what the Markdown library parses", () => {
  it.each([
    [
      "block quotes",
      ">".repeat(10_000) + " x",
      ">".repeat(MAX_NESTING) + "\\" + ">".repeat(10_000 - MAX_NESTING) + " x",
    ],
    [
      "spaced block quotes",
      "> ".repeat(100) + "x",
      "> ".repeat(MAX_NESTING) + "\\" + "> ".repeat(100 - MAX_NESTING) + "x",
    ],
    ["bullets", "- ".repeat(5000) + "x", "- ".repeat(MAX_NESTING) + "\\" + "- ".repeat(5000 - MAX_NESTING) + "x"],
    [
      "ordered items",
      "1. ".repeat(100) + "x",
      "1. ".repeat(MAX_NESTING) + "1\\. " + "1. ".repeat(100 - MAX_NESTING - 1) + "x",
    ],
    [
      "mixed containers",
      "> - ".repeat(20) + "x",
      "> - ".repeat(MAX_NESTING / 2) + "\\" + "> - ".repeat(20 - MAX_NESTING / 2) + "x",
    ],
  ])("caps nesting of %s and keeps the rest as text", (_, input, expected) => {
    expect(text(boundMarkdown(input))).toBe(expected);
  });

  it.each([
    ["ordinary nesting", "> quote\n> - item\n>   - inner\n\n1. one\n2. two"],
    ["a thematic break of many stars", "* ".repeat(5000).trim()],
    ["emphasis and links", "**bold** and _it_ and [a](b) ~~gone~~"],
    ["deep markers inside fenced code", "```\n" + ">".repeat(10_000) + "\n" + "*".repeat(20_000) + "\n```\nafter"],
  ])("leaves %s as it is", (_, input) => {
    expect(text(boundMarkdown(input))).toBe(input);
  });

  it("caps deep indentation", () => {
    const lines = Array.from({ length: 2000 }, (_, i) => " ".repeat(2 * i) + "- x");
    const out = text(boundMarkdown(lines.join("\n")))!.split("\n");
    expect(Math.max(...out.map((l) => /^ */.exec(l)![0].length))).toBe(MAX_INDENT);
    expect(out[10]).toBe(lines[10]);
  });

  it.each([
    ["a run of 20,000 stars", "x" + "*".repeat(20_000) + "x"],
    ["10,000 stars around a word", "*".repeat(10_000) + "a" + "*".repeat(10_000)],
    ["many short emphases", "*a".repeat(20_000)],
    ["unclosed links", "[a](".repeat(1000)],
    ["unclosed images", "![a](".repeat(1000)],
    ["open brackets", "[".repeat(20_000)],
  ])("shows %s as plain text", (_, input) => {
    expect(boundMarkdown(input)).toEqual({ kind: "plain" });
  });

  it("judges each paragraph on its own", () => {
    const many = Array.from({ length: 50 }, (_, i) => `[link ${i}](https://example.invalid/${i})`).join(" ");
    expect(boundMarkdown(Array(10).fill(many).join("\n\n")).kind).toBe("markdown");
  });
});
