import type { Agent, CommandRoutes } from "../api";
import type { Digest } from "../model";

/** The live watch of the open session. */
export interface LiveCommands {
  watch_session: {
    args: { agent: Agent; path: string; knownCount?: number; knownDigest?: Digest | null };
    result: null;
  };
  unwatch_session: { args: Record<string, never>; result: null };
  check_watched_session: { args: Record<string, never>; result: null };
}

export const LIVE_ROUTES = {
  watch_session: "gate",
  unwatch_session: "gate",
  check_watched_session: "gate",
} as const satisfies CommandRoutes<LiveCommands>;
