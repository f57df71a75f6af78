/*
 * Writes the statistics records as JSON, from single counts up to the AgentStats report and the
 * event payloads that carry a report or an error. StatsProgress and StatsDone embed a whole
 * AgentStats, which in turn embeds its project, day, session, model and activity rows; a
 * UsageSummary inside them goes through the writer in listing.cpp. No figure is computed or
 * checked here: rates, costs and totals go out as the caller left them.
 */
#include "types/stats.hpp"

#include "types/json_fields.hpp"

namespace types {

using namespace fields;

// An unreported count becomes null and a reported zero stays 0, so the reader can tell the two
// apart.
void write_json(Writer& w, const ObservedUsage& v) {
    // The one-hour cache-creation counter stays in memory; cache read comes
    // before cache creation here, unlike UsageSummary.
    w.begin_object();
    or_null(w, "inputTokens", v.input);
    or_null(w, "outputTokens", v.output);
    or_null(w, "cacheReadInputTokens", v.cache_read);
    or_null(w, "cacheCreationInputTokens", v.cache_creation);
    or_null(w, "reasoningOutputTokens", v.reasoning);
    or_null(w, "total", v.total);
    w.end_object();
}

// The nested object has the same shape as AgentStats' own observedUsage, so one reader can handle
// both.
void write_json(Writer& w, const AgentObservedUsage& v) {
    w.begin_object();
    member(w, "agent", v.agent);
    member(w, "observedUsage", v.observed_usage);
    w.end_object();
}

void write_json(Writer& w, const UsageCoverage& v) {
    w.begin_object();
    member(w, "reportedCalls", v.reported_calls);
    member(w, "missingCalls", v.missing_calls);
    member(w, "partialCalls", v.partial_calls);
    member(w, "unknownDateCalls", v.unknown_date_calls);
    member(w, "skippedSources", v.skipped_sources);
    member(w, "skippedFiles", v.skipped_files);
    // The other counters are written even at 0; a reader must take a missing cutFiles as 0.
    if (v.cut_files != 0) member(w, "cutFiles", v.cut_files);
    w.end_object();
}

// The agent goes out beside the directory name, as one report can cover several agents. Cost and
// unpriced calls stay separate figures, so a cost of 0 can be told from calls without a price.
void write_json(Writer& w, const ProjectStats& v) {
    w.begin_object();
    member(w, "agent", v.agent);
    member(w, "dirName", v.dir_name);
    member(w, "displayPath", v.display_path);
    member(w, "sessionCount", v.session_count);
    member(w, "messageCount", v.message_count);
    member(w, "callCount", v.call_count);
    member(w, "usage", v.usage);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    member(w, "lastModified", v.last_modified);
    w.end_object();
}

void write_json(Writer& w, const DailyActivity& v) {
    w.begin_object();
    member(w, "date", v.date);
    member(w, "sessionCount", v.session_count);
    member(w, "messageCount", v.message_count);
    member(w, "callCount", v.call_count);
    // A single number here, unlike the usage object in the project, session and model rows.
    member(w, "tokens", v.tokens);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    w.end_object();
}

void write_json(Writer& w, const SessionStat& v) {
    w.begin_object();
    member(w, "agent", v.agent);
    member(w, "sessionId", v.session_id);
    member(w, "path", v.path);
    member(w, "projectDisplay", v.project_display);
    member(w, "title", v.title);
    member(w, "lastModified", v.last_modified);
    member(w, "callCount", v.call_count);
    member(w, "usage", v.usage);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    w.end_object();
}

void write_json(Writer& w, const ModelStat& v) {
    w.begin_object();
    member(w, "model", v.model);
    member(w, "label", v.label);
    member(w, "callCount", v.call_count);
    member(w, "usage", v.usage);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    // Stored by whoever built the row, not derived from the usage above, so the two must be kept
    // in step there.
    member(w, "cacheHitRate", v.cache_hit_rate);
    w.end_object();
}

// Shared by the tool, shell, MCP and MCP tool lists of AgentStats: changing a key here changes all
// four.
void write_json(Writer& w, const NamedCount& v) {
    w.begin_object();
    member(w, "name", v.name);
    member(w, "count", v.count);
    w.end_object();
}

void write_json(Writer& w, const ActivityStat& v) {
    w.begin_object();
    member(w, "key", v.key);
    member(w, "turnCount", v.turn_count);
    member(w, "callCount", v.call_count);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    w.end_object();
}

// Must agree with the reader for progress and final results alike, since both events embed this
// object.
void write_json(Writer& w, const AgentStats& v) {
    w.begin_object();
    member(w, "scope", v.scope);
    member(w, "sessionCount", v.session_count);
    member(w, "messageCount", v.message_count);
    member(w, "callCount", v.call_count);
    member(w, "daysActive", v.days_active);
    // The summary's counts are plain numbers starting at 0, while observedUsage can hold nulls;
    // writing both keeps "none used" apart from "not reported".
    member(w, "usage", v.usage);
    member(w, "observedUsage", v.observed_usage);
    // Without a known duration the key is missing, not null and not 0.
    or_omit(w, "sessionDurationMs", v.session_duration_ms);
    member(w, "usageCoverage", v.usage_coverage);
    member(w, "costUsd", v.cost_usd);
    member(w, "unpricedCallCount", v.unpriced_call_count);
    member(w, "estimatedCallCount", v.estimated_call_count);
    member(w, "recordedCallCount", v.recorded_call_count);
    member(w, "catalogCallCount", v.catalog_call_count);
    member(w, "cacheHitRate", v.cache_hit_rate);
    // These lists are written even when empty, so a report without projects still has the key with
    // an empty array.
    list(w, "projects", v.projects);
    list(w, "dailyActivity", v.daily_activity);
    list(w, "topSessions", v.top_sessions);
    list(w, "byModel", v.by_model);
    list(w, "byTool", v.by_tool);
    list(w, "byShell", v.by_shell);
    list(w, "byMcp", v.by_mcp);
    list(w, "byMcpTool", v.by_mcp_tool);
    list(w, "byActivity", v.by_activity);
    // Left out when empty, unlike the lists above, so its presence tells the reader that the scope
    // has a breakdown by agent.
    if (!v.observed_by_agent.empty()) list(w, "observedByAgent", v.observed_by_agent);
    w.end_object();
}

// The request id comes first in all three event payloads and ties each one to its request. The
// partial report is a full AgentStats, so every progress event costs as much to write as a result
// of that size.
void write_json(Writer& w, const StatsProgress& v) {
    w.begin_object();
    member(w, "requestId", v.request_id);
    member(w, "processed", v.processed);
    member(w, "total", v.total);
    member(w, "partial", v.partial);
    w.end_object();
}

void write_json(Writer& w, const StatsDone& v) {
    w.begin_object();
    member(w, "requestId", v.request_id);
    member(w, "stats", v.stats);
    w.end_object();
}

// Carries no stats key, so a failed request is told from a finished one by its shape as well.
void write_json(Writer& w, const StatsError& v) {
    w.begin_object();
    member(w, "requestId", v.request_id);
    member(w, "error", v.error);
    w.end_object();
}

}  // namespace types
