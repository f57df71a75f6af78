import type { Agent, CommandRoutes } from "../api";
import type { Digest } from "../model";

/** The live watch of the open session. */
export interface LiveCommands {
  watch_session: {
    args: { agent: Agent; path: string; knownCount?: number; knownDigest?: Digest | null };
    /** The number of the watch that follows the session. */
    result: { watch: number };
  };
  /** Stops the watch numbered `watch` only while it runs; without a number, whatever is watched. */
  unwatch_session: { args: { watch?: number }; result: null };
  check_watched_session: { args: Record<string, never>; result: null };
}

export const LIVE_ROUTES = {
  watch_session: "gate",
  unwatch_session: "gate",
  check_watched_session: "gate",
} as const satisfies CommandRoutes<LiveCommands>;
