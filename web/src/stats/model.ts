// The statistics records as the backend writes them (keys in its order).
import type { UsageSummary } from "../model";

/** Token counts as the agents reported them; null where some call did not. */
export interface ObservedUsage {
  inputTokens: number | null;
  outputTokens: number | null;
  cacheReadInputTokens: number | null;
  cacheCreationInputTokens: number | null;
  reasoningOutputTokens: number | null;
  total: number | null;
}

/** What the calls of one agent reported, in a scope whose calls come from several. */
export interface AgentObservedUsage {
  agent: string;
  observedUsage: ObservedUsage;
}

export interface UsageCoverage {
  reportedCalls: number;
  missingCalls: number;
  partialCalls: number;
  unknownDateCalls: number;
  skippedSources: number;
  skippedFiles: number;
  /** Files read only up to the session budget; absent when none was. */
  cutFiles?: number;
}

interface Priced {
  costUsd: number;
  unpricedCallCount: number;
  estimatedCallCount: number;
}

export interface ProjectStats extends Priced {
  agent: string;
  dirName: string;
  displayPath: string;
  sessionCount: number;
  messageCount: number;
  callCount: number;
  usage: UsageSummary;
  lastModified: number;
}

export interface DailyActivity extends Priced {
  date: string;
  sessionCount: number;
  messageCount: number;
  callCount: number;
  tokens: number;
}

export interface SessionStat extends Priced {
  agent: string;
  sessionId: string;
  path: string;
  projectDisplay: string;
  title: string;
  lastModified: number;
  callCount: number;
  usage: UsageSummary;
}

export interface ModelStat extends Priced {
  model: string;
  label: string;
  callCount: number;
  usage: UsageSummary;
  cacheHitRate: number;
}

export interface NamedCount {
  name: string;
  count: number;
}

export interface ActivityStat extends Priced {
  key: string;
  turnCount: number;
  callCount: number;
}

export interface AgentStats extends Priced {
  scope: string;
  sessionCount: number;
  messageCount: number;
  callCount: number;
  daysActive: number;
  usage: UsageSummary;
  observedUsage: ObservedUsage;
  sessionDurationMs?: number;
  usageCoverage: UsageCoverage;
  recordedCallCount: number;
  catalogCallCount: number;
  cacheHitRate: number;
  projects: ProjectStats[];
  dailyActivity: DailyActivity[];
  topSessions: SessionStat[];
  byModel: ModelStat[];
  byTool: NamedCount[];
  byShell: NamedCount[];
  byMcp: NamedCount[];
  byMcpTool: NamedCount[];
  byActivity: ActivityStat[];
  /** Present only when calls of several agents count. */
  observedByAgent?: AgentObservedUsage[];
}

export interface StatsProgress {
  requestId: number;
  processed: number;
  total: number;
  partial: AgentStats;
}
export interface StatsDone {
  requestId: number;
  stats: AgentStats;
}
export interface StatsError {
  requestId: number;
  error: string;
}

export interface PricingStatus {
  loaded: boolean;
  fetching: boolean;
  lastError: string | null;
  modelCount: number;
  generation: number;
}
