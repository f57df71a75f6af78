/*
 * Turns the segments of a review plan into statistics for each one. for_selection gets the
 * session's turns, from a one-entry cache shared by the process while the stamps still match, and
 * hands them to for_turns. That function tallies the tool calls of the selected messages, places
 * each model call with the message that precedes it in the session file, and has summarize turn
 * both into figures. An absent optional stands for a figure that is not known, which is kept apart
 * from zero.
 */
#include "review_material/stats.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agents/source.hpp"
#include "review_material/file_stamp.hpp"
#include "types/json_fields.hpp"
#include "usage/pricing.hpp"
#include "usage/shell.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace review_stats {

namespace {

using usage::types::CallRecord;
using util::json::Writer;

// An absent string and one of nothing but whitespace count the same, so callers may dereference
// once this returns false.
template <class Optional>
bool blank(const Optional& s) {
    return !s || util::trim(*s).empty();
}

// An unknown operand makes the sum unknown, and so does a sum that does not fit in 64 bits.
std::optional<std::uint64_t> add(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a || !b) return std::nullopt;
    // Compares with the room left above b, because an unsigned a + b would wrap silently. With b =
    // 1 only the largest a is refused.
    if (*a > std::numeric_limits<std::uint64_t>::max() - *b) return std::nullopt;
    return *a + *b;
}

// The sum of one observed field when every call reported it.
template <class F>
std::optional<std::uint64_t> reported_sum(std::span<const CallRecord* const> calls, F field) {
    // Starts from a present 0, so an empty span would give 0 and not an absent sum. Once one call
    // lacks the field, the sum stays absent whatever follows.
    std::optional<std::uint64_t> sum = 0;
    for (const CallRecord* call : calls) sum = add(sum, field(*call));
    return sum;
}

struct McpName {
    std::string server;
    std::string tool;
};

