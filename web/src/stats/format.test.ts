import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, t } from "../i18n";
import { formatCost, tokenSlots } from "./format";

const usage = (over: Partial<Record<string, number>> = {}) => ({
  inputTokens: 100,
  outputTokens: 60_500,
  cacheCreationInputTokens: 0,
  cacheCreation1hInputTokens: 0,
  cacheReadInputTokens: 2_000,
  reasoningOutputTokens: 0,
  total: 62_600,
  ...over,
});
const observed = (reasoning: number | null) => ({
  inputTokens: 100,
  outputTokens: 60_500,
  cacheReadInputTokens: 2_000,
  cacheCreationInputTokens: null,
  reasoningOutputTokens: reasoning,
  total: 62_600,
});

describe("costs", () => {
  afterEach(() => setLanguage("en"));

  it("writes every cost below a dollar with four decimals and the rest in cents", () => {
    const column = [0.123, 0.1234, 0.5, 0.0001, 0.98765, 0, 1, 4591.56, 12345.678];
    expect(column.map(formatCost)).toEqual([
      "$0.1230",
      "$0.1234",
      "$0.5000",
      "$0.0001",
      "$0.9877",
      "$0.00",
      "$1.00",
      "$4,591.56",
      "$12,345.68",
    ]);
  });

  it("follows the page's language", () => {
    setLanguage("ja");
    expect(formatCost(0.123)).toBe("$0.1230");
    expect(formatCost(12345.678)).toBe("$12,345.68");
  });
});

describe("token bar", () => {
  const keys = (slots: ReturnType<typeof tokenSlots>) => slots.map((s) => [t(s.key), s.tokens]);

  it("says that the output holds the reasoning where the agent counted it there, with no reasoning slot of 0", () => {
    expect(keys(tokenSlots(usage(), observed(60_500)))).toEqual([
      ["Input", 100],
      ["Output (reasoning included)", 60_500],
      ["Cache read", 2_000],
      ["Cache write", 0],
    ]);
  });

  it("gives reasoning a slot of its own where it was counted apart", () => {
    const slots = tokenSlots(usage({ reasoningOutputTokens: 900 }), observed(900));
    expect(keys(slots)).toContainEqual(["Reasoning", 900]);
    expect(keys(slots)).toContainEqual(["Output", 60_500]);
  });

  it("leaves reasoning out where nobody reported any", () => {
    for (const o of [observed(null), observed(0), null]) {
      expect(keys(tokenSlots(usage(), o))).toEqual([
        ["Input", 100],
        ["Output", 60_500],
        ["Cache read", 2_000],
        ["Cache write", 0],
      ]);
    }
  });
});
