import type { Digest, ProjectInfo, SessionPage, SessionTranscript, UsageSummary } from "./model";
import type { SearchHit } from "./search/controller";
import type { PricingStatus } from "./stats/model";
import type { McpEdit, McpFileStamp, McpScan, McpWriteReport } from "./tools/types";
import type { FileRev, SkillDetail, SkillFileList, SkillFileText, SkillScan } from "./tools/skills_types";
import type {
  BackgroundItem,
  BenchmarkComparison,
  BenchmarkRecord,
  BenchmarkReview,
  ExecutionSnapshot,
  HistoryScope,
  ModelConfig,
  ModelDraft,
  ReviewProgress,
  ReviewReceipt,
  ReviewSessionMetadata,
  SelectionPreview,
  ServicePreview,
  StoredReview,
} from "./review/types";
import type { AdoptRequest, RepairRequest, WriteReport } from "./tools/skill_changes";

// Every backend command the page knows, with the arguments it sends and the
// answer it reads. The gate (gate.ts) is checked against this catalogue; a
// screen calls through `typedCall` so a misspelt name or argument fails to
// compile. Answers of screens not built yet stay `unknown` until their folder
// adds the record they read.

/** How a command reaches the backend: through the gate, around it (the
 * benchmark screen), or never (the backend offers it, the page does not call it). */
export type Route = "gate" | "benchmark" | "never";

type Agent = "claude" | "codex";
type Cwd = { cwd?: string | null };
type Ticketed = { dryRun: boolean; ticket?: string | null };
type Selection = {
  agent: Agent;
  path: string;
  watchDigest: Digest;
  selectedIndices: number[];
  contextIndices: number[];
};

export interface Commands {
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
  read_child_session: { args: { agent: Agent; parentPath: string; childThreadId: string }; result: SessionTranscript };
  read_llm_trace: { args: { agent: Agent; path: string }; result: unknown };
  session_usage: { args: { agent: Agent; path: string }; result: UsageSummary };
  session_last_prompt: { args: { agent: Agent; path: string }; result: string | null };
  review_selection_preview: {
    args: Selection & { turnStarts: number[]; includeStatistics?: boolean; includeBackground?: boolean };
    result: SelectionPreview;
  };
  capture_review_evidence: {
    args: Selection & { turnStarts?: number[]; historyScope?: HistoryScope; executionSnapshot?: ExecutionSnapshot };
    result: ReviewReceipt;
  };
  review_preview: { args: { captureId: string }; result: ServicePreview };
  review_progress: { args: { requestId: string }; result: ReviewProgress };
  review_start: {
    args: {
      captureId: string;
      modelVersion: number;
      promptVersion: string;
      requestId: string;
      onAssessment?: unknown;
      resume?: boolean;
      question?: string | null;
    };
    result: StoredReview;
  };
  review_cancel: { args: { requestId: string }; result: null };
  review_history: {
    args: { agent?: Agent | null; sessionPath?: string | null; offset?: number; limit?: number };
    result: StoredReview[];
  };
  review_history_metadata: { args: { agent: Agent; paths: string[] }; result: ReviewSessionMetadata[] };
  review_detail: { args: { id: string }; result: StoredReview };
  review_background: {
    args: { captureId: string; segment?: number | null; totalSegments?: number | null };
    result: BackgroundItem[];
  };
  get_review_model_config: { args: Record<string, never>; result: ModelConfig };
  save_review_model_config: { args: { input: ModelDraft }; result: ModelConfig };
  test_review_model_connection: { args: { input: ModelDraft }; result: { ok: boolean } };
  search_sessions: {
    args: { agent: Agent; query: string; requestId: number; projectKey?: string | null; scope?: "keyword" | "id" };
    result: SearchHit[];
  };
  cancel_search: { args: Record<string, never>; result: null };
  watch_session: {
    args: { agent: Agent; path: string; knownCount?: number; knownDigest?: Digest | null };
    result: null;
  };
  unwatch_session: { args: Record<string, never>; result: null };
  check_watched_session: { args: Record<string, never>; result: null };
  local_video_poster: { args: Record<string, unknown>; result: never };
  window_exit_app: { args: Record<string, never>; result: null };
  start_agent_stats: { args: { scope: string; range: string; requestId: number }; result: null };
  cancel_stats: { args: { requestId?: number | null }; result: null };
  pricing_status: { args: Record<string, never>; result: PricingStatus };
  refresh_pricing: { args: Record<string, never>; result: number };
  tool_surfaces: { args: Cwd; result: unknown };
  tools_scan_mcp: { args: Cwd; result: McpScan };
  tools_apply_mcp: {
    args: Cwd & { edits: McpEdit[]; dryRun: boolean; stamps: McpFileStamp[] };
    result: McpWriteReport;
  };
  tools_scan_skills: { args: Cwd & { extra: string[] }; result: SkillScan };
  tools_skill_detail: { args: Cwd & { name: string; extra: string[] }; result: SkillDetail };
  tools_list_skill_files: { args: Cwd & { body: string }; result: SkillFileList };
  tools_read_skill_file: { args: Cwd & { body: string; rel: string }; result: SkillFileText };
  tools_write_skill_file: { args: Cwd & { body: string; rel: string; text: string; rev: FileRev }; result: FileRev };
  tools_adopt_skills: {
    args: Cwd & Ticketed & { items: AdoptRequest[]; mainStore: string };
    result: WriteReport;
  };
  tools_toggle_skill: {
    args: Cwd & Ticketed & { name: string; store: string; body?: string | null; on: boolean };
    result: WriteReport;
  };
  tools_delete_skill: {
    args: Cwd & Ticketed & { name: string; opts: { keepBodies: boolean }; extra: string[] };
    result: WriteReport;
  };
  tools_delete_body: { args: Cwd & Ticketed & { name: string; body: string; extra: string[] }; result: WriteReport };
  tools_unlink_ref: { args: Cwd & Ticketed & { path: string }; result: WriteReport };
  tools_repair_links: { args: Cwd & Ticketed & { items: RepairRequest[] }; result: WriteReport };
  benchmark_history: { args: { offset?: number; limit?: number }; result: BenchmarkRecord[] };
  save_benchmark_comparison: { args: { comparison: BenchmarkComparison }; result: BenchmarkRecord };
  benchmark_review: { args: { id: string; review?: BenchmarkReview | null }; result: BenchmarkReview };
  data_directory: { args: Record<string, never>; result: string };
}

