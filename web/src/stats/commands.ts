import type { CommandRoutes } from "../api";
import type { PricingStatus } from "./model";

/** The statistics screen's commands: the statistics run and the price catalogue. */
export interface StatsCommands {
  start_agent_stats: { args: { scope: string; range: string; requestId: number }; result: null };
  cancel_stats: { args: { requestId?: number | null }; result: null };
  pricing_status: { args: Record<string, never>; result: PricingStatus };
  refresh_pricing: { args: Record<string, never>; result: number };
}

export const STATS_ROUTES = {
  start_agent_stats: "gate",
  cancel_stats: "gate",
  pricing_status: "gate",
  refresh_pricing: "gate",
} as const satisfies CommandRoutes<StatsCommands>;
