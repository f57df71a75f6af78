import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, t } from "../i18n";
import { formatCost, observedRows, tokenSlots } from "./format";
import type { AgentStats, ObservedUsage } from "./model";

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
const observed = (reasoning: number | null, cacheWrite: number | null = null, cacheRead: number | null = 2_000) => ({
  inputTokens: 100,
  outputTokens: 60_500,
  cacheReadInputTokens: cacheRead,
  cacheCreationInputTokens: cacheWrite,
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
    ]);
  });

  it("gives reasoning a slot of its own where it was counted apart", () => {
    const slots = tokenSlots(usage({ reasoningOutputTokens: 900 }), observed(900));
    expect(keys(slots)).toContainEqual(["Reasoning", 900]);
    expect(keys(slots)).toContainEqual(["Output", 60_500]);
  });

  it("says that the output holds the reasoning one agent of several reported", () => {
    const byAgent = [
      { agent: "claude", observedUsage: observed(null, 4_500) },
      { agent: "codex", observedUsage: observed(9_590) },
    ];
    expect(keys(tokenSlots(usage(), observed(null), byAgent))[1]).toEqual(["Output (reasoning included)", 60_500]);
  });

  it("leaves reasoning out where nobody reported any", () => {
    for (const o of [observed(null), observed(0), null]) {
      expect(keys(tokenSlots(usage(), o))).toEqual([
        ["Input", 100],
        ["Output", 60_500],
        ["Cache read", 2_000],
      ]);
    }
  });

  it("has a cache-write slot only where some agent in scope reported cache writes", () => {
    const cases: [string, number, number | null, number | null][] = [
      // what the scope holds, the cache writes counted, those every call reported, the slot shown
      ["Codex calls that reported none", 0, null, null],
      ["calls that all reported 0", 0, 0, 0],
      ["Claude calls that wrote to the cache", 4_500, 4_500, 4_500],
      ["Claude beside Codex: not every call reported, some wrote", 4_500, null, 4_500],
    ];
    for (const [what, counted, reported, slot] of cases) {
      const slots = keys(tokenSlots(usage({ cacheCreationInputTokens: counted }), observed(null, reported)));
      const cacheWrite = slots.find(([label]) => label === "Cache write");
      expect(cacheWrite?.[1] ?? null, what).toBe(slot);
    }
  });

  it("has a cache-read slot only where some agent in scope reported cache reads", () => {
    const cases: [string, number, number | null, number | null][] = [
      // what the scope holds, the cache reads counted, those every call reported, the slot shown
      ["calls that reported none", 0, null, null],
      ["calls that all reported 0", 0, 0, 0],
      ["calls that read from the cache", 2_000, 2_000, 2_000],
      ["not every call reported, some read", 2_000, null, 2_000],
    ];
    for (const [what, counted, reported, slot] of cases) {
      const slots = keys(tokenSlots(usage({ cacheReadInputTokens: counted }), observed(null, null, reported)));
      const cacheRead = slots.find(([label]) => label === "Cache read");
      expect(cacheRead?.[1] ?? null, what).toBe(slot);
    }
  });
});

describe("usage the agents reported", () => {
  afterEach(() => setLanguage("en"));

  const reported = (over: Partial<ObservedUsage> = {}): ObservedUsage => ({
    inputTokens: 100,
    outputTokens: 60_500,
    cacheReadInputTokens: 2_000,
    cacheCreationInputTokens: 63_700_000,
    reasoningOutputTokens: 9_590,
    total: 63_762_600,
    ...over,
  });
  const stats = (over: Partial<AgentStats>) =>
    ({
      usage: usage({ cacheCreationInputTokens: 63_700_000 }),
      observedUsage: reported(),
      usageCoverage: { skippedSources: 0, skippedFiles: 0 },
      ...over,
    }) as AgentStats;
  const rows = (st: AgentStats) => Object.fromEntries(observedRows(st).map((r) => [t(r.key), r.text]));

  it("says which agent of several reported a figure the whole scope has no sum for", () => {
    // Claude Code reports cache writes and no reasoning; Codex the other way round.
    const all = stats({
      observedUsage: reported({ cacheCreationInputTokens: null, reasoningOutputTokens: null }),
      observedByAgent: [
        { agent: "claude", observedUsage: reported({ reasoningOutputTokens: null }) },
        { agent: "codex", observedUsage: reported({ cacheCreationInputTokens: null, cacheReadInputTokens: null }) },
      ],
    });
    expect(rows(all)).toEqual({
      Input: "100",
      Output: "60.5K",
      "Cache read": "2,000",
      "Cache write": "Claude Code only: 63.7M",
      Reasoning: "Codex only: 9,590",
      Total: "63.8M",
    });
    setLanguage("ja");
    expect(observedRows(all)[3].text).toBe("Claude Code のみ: 6370万");
  });

  it("never says not reported beside a figure the bar counts", () => {
    const cases: [string, Partial<AgentStats>, string][] = [
      // the scope, its record, what the cache-write row says
      ["one agent, every call", {}, "63.7M"],
      [
        "one agent, some calls",
        { observedUsage: reported({ cacheCreationInputTokens: null }) },
        "not every call reported it",
      ],
      [
        "one agent, no call",
        { usage: usage(), observedUsage: reported({ cacheCreationInputTokens: null }) },
        "not reported",
      ],
      [
        "two agents, neither on every call",
        {
          observedUsage: reported({ cacheCreationInputTokens: null }),
          observedByAgent: [
            { agent: "claude", observedUsage: reported({ cacheCreationInputTokens: null }) },
            { agent: "codex", observedUsage: reported({ cacheCreationInputTokens: null }) },
          ],
        },
        "not every call reported it",
      ],
      [
        "files skipped",
        {
          observedUsage: reported({ cacheCreationInputTokens: null }),
          usageCoverage: { skippedSources: 0, skippedFiles: 2 } as AgentStats["usageCoverage"],
        },
        "unknown: some files could not be read",
      ],
      [
        "files read in part",
        {
          observedUsage: reported({ cacheCreationInputTokens: null }),
          usageCoverage: { skippedSources: 0, skippedFiles: 0, cutFiles: 1 } as AgentStats["usageCoverage"],
        },
        "unknown: some files were read in part",
      ],
    ];
    for (const [what, over, shown] of cases) expect(rows(stats(over))["Cache write"], what).toBe(shown);
  });
});
