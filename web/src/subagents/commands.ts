import type { Agent, CommandRoutes } from "../api";
import type { SessionTranscript } from "../model";

/** A sub-agent's own transcript, opened from its parent session. */
export interface SubagentCommands {
  read_child_session: { args: { agent: Agent; parentPath: string; childThreadId: string }; result: SessionTranscript };
}

export const SUBAGENT_ROUTES = {
  read_child_session: "gate",
} as const satisfies CommandRoutes<SubagentCommands>;
