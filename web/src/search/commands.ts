import type { Agent, CommandRoutes } from "../api";
import type { SearchHit } from "./controller";

/** Cross-session search; a newer search cancels an older one. */
export interface SearchCommands {
  search_sessions: {
    args: { agent: Agent; query: string; requestId: number; projectKey?: string | null; scope?: "keyword" | "id" };
    result: SearchHit[];
  };
  cancel_search: { args: Record<string, never>; result: null };
}

export const SEARCH_ROUTES = {
  search_sessions: "gate",
  cancel_search: "gate",
} as const satisfies CommandRoutes<SearchCommands>;
