// Records of the review commands, as the page reads and sends them. The
// evidence service owns most of them: only the members the page uses are
// typed, and every one of them may be missing from an older service.

import type { Agent, Digest, SessionMeta } from "../model";

export interface BackgroundItem {
  kind: string;
  label: string;
  text: string;
  delta: boolean;
}

export interface ToolCount {
  name: string;
  count: number;
}

/** What one segment of a previewed selection holds: its messages, and the
 * calls, tokens, cost and tools the agent reported for them (null: unknown). */
export interface SegmentDetails {
  number: number;
  firstMessage: number;
  lastMessage: number;
  statistics?: {
    modelCalls?: number | null;
    tools?: ToolCount[];
    totalTokens?: number | null;
    cacheHit?: number | null;
    estimatedCost?: number | null;
  };
}

/** What `review_selection_preview` answers for a selection. */
export interface SelectionPreview {
  inputTokens: number;
  materialLimit: number;
  segmentCount: number;
  omittedBlocks: number;
  segmentDetails?: SegmentDetails[];
  background?: BackgroundItem[];
}

export interface ReviewReceipt {
  captureId: string;
  tokenCount: number;
  missingLocations: number[];
}

/** The service's own preview of a captured selection. */
export interface ServicePreview {
  captureId?: string;
  segmentCount?: number;
  inputTokens?: number;
  modelVersion?: number;
  promptVersion?: string;
  questionPromptVersion?: string;
}

export interface Assessment {
  dimension: string;
  rating: string;
  comment: string;
  evidenceIds: string[];
}

export interface SegmentReview {
  number: number;
  firstMessage: number;
  lastMessage: number;
  assessments: Assessment[];
}

export interface ProgressReference {
  id: string;
  label: string;
  messageIndex: number;
  blockIndex: number;
  msgId?: string;
  blockId?: string;
}

/** One message of the review's channel: an extraction or an assessment. */
export type ReviewUpdate =
  | { completed: number; total: number; segments: SegmentReview[]; evidence?: ProgressReference[] }
  | (Assessment & { completed?: undefined });

export interface StoredReview {
  id: string;
  requestId?: string;
  captureId?: string;
  agent?: string;
  sessionPath?: string;
  promptVersion: string;
  modelVersion?: number;
  question?: string;
  assessor?: string;
  createdAt?: string;
  state?: string;
  segmentDetails?: SegmentReview[];
}

export interface ReviewProgress {
  requestId?: string;
  state?: string;
  failureCode?: string | null;
  segmentDetails?: SegmentReview[];
  extraction?: { completed: number; total: number };
}

export interface ModelConfig {
  baseUrl: string;
  modelId: string;
  hasKey: boolean;
  version?: number;
}

export type KeyAction = "keep" | "clear" | "replace";

export interface ModelDraft {
  baseUrl: string;
  modelId: string;
  keyAction: KeyAction;
  apiKey?: string;
}

export interface ReviewSessionMetadata {
  path: string;
  title: string;
  project: string;
  projectPath: string;
}

export interface HistoryScope {
  title: string;
  firstRound: number;
  lastRound: number;
}

export interface ExecutionLocation {
  messageIndex: number;
  blockIndex: number;
  msgId: string;
  blockId: string;
}

export interface ExecutionSnapshot {
  version: number;
  calls: number;
  knownResults: number;
  failureCount: number;
  comparableRetries: number;
  knownRetries: number;
  retryCount: number;
  duration: number | null;
  requirementsDigest: string | null;
  failures: ExecutionLocation[];
  retries: { feedback: ExecutionLocation; action: ExecutionLocation }[];
  toolEvidence: ExecutionLocation[];
}

/** Where a review was taken, kept under "review-origin:" + capture id. */
export interface ReviewOrigin {
  projectKey: string;
  agent: Agent;
  session: SessionMeta;
  digest: Digest;
}

/** One side of a benchmark comparison: a finished review, and the rounds of
 * its session that it covers. */
export interface BenchmarkSide {
  reviewId: string;
  captureId: string | null;
  agent: string | null;
  sessionPath: string | null;
  promptVersion: string;
  modelVersion: number | null;
  scope?: HistoryScope;
}

export interface BenchmarkComparison {
  id: string;
  baseline: BenchmarkSide;
  candidate: BenchmarkSide;
  modelVersion: number | null;
  promptVersion: string;
  metricsVersion: 1;
}

export interface BenchmarkRecord {
  id: string;
  createdAt?: string;
  comparison?: BenchmarkComparison;
}

export type Verdict = "baseline" | "same" | "candidate";

export interface BenchmarkReview {
  judgments: { dimension: string; verdict: Verdict }[];
  comparability: string;
  taskPairs: { baseline: number; candidate: number; sameTask: boolean }[];
}
