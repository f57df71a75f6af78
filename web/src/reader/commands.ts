import type { Agent, CommandRoutes } from "../api";
import type { Digest, ProjectInfo, SessionPage, SessionTranscript, UsageSummary } from "../model";

/** The reader's commands: the project and session lists, a session's
 * transcript, and the figures of a session row. */
export interface ReaderCommands {
  list_projects: {
    args: { agent: Agent; includeCodexInternal?: boolean; includeCodexArchived?: boolean };
    result: ProjectInfo[];
  };
  list_sessions: {
    args: {
      agent: Agent;
      projectKey: string;
      offset: number;
      limit: number;
      includeCodexInternal?: boolean;
      includeCodexArchived?: boolean;
    };
    result: SessionPage;
  };
  read_session: {
    args: { agent: Agent; path: string; leafId?: string | null; matchDigest?: Digest | null };
    result: SessionTranscript;
  };
  session_usage: { args: { agent: Agent; path: string }; result: UsageSummary };
  session_last_prompt: { args: { agent: Agent; path: string }; result: string | null };
}

export const READER_ROUTES = {
  list_projects: "gate",
  list_sessions: "gate",
  read_session: "gate",
  session_usage: "gate",
  session_last_prompt: "gate",
} as const satisfies CommandRoutes<ReaderCommands>;
