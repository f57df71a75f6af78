import { APP_TEXTS } from "../app/text_table";
import { BACKEND_TEXTS } from "../app/backend_text_table";
import { BENCHMARK_TEXTS } from "../benchmark/text_table";
import { LLM_TEXTS } from "../llm/text_table";
import { READER_TEXTS } from "../reader/text_table";
import { REPORTS_TEXTS } from "../reports/text_table";
import { REVIEW_TEXTS } from "../review/text_table";
import { SEARCH_TEXTS } from "../search/text_table";
import { STATS_TEXTS } from "../stats/text_table";
import { SUBAGENTS_TEXTS } from "../subagents/text_table";
import { TOOLS_TEXTS } from "../tools/text_table";
import { TRANSCRIPT_TEXTS } from "../transcript/text_table";
import type { Row } from "./row";

// Every text the page shows, in English, Simplified Chinese, Traditional
// Chinese and Japanese (in that order), joined from the table of each screen's
// folder. Texts the backend contract fixes are kept verbatim in all four.

export const TEXTS = {
  ...APP_TEXTS,
  ...BACKEND_TEXTS,
  ...READER_TEXTS,
  ...TRANSCRIPT_TEXTS,
  ...LLM_TEXTS,
  ...REVIEW_TEXTS,
  ...STATS_TEXTS,
  ...TOOLS_TEXTS,
  ...SEARCH_TEXTS,
  ...REPORTS_TEXTS,
  ...SUBAGENTS_TEXTS,
  ...BENCHMARK_TEXTS,
} as const satisfies Record<string, Row>;

export type TextKey = keyof typeof TEXTS;
