// Numbers of the statistics screen, written the way the UI language does.
import { locale, t, tn, type TextKey } from "../i18n";
import type { UsageSummary } from "../model";
import type { AgentObservedUsage, AgentStats, ObservedUsage } from "./model";

export function formatCount(n: number): string {
  return n.toLocaleString(locale() ?? "en");
}

/** Large token counts in a short form: 1.2M, 12K (or 120万 in Chinese). */
export function formatTokens(n: number): string {
  if (n < 10_000) return formatCount(n);
  return new Intl.NumberFormat(locale() ?? "en", { notation: "compact", maximumFractionDigits: 1 }).format(n);
}

/** A cost in dollars: cents from a dollar up, four decimals below it (where
 * cents would hide what a cheap call cost), always that many, so a column of
 * small costs lines up. */
export function formatCost(usd: number): string {
  const digits = usd !== 0 && Math.abs(usd) < 1 ? 4 : 2;
  return new Intl.NumberFormat(locale() ?? "en", {
    style: "currency",
    currency: "USD",
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(usd);
}

/** Figures whose cost covers only the calls that had a price. */
export interface PricedFigures {
  costUsd: number;
  unpricedCallCount: number;
}

/** A cost as far as it is known: calls without a price make it unknown (none
 * priced) or a lower bound (some priced), never a confident figure. */
export function costText(p: PricedFigures): string {
  if (p.unpricedCallCount <= 0) return formatCost(p.costUsd);
  if (p.costUsd > 0) return t("stats.cost.atLeast", { cost: formatCost(p.costUsd) });
  return t("stats.cost.unknown");
}

/** How many calls a cost leaves out, or null when it covers them all. */
export function unpricedText(p: PricedFigures): string | null {
  return p.unpricedCallCount > 0 ? tn("stats.cost.unpriced", p.unpricedCallCount) : null;
}

export function formatPercent(rate: number): string {
  return new Intl.NumberFormat(locale() ?? "en", { style: "percent", maximumFractionDigits: 1 }).format(rate);
}

export function formatDuration(ms: number): string {
  const minutes = Math.round(ms / 60_000);
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  const unit = (value: number, u: "hour" | "minute") =>
    new Intl.NumberFormat(locale() ?? "en", { style: "unit", unit: u, unitDisplay: "short" }).format(value);
  return h > 0 ? `${unit(h, "hour")} ${unit(m, "minute")}` : unit(m, "minute");
}

/** One slot of the token bar: its text, its count and its colour. */
export interface TokenSlot {
  key: TextKey;
  tokens: number;
  cls: string;
}

/** The token bar's slots. Reasoning has a slot of its own only where the
 * agents counted it apart from the output; where it is inside the output (as
 * Codex reports it), the output's slot says so instead of a reasoning slot
 * that would read 0 beside the reported reasoning. Cache reads and cache
 * writes each have a slot only where some agent in scope reported them: a
 * count above 0, or a count every call reported (Codex mostly reports no
 * cache writes, and a slot of 0 there would contradict the "not reported"
 * beneath it). */
export function tokenSlots(
  u: UsageSummary,
  observed: ObservedUsage | null,
  byAgent: AgentObservedUsage[] = [],
): TokenSlot[] {
  // In a scope of several agents, the reasoning one of them reported is inside the output too.
  const reasoning = Math.max(
    observed?.reasoningOutputTokens ?? 0,
    ...byAgent.map((a) => a.observedUsage.reasoningOutputTokens ?? 0),
  );
  const insideOutput = reasoning > u.reasoningOutputTokens;
  const slots: TokenSlot[] = [
    { key: "stats.tokens.input", tokens: u.inputTokens, cls: "in" },
    {
      key: insideOutput ? "stats.tokens.outputWithReasoning" : "stats.tokens.output",
      tokens: u.outputTokens,
      cls: "out",
    },
  ];
  if (u.cacheReadInputTokens > 0 || (observed?.cacheReadInputTokens ?? null) !== null)
    slots.push({ key: "stats.tokens.cacheRead", tokens: u.cacheReadInputTokens, cls: "cr" });
  if (u.cacheCreationInputTokens > 0 || (observed?.cacheCreationInputTokens ?? null) !== null)
    slots.push({ key: "stats.tokens.cacheWrite", tokens: u.cacheCreationInputTokens, cls: "cw" });
  if (u.reasoningOutputTokens > 0)
    slots.push({ key: "stats.tokens.reasoning", tokens: u.reasoningOutputTokens, cls: "rs" });
  return slots;
}

/** The total a row shows: input, output, cache and reasoning tokens. */
export function usageTotal(u: {
  inputTokens: number;
  outputTokens: number;
  cacheCreationInputTokens: number;
  cacheReadInputTokens: number;
  reasoningOutputTokens: number;
}): number {
  return u.inputTokens + u.outputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens + u.reasoningOutputTokens;
}

/** One figure of the usage the agents reported. */
export interface ObservedRow {
  key: TextKey;
  /** The figure, or why there is none. */
  text: string;
  /** The exact count behind a short figure. */
  title: string | null;
  /** No figure: the row says why. */
  unreported: boolean;
}

const OBSERVED_FIELDS: [TextKey, keyof ObservedUsage, (u: UsageSummary) => number][] = [
  ["stats.tokens.input", "inputTokens", (u) => u.inputTokens],
  ["stats.tokens.output", "outputTokens", (u) => u.outputTokens],
  ["stats.tokens.cacheRead", "cacheReadInputTokens", (u) => u.cacheReadInputTokens],
  ["stats.tokens.cacheWrite", "cacheCreationInputTokens", (u) => u.cacheCreationInputTokens],
  ["stats.tokens.reasoning", "reasoningOutputTokens", (u) => u.reasoningOutputTokens],
  ["stats.observed.total", "total", usageTotal],
];

function agentName(agent: string): string {
  return agent === "claude" ? t("agent.claude") : agent === "codex" ? t("agent.codex") : agent;
}

/** The usage the agents reported, field by field. A sum stands only where
 * every call reported the field; where one did not, the row says why rather
 * than "not reported" beside a figure the token bar counts: files that could
 * not be read, the one agent of several that reported it (Codex reports no
 * cache writes, Claude Code no reasoning), or calls that left it out. */
export function observedRows(st: AgentStats): ObservedRow[] {
  const skipped = st.usageCoverage.skippedSources > 0 || st.usageCoverage.skippedFiles > 0;
  return OBSERVED_FIELDS.map(([key, field, counted]) => {
    const n = st.observedUsage?.[field] ?? null;
    if (n !== null) return { key, text: formatTokens(n), title: formatCount(n), unreported: false };
    const row = (text: string) => ({ key, text, title: null, unreported: true });
    if (skipped) return row(t("stats.observed.skipped"));
    if ((st.usageCoverage.cutFiles ?? 0) > 0) return row(t("stats.observed.cut"));
    const reporters = (st.observedByAgent ?? []).filter((a) => a.observedUsage[field] !== null);
    if (reporters.length === 1 && st.observedByAgent!.length > 1) {
      // A figure, if not the whole scope's: it reads as one.
      const only = reporters[0].observedUsage[field]!;
      return {
        key,
        text: t("stats.observed.only", { agent: agentName(reporters[0].agent), n: formatTokens(only) }),
        title: formatCount(only),
        unreported: false,
      };
    }
    return row(counted(st.usage) > 0 ? t("stats.observed.partial") : t("stats.notReported"));
  });
}
