// Numbers of the statistics screen, written the way the UI language does.
import { locale, t, tn, type TextKey } from "../i18n";
import type { UsageSummary } from "../model";
import type { ObservedUsage } from "./model";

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
export function tokenSlots(u: UsageSummary, observed: ObservedUsage | null): TokenSlot[] {
  const insideOutput = (observed?.reasoningOutputTokens ?? 0) > u.reasoningOutputTokens;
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
