import { APP_ROUTES, type AppCommands } from "./app/commands";
import { BENCHMARK_ROUTES, type BenchmarkCommands } from "./benchmark/commands";
import { LIVE_ROUTES, type LiveCommands } from "./live/commands";
import { LLM_ROUTES, type LlmCommands } from "./llm/commands";
import { READER_ROUTES, type ReaderCommands } from "./reader/commands";
import { REVIEW_ROUTES, type ReviewCommands } from "./review/commands";
import { SEARCH_ROUTES, type SearchCommands } from "./search/commands";
import { STATS_ROUTES, type StatsCommands } from "./stats/commands";
import { SUBAGENT_ROUTES, type SubagentCommands } from "./subagents/commands";
import { TOOLS_ROUTES, type ToolsCommands } from "./tools/commands";

// The ground of every backend call the page makes. Each screen types its own
// commands in its folder (`<screen>/commands.ts`: the arguments it sends, the
// answer it reads, and the route of each); the catalogue here joins them. The
// gate (gate.ts) is checked against this catalogue; a screen calls through
// `typedCall` so a misspelt name or argument fails to compile. Answers of
// screens not built yet stay `unknown` until their folder adds the record they
// read.

/** How a command reaches the backend: through the gate, around it (the
 * benchmark screen), or never (the backend offers it, the page does not call it). */
export type Route = "gate" | "benchmark" | "never";

export type Agent = "claude" | "codex";

/** The route of each of a screen's commands. */
export type CommandRoutes<Commands> = { [K in keyof Commands]: Route };

export interface Commands
  extends
    ReaderCommands,
    SubagentCommands,
    LlmCommands,
    ReviewCommands,
    SearchCommands,
    LiveCommands,
    AppCommands,
    StatsCommands,
    ToolsCommands,
    BenchmarkCommands {}

export type CommandName = keyof Commands;
export type Args<K extends CommandName> = Commands[K]["args"];
export type Answer<K extends CommandName> = Commands[K]["result"];

/** The route of every command, in the order the page's gate lists them. */
export const CATALOGUE = {
  ...READER_ROUTES,
  ...SUBAGENT_ROUTES,
  ...LLM_ROUTES,
  ...REVIEW_ROUTES,
  ...SEARCH_ROUTES,
  ...LIVE_ROUTES,
  ...APP_ROUTES,
  ...STATS_ROUTES,
  ...TOOLS_ROUTES,
  ...BENCHMARK_ROUTES,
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
