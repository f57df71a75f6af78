import type { CommandRoutes } from "../api";
import type { BenchmarkComparison, BenchmarkRecord, BenchmarkReview } from "../review/types";

/** The benchmark screen's commands, sent around the gate. */
export interface BenchmarkCommands {
  benchmark_history: { args: { offset?: number; limit?: number }; result: BenchmarkRecord[] };
  save_benchmark_comparison: { args: { comparison: BenchmarkComparison }; result: BenchmarkRecord };
  benchmark_review: { args: { id: string; review?: BenchmarkReview | null }; result: BenchmarkReview };
}

export const BENCHMARK_ROUTES = {
  benchmark_history: "benchmark",
  save_benchmark_comparison: "benchmark",
  benchmark_review: "benchmark",
} as const satisfies CommandRoutes<BenchmarkCommands>;
