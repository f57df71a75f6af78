import type { BenchmarkCommand, GatedCommand } from "./api";
import { t } from "./i18n";
import type { KeepItem } from "./json_pieces";

// Every call the page makes goes through `call`. Only the commands this build
// offers reach the backend; anything else is refused here, before any I/O.

// Each name must be a gated command of the catalogue (api.ts); a test checks
// that the catalogue has no other.
const GATED = [
  "list_projects",
  "list_sessions",
  "read_session",
  "session_usage",
  "session_last_prompt",
  "read_child_session",
  "read_llm_trace",
  "review_selection_preview",
  "capture_review_evidence",
  "review_preview",
  "review_progress",
  "review_start",
  "review_cancel",
  "review_history",
  "review_history_metadata",
  "review_detail",
  "review_background",
  "get_review_model_config",
  "save_review_model_config",
  "test_review_model_connection",
  "search_sessions",
  "cancel_search",
  "watch_session",
  "unwatch_session",
  "check_watched_session",
  "local_video_poster",
  "window_exit_app",
  "start_agent_stats",
  "cancel_stats",
  "pricing_status",
  "refresh_pricing",
  "tool_surfaces",
  "tools_scan_mcp",
  "tools_apply_mcp",
  "tools_scan_skills",
  "tools_skill_detail",
  "tools_list_skill_files",
  "tools_read_skill_file",
  "tools_write_skill_file",
  "tools_adopt_skills",
  "tools_toggle_skill",
  "tools_delete_skill",
  "tools_delete_body",
  "tools_unlink_ref",
  "tools_repair_links",
] as const satisfies readonly GatedCommand[];

export const ADMITTED_COMMANDS: ReadonlySet<string> = new Set<string>(GATED);

/** The benchmark screen talks to the backend directly, outside the gate. */
export const BENCHMARK_COMMANDS: ReadonlySet<string> = new Set<string>([
  "benchmark_history",
  "save_benchmark_comparison",
  "benchmark_review",
] as const satisfies readonly BenchmarkCommand[]);

/** `keep`: what is kept of each item of the answer's lists as it is parsed (json_pieces.ts). */
export type Invoke = (command: string, args: Record<string, unknown>, keep?: KeepItem) => Promise<unknown>;

export function refusal(command: string): Error {
  return new Error(t("error.refused") + command);
}

/** Builds the gated call function over a transport. A refused call rejects with
 * an Error whose message is the refusal text; a backend failure rejects with an
 * Error carrying the backend's message unchanged. */
export function makeGate(invoke: Invoke) {
  const send = async (command: string, args: Record<string, unknown>, keep?: KeepItem): Promise<unknown> => {
    try {
      // Only a reader that cuts its answer names what it keeps: every other call goes as it was.
      return await (keep === undefined ? invoke(command, args) : invoke(command, args, keep));
    } catch (e) {
      throw e instanceof Error ? e : new Error(typeof e === "string" ? e : String(e));
    }
  };
  return {
    call(command: string, args: Record<string, unknown> = {}, keep?: KeepItem): Promise<unknown> {
      if (!ADMITTED_COMMANDS.has(command)) return Promise.reject(refusal(command));
      return send(command, args, keep);
    },
    callBenchmark(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
      if (!BENCHMARK_COMMANDS.has(command)) return Promise.reject(refusal(command));
      return send(command, args);
    },
  };
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return String(e);
}