export type CommandName = keyof Commands;
export type Args<K extends CommandName> = Commands[K]["args"];
export type Answer<K extends CommandName> = Commands[K]["result"];

/** The route of every command, in the order the page's gate lists them. */
export const CATALOGUE = {
  list_projects: "gate",
  list_sessions: "gate",
  read_session: "gate",
  read_child_session: "gate",
  read_llm_trace: "gate",
  session_usage: "gate",
  session_last_prompt: "gate",
  review_selection_preview: "gate",
  capture_review_evidence: "gate",
  review_preview: "gate",
  review_progress: "gate",
  review_start: "gate",
  review_cancel: "gate",
  review_history: "gate",
  review_history_metadata: "gate",
  review_detail: "gate",
  review_background: "gate",
  get_review_model_config: "gate",
  save_review_model_config: "gate",
  test_review_model_connection: "gate",
  search_sessions: "gate",
  cancel_search: "gate",
  watch_session: "gate",
  unwatch_session: "gate",
  check_watched_session: "gate",
  local_video_poster: "gate",
  window_exit_app: "gate",
  start_agent_stats: "gate",
  cancel_stats: "gate",
  pricing_status: "gate",
  refresh_pricing: "gate",
  tool_surfaces: "gate",
  tools_scan_mcp: "gate",
  tools_apply_mcp: "gate",
  tools_scan_skills: "gate",
  tools_skill_detail: "gate",
  tools_list_skill_files: "gate",
  tools_read_skill_file: "gate",
  tools_write_skill_file: "gate",
  tools_adopt_skills: "gate",
  tools_toggle_skill: "gate",
  tools_delete_skill: "gate",
  tools_delete_body: "gate",
  tools_unlink_ref: "gate",
  tools_repair_links: "gate",
  benchmark_history: "benchmark",
  save_benchmark_comparison: "benchmark",
  benchmark_review: "benchmark",
  data_directory: "never",
} as const satisfies { [K in CommandName]: Route };

type RoutedBy<R extends Route> = { [K in CommandName]: (typeof CATALOGUE)[K] extends R ? K : never }[CommandName];
/** Commands the gate admits. */
export type GatedCommand = RoutedBy<"gate">;
/** Commands the benchmark screen sends around the gate. */
export type BenchmarkCommand = RoutedBy<"benchmark">;

export function commandsRoutedBy(route: Route): CommandName[] {
  return (Object.keys(CATALOGUE) as CommandName[]).filter((k) => CATALOGUE[k] === route);
}

/** A gated call as the screens make it: name and arguments checked against
 * the catalogue, the answer typed as the catalogue says. */
export type TypedCall = <K extends GatedCommand>(command: K, args: Args<K>) => Promise<Answer<K>>;

/** A call around the gate, as the benchmark screen makes it. */
export type TypedBenchmarkCall = <K extends BenchmarkCommand>(command: K, args: Args<K>) => Promise<Answer<K>>;

export function typedBenchmarkCall(
  call: (command: string, args: Record<string, unknown>) => Promise<unknown>,
): TypedBenchmarkCall {
  return call as TypedBenchmarkCall;
}

/** Types a call function that carries any command (the gate's `call`). The
 * shape of the answer is the backend's promise, not checked here. */
export function typedCall(call: (command: string, args: Record<string, unknown>) => Promise<unknown>): TypedCall {
  return call as TypedCall;
}