// Splits at the first double underscore after the prefix, so later ones stay in the tool:
// "mcp__a__b__c" gives server "a" and tool "b__c". An empty server ("mcp____x") or an empty tool
// ("mcp__a__") is not taken as an MCP name.
std::optional<McpName> mcp_name(std::string_view name) {
    if (!name.starts_with("mcp__")) return std::nullopt;
    const std::string_view rest = name.substr(5);
    const auto sep = rest.find("__");
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return std::nullopt;
    return McpName{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

// Counts the call in `all` and then in one family: MCP, shell or core. An MCP call enters two
// maps, by tool and by service. The block must have a tool name, which for_turns checks before
// calling.
void tally_tool(ToolTally& tally, const types::Block& block) {
    const std::string& name = *block.tool_name;
    ++tally.all[name];
    const auto parsed = mcp_name(name);
    std::optional<std::string> server;
    // The service recorded on the block wins over the one in the name, and is enough by itself to
    // make a plainly named tool an MCP call.
    if (!blank(block.mcp_service)) {
        server = *block.mcp_service;
    } else if (parsed) {
        server = parsed->server;
    }
    if (server) {
        std::string label;
        // A parsed name gives the label even if the block names another service:
        // "mcp__files__read" becomes "files.read". A name with a dot is kept as already qualified,
        // and a bare "read" on service "files" also becomes "files.read".
        if (parsed) {
            label = parsed->server + "." + parsed->tool;
        } else if (name.find('.') != std::string::npos) {
            label = name;
        } else {
            label = *server + "." + name;
        }
        // The service count prefers the app, while the label above keeps the server, so the two
        // maps may name different things for one call.
        const std::string service = !blank(block.mcp_app) ? *block.mcp_app : *server;
        ++tally.mcp_tools[label];
        ++tally.mcp_services[service];
        return;
    }
    if (name == "Bash" || name == "shell" || name == "BashTool" || name == "exec_command") {
        std::optional<std::string> command;
        if (block.tool_input) command = usage::shell::extract_first_command(*block.tool_input);
        // Without an extracted command the call is counted under the tool's own name, so that it
        // is not lost from the shell counts.
        ++tally.shell[command ? *command : name];
        return;
    }
    ++tally.core[name];
}

// The statistics turns of the session last asked for, kept while the session file and the
// source's own stamp of everything it reads for the session stay as they were.
struct TurnsCache {
    // Guards all the fields below, which are replaced together so that one session's key cannot be
    // paired with another's turns.
    std::mutex mutex;
    std::string agent;
    std::string path;
    review_references::FileStamp file;
    // Zero means that the source gave no stamp; session_turns neither looks up nor stores an entry
    // then.
    std::uint64_t source_stamp = 0;
    // Shared and const, so a caller can go on using its turns after another thread has replaced
    // the entry.
    std::shared_ptr<const std::vector<usage::types::Turn>> turns;
};

TurnsCache& turns_cache() {
    static TurnsCache instance;
    return instance;
}

// The result is not null: an unknown agent or a failed read gives an empty list, which is not
// cached, so the next call tries again.
std::shared_ptr<const std::vector<usage::types::Turn>> session_turns(std::string_view agent,
                                                                     std::string_view path) {
    auto none = std::make_shared<const std::vector<usage::types::Turn>>();
    auto source = agents::source(agent);
    if (!source) return none;
    // Both stamps are taken before the read, so that they can be compared with fresh ones after it
    // to notice a write in between.
    const review_references::FileStamp before = review_references::file_stamp(path);
    const std::uint64_t source_before = (*source)->source_mtime(path);
    const bool stamped = before.present && source_before != 0;
    TurnsCache& cache = turns_cache();
    if (stamped) {
        // The lock covers the lookup and, later, the store, but not the read. Two threads may
        // therefore read the same session at once, and the later store stays.
        std::lock_guard lock(cache.mutex);
        if (cache.turns && cache.agent == agent && cache.path == path && cache.file == before &&
            cache.source_stamp == source_before)
            return cache.turns;
    }
    auto read = (*source)->read_turns(path);
    if (!read) return none;
    auto turns = std::make_shared<const std::vector<usage::types::Turn>>(std::move(*read));
    // Turns read while the session was written, or just after, are read again next time.
    if (stamped && review_references::file_stamp(path) == before &&
        review_references::settled({{std::string(path), before}}) &&
        (*source)->source_mtime(path) == source_before) {
        std::lock_guard lock(cache.mutex);
        cache.agent = std::string(agent);
        cache.path = std::string(path);
        cache.file = before;
        cache.source_stamp = source_before;
        cache.turns = turns;
    }
    return turns;
}

}  // namespace

void write_json(Writer& w, const ToolCount& v) {
    using namespace types::fields;
    w.begin_object();
    member(w, "name", v.name);
    member(w, "count", v.count);
    w.end_object();
}

void write_json(Writer& w, const ToolDistribution& v) {
    using namespace types::fields;
    w.begin_object();
    list(w, "coreTools", v.core_tools);
    list(w, "shellCommands", v.shell_commands);
    list(w, "mcpServices", v.mcp_services);
    list(w, "mcpTools", v.mcp_tools);
    w.end_object();
}

void write_json(Writer& w, const Statistics& v) {
    using namespace types::fields;
    w.begin_object();
    or_null(w, "modelCalls", v.model_calls);
    list(w, "tools", v.tools);
    member(w, "toolDistribution", v.tool_distribution);
    or_null(w, "inputTokens", v.input_tokens);
    or_null(w, "outputTokens", v.output_tokens);
    or_null(w, "cacheReadTokens", v.cache_read_tokens);
    or_null(w, "cacheWriteTokens", v.cache_write_tokens);
    or_null(w, "totalTokens", v.total_tokens);
    or_null(w, "cacheHit", v.cache_hit);
    or_null(w, "estimatedCost", v.estimated_cost);
    w.end_object();
}

void write_json(Writer& w, const SegmentDetails& v) {
    using namespace types::fields;
    w.begin_object();
    member(w, "number", v.number);
    member(w, "firstMessage", v.first_message);
    member(w, "lastMessage", v.last_message);
    member(w, "statistics", v.statistics);
    w.end_object();
}

// Highest count first: a = 1, b = 3, c = 3 comes out as b, c, a.
std::vector<ToolCount> rank(const std::map<std::string, std::uint64_t>& counts) {
    std::vector<ToolCount> out;
    out.reserve(counts.size());
    for (const auto& [name, count] : counts) out.push_back(ToolCount{name, count});
    // The map is in byte order of names already; a stable sort keeps it among equal counts.
    std::stable_sort(out.begin(), out.end(),
                     [](const ToolCount& a, const ToolCount& b) { return a.count > b.count; });
    return out;
}

Statistics summarize(std::string_view agent, const ToolTally& tally,
                     std::span<const CallRecord* const> calls) {
    Statistics out;
    out.tools = rank(tally.all);
    out.tool_distribution = {rank(tally.core), rank(tally.shell), rank(tally.mcp_services),
                             rank(tally.mcp_tools)};
    // The tool rankings are filled in even without model calls. The other figures then stay
    // absent, since summing nothing would give a 0 that nobody reported.
    if (calls.empty()) return out;
    std::optional<std::uint64_t> model_calls = 0;
    // A record can stand for several calls, so the counts are added up: two records with counts 2
    // and 3 make 5 calls.
    for (const CallRecord* call : calls) model_calls = add(model_calls, call->count);
    out.model_calls = model_calls;
    out.input_tokens = reported_sum(calls, [](const CallRecord& c) { return c.observed.input; });
    out.output_tokens = reported_sum(calls, [](const CallRecord& c) { return c.observed.output; });
    out.cache_read_tokens =
        reported_sum(calls, [](const CallRecord& c) { return c.observed.cache_read; });
    // For this agent cache writes are set to 0 without looking at the records, so an unset field
    // there cannot make the total and the cache hit absent.
    if (agent == "codex") {
        out.cache_write_tokens = 0;
    } else {
        out.cache_write_tokens =
            reported_sum(calls, [](const CallRecord& c) { return c.observed.cache_creation; });
    }
    // One unknown part leaves the total unknown; a partial total is not given.
    out.total_tokens = add(add(add(out.output_tokens, out.input_tokens), out.cache_read_tokens),
                           out.cache_write_tokens);
    // The share of cache reads in all input: input 100, cache read 300 and cache write 100 give
    // 300 / 500 = 0.6. A present base implies a present cache_read_tokens, and the test for zero
    // prevents a division by it.
    if (auto base = add(add(out.input_tokens, out.cache_read_tokens), out.cache_write_tokens);
        base && *base > 0) {
        out.cache_hit = static_cast<double>(*out.cache_read_tokens) / static_cast<double>(*base);
    }
    if (out.total_tokens) {
        double cost = 0;
        bool priced = true;
        for (const CallRecord* call : calls) {
            // One call without a strict price drops the whole cost, as a sum over the remaining
            // calls would look complete.
            auto one = usage::pricing::cost_usd_strict(call->model, call->usage);
            if (!one) {
                priced = false;
                break;
            }
            cost += *one;
        }
        if (priced) out.estimated_cost = cost;
    }
    return out;
}

// Gathers the ids that selected tool calls give as their parent. for_turns uses them to leave out
// the wrapping call.
std::set<std::string> collect(std::span<const types::Msg> messages,
                              std::span<const std::vector<review_plan::Span>> segments,
                              const std::set<std::uint64_t>& selected) {
    std::set<std::string> parents;
    for (const auto& segment : segments) {
        for (const auto& span : segment) {
            if (!selected.contains(span.message_index)) continue;
            // The indices are not checked here, so the spans must come from a plan made over these
            // same messages.
            const types::Block& block = messages[span.message_index].blocks[span.block_index];
            if (block.kind != "tool_use" || blank(block.tool_name)) continue;
            // A call that names itself is not its own parent. A call without an id still counts
            // its parent, because an absent optional differs from a present one.
            if (block.code_mode_parent_id && !block.code_mode_parent_id->empty() &&
                block.code_mode_parent_id != block.tool_id)
                parents.insert(*block.code_mode_parent_id);
        }
    }
    return parents;
}

// Returns one entry for each segment, in order, including empty ones. Tool calls are tallied
// first; that pass also builds the map from message to segment which the model calls need
// afterwards.
std::vector<SegmentDetails> for_turns(std::string_view agent, std::span<const types::Msg> messages,
                                      std::span<const std::vector<review_plan::Span>> segments,
                                      const std::set<std::uint64_t>& selected,
                                      std::span<const usage::types::Turn> turns) {
    // Collected over all segments before any tallying, so a parent is recognised even when its
    // children come in a later segment.
    const std::set<std::string> parents = collect(messages, segments, selected);
    std::vector<ToolTally> tallies(segments.size());
    std::unordered_map<std::size_t, std::size_t> segment_of;  // message index -> segment
    std::set<std::pair<std::size_t, std::size_t>> seen_blocks;
    std::unordered_set<std::string> seen_ids;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        for (const auto& span : segments[k]) {
            if (!selected.contains(span.message_index)) continue;
            // A message split over several segments ends up with the last of them, and its model
            // calls go there.
            segment_of[span.message_index] = k;
            const types::Block& block = messages[span.message_index].blocks[span.block_index];
            if (block.kind != "tool_use") continue;
            // A block cut into several spans is counted once, in the first segment that reaches
            // it.
            if (!seen_blocks.emplace(span.message_index, span.block_index).second) continue;
            if (blank(block.tool_name)) continue;
            // The children are counted themselves, so counting the wrapping "exec" too would show
            // the same work twice.
            if (*block.tool_name == "exec" && block.tool_id && parents.contains(*block.tool_id))
                continue;
            // A call repeated under the same id in another block is counted once. Blocks without
            // an id cannot be matched and each count.
            if (block.tool_id && !block.tool_id->empty() && !seen_ids.insert(*block.tool_id).second)
                continue;
            tally_tool(tallies[k], block);
        }
    }

    std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, std::size_t>>> lines;
    // Takes in unselected messages too. A call that follows one then lands on it and is dropped,
    // and is not credited to an earlier selected message.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& locator = messages[i].source_locator;
        if (!locator) continue;
        if (const auto* plain = std::get_if<types::JsonlLocator>(&*locator)) {
            lines[plain->path].emplace_back(plain->line, i);
        } else if (const auto* zst = std::get_if<types::ZstdJsonlLocator>(&*locator)) {
            lines[zst->path].emplace_back(zst->line, i);
        }
    }
    // Orders by line, then by message index; the binary search below depends on it.
    for (auto& [file, list] : lines) std::stable_sort(list.begin(), list.end());

    std::vector<std::vector<const CallRecord*>> calls(segments.size());
    std::unordered_set<std::string> assigned;
    for (const auto& turn : turns) {
        for (const CallRecord& call : turn.calls) {
            if (call.count == 0 || call.model == "<synthetic>") continue;
            if (!call.source_line || !call.source_line->path) continue;
            const auto file = lines.find(*call.source_line->path);
            if (file == lines.end()) continue;
            const auto& list = file->second;
            auto after = std::upper_bound(
                list.begin(), list.end(), call.source_line->line,
                [](std::uint64_t line, const auto& entry) { return line < entry.first; });
            if (after == list.begin()) continue;
            const std::size_t message = std::prev(after)->second;
            const auto segment = segment_of.find(message);
            if (segment == segment_of.end()) continue;
            // The id is claimed only after a segment was found, so a copy dropped above does not
            // block a later copy that can be placed.
            if (call.id && !assigned.insert(*call.id).second) continue;
            calls[segment->second].push_back(&call);
        }
    }

    std::vector<SegmentDetails> out;
    out.reserve(segments.size());
    for (std::size_t k = 0; k < segments.size(); ++k) {
        SegmentDetails details;
        details.number = k + 1;
        // The range covers all spans of the segment, selected or not. An empty segment keeps 0 for
        // both ends.
        if (!segments[k].empty()) {
            details.first_message = segments[k].front().message_index;
            details.last_message = segments[k].back().message_index;
        }
        details.statistics = summarize(agent, tallies[k], calls[k]);
        out.push_back(std::move(details));
    }
    return out;
}

std::vector<SegmentDetails> for_selection(std::string_view agent, std::string_view path,
                                          std::span<const types::Msg> messages,
                                          std::span<const std::vector<review_plan::Span>> segments,
                                          const std::set<std::uint64_t>& selected) {
    // Holding the shared pointer here keeps the turns alive while for_turns points into them.
    const auto turns = session_turns(agent, path);
    return for_turns(agent, messages, segments, selected, *turns);
}

}  // namespace review_stats
