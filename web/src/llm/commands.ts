import type { Agent, CommandRoutes } from "../api";

/** A session's LLM request trace. */
export interface LlmCommands {
  read_llm_trace: { args: { agent: Agent; path: string }; result: unknown };
}

export const LLM_ROUTES = {
  read_llm_trace: "gate",
} as const satisfies CommandRoutes<LlmCommands>;
