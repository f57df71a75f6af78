#include "llm_trace/native/codex_mcp.hpp"

#include <string.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <system_error>

#include "llm_trace/native/codex.hpp"
#include "llm_trace/native/codex_payload.hpp"
#include "llm_trace/native/native.hpp"
#include "llm_trace/read.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace llm_trace::native::codex_mcp {

namespace fs = std::filesystem;
namespace dom = simdjson::dom;
using usage::types::RecordedMcpCall;
using util::json::member;
using util::json::text_member;

namespace {

constexpr std::string_view kCallPrefix = "codex:mcp-runtime:";

std::optional<std::string> mcp_name(std::optional<std::string_view> text) {
    if (!text || text->size() < 5 || !text->starts_with("mcp__")) return std::nullopt;
    return std::string(*text);
}

bool under(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

using Key = std::pair<std::string, std::string>;  // (thread id, id)

struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
        const std::size_t a = std::hash<std::string>()(key.first);
        return a ^
               (std::hash<std::string>()(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// Whether a line can hold one of the events read here. A payload type equal to one of
// their names is either written out in the line or spelled with a \u escape, so a line
// with neither cannot be one, and its parse is skipped: most lines of a log are other
// events, often with large outputs.
// Each name ends in "_started" or "_assigned", so looking for those two (a few lines of
// other events pass too, and are parsed for nothing) costs two scans instead of four.
bool may_matter(std::string_view line) {
    const auto has = [line](std::string_view part) {
        return ::memmem(line.data(), line.size(), part.data(), part.size()) != nullptr;
    };
    return has("_started") || has("_assigned") || has("\\u");
}

// The calls of one bundle, one run per thread id in the order the scan reports them. Their
// texts sit in one buffer until the calls are made in their thread's list: a call is then
// built once, in place, instead of being built here and moved there.
struct BundleCalls {
    struct Span {
        std::size_t at = 0, size = 0;
    };
    struct Call {
        Span origin, call_id, tool, server;
        std::int64_t time_ms = 0;
    };
    struct Run {
        std::string thread;
        std::size_t begin = 0, end = 0;  // in `calls`
    };
    std::string text;
    std::vector<Call> calls;
    std::vector<Run> runs;

    template <typename... Parts>
    Span add(const Parts&... parts) {
        Span span{text.size(), 0};
        (text.append(parts), ...);
        span.size = text.size() - span.at;
        return span;
    }
    std::string_view view(Span span) const {
        return std::string_view(text).substr(span.at, span.size);
    }
};

// Reads one bundle into `out`; answers false when the scan was asked to stop.
// `parser` serves the manifest first, then the lines.
bool read_bundle(const fs::path& bundle, const std::function<bool()>& keep_going,
                 util::json::Parser& parser, BundleCalls& out) {
    const auto manifest = json_file(parser, bundle, "manifest.json");
    if (!manifest) return true;
    const auto schema = codex::unsigned_member(*manifest, "schema_version");
    const auto rollout = field(*manifest, "rollout_id");
    if (!schema || (*schema != 1 && *schema != 3) || !rollout) return true;
    const std::string rollout_id(*rollout);

    auto fd = bounded_file(bundle, "trace.jsonl");
    if (!fd) return true;
    codex::EventLog log(fd->get());
    util::LineReader& lines = log.lines();

    // Looked up by hash while reading; the calls are reported in key order afterwards.
    std::unordered_map<Key, std::string, KeyHash> cells;
    std::unordered_map<Key, Invocation, KeyHash> invocations;
    // Reused for every lookup, so that a line costs no fresh strings.
    Key probe;
    bool going = true;
    while (auto line = lines.next()) {
        if (util::is_blank(*line)) continue;
        if (!may_matter(*line)) {
            if (!keep_going()) {
                going = false;
                break;
            }
            continue;
        }
        const auto value = parser.parse(*line, lines.capacity_after(*line));
        if (!value) continue;
        if (!keep_going()) {
            going = false;
            break;
        }
        const Json v = *value;
        const auto thread = field(v, "thread_id");
        if (!thread || text_member(v, "rollout_id") != std::string_view(rollout_id)) continue;
        const auto payload = member(v, "payload");
        const auto type = payload ? text_member(*payload, "type") : std::nullopt;
        if (!type) continue;
        if (*type == "code_cell_started") {
            const auto cell = field(*payload, "runtime_cell_id");
            const auto visible = field(*payload, "model_visible_call_id");
            if (cell && visible)
                cells.try_emplace({std::string(*thread), std::string(*cell)}, *visible);
            continue;
        }
        const auto tool = field(*payload, "tool_call_id");
        if (!tool) continue;
        probe.first.assign(*thread);
        probe.second.assign(*tool);
        if (*type == "tool_call_started") {
            const auto requester = member(*payload, "requester");
            if (!requester || text_member(*requester, "type") != "code_cell") continue;
            const auto cell = field(*requester, "runtime_cell_id");
            if (!cell || invocations.contains(probe)) continue;
            const auto kind = member(*payload, "kind");
            Invocation inv;
            inv.runtime_cell_id = std::string(*cell);
            inv.backend = backend(kind);
            inv.tool_name = mcp_name(kind ? text_member(*kind, "name") : std::nullopt);
            if (!inv.tool_name) {
                const auto summary = member(*payload, "summary");
                inv.tool_name = mcp_name(summary ? text_member(*summary, "label") : std::nullopt);
            }
            if (auto time = member(v, "wall_time_unix_ms")) {
                if (time->type() == dom::element_type::INT64)
                    inv.time_ms = std::int64_t(*time);
                else if (time->type() == dom::element_type::UINT64 &&
                         std::uint64_t(*time) <= std::uint64_t(INT64_MAX))
                    inv.time_ms = static_cast<std::int64_t>(std::uint64_t(*time));
            }
            invocations.emplace(probe, std::move(inv));
        } else if (*type == "tool_call_runtime_started") {
            const auto found = invocations.find(probe);
            if (found == invocations.end()) continue;
            if (auto b = backend(member(*payload, "kind"))) found->second.backend = std::move(b);
            found->second.runtime_started = true;
        } else if (*type == "mcp_tool_call_correlation_assigned") {
            const auto found = invocations.find(probe);
            if (found == invocations.end()) continue;
            const auto id = field(*payload, "mcp_call_id");
            found->second.mcp_call_id =
                id ? std::optional<std::string>(std::string(*id)) : std::nullopt;
        }
    }
    if (going && lines.failed() && !keep_going()) going = false;

    struct Counted {
        const Key* key;
        Invocation* inv;
        const std::string* origin;
    };
    std::vector<Counted> counted;
    counted.reserve(invocations.size());
    std::size_t text_size = 0;
    for (auto& [key, inv] : invocations) {
        if (!inv.backend || (!inv.mcp_call_id && !inv.runtime_started)) continue;
        probe.first.assign(key.first);
        probe.second.assign(inv.runtime_cell_id);
        const auto cell = cells.find(probe);
        if (cell == cells.end()) continue;
        counted.push_back({&key, &inv, &cell->second});
        text_size += cell->second.size() + kCallPrefix.size() +
                     (inv.mcp_call_id ? inv.mcp_call_id->size()
                                      : rollout_id.size() + 1 + key.second.size()) +
                     (inv.tool_name ? inv.tool_name->size() : 7 + inv.backend->second.size()) +
                     2 * inv.backend->first.size();
    }
    std::sort(counted.begin(), counted.end(),
              [](const Counted& a, const Counted& b) { return *a.key < *b.key; });
    // Sized once: a growing buffer would hand freed memory back and touch fresh memory.
    out.text.reserve(text_size);
    out.calls.reserve(counted.size());
    for (const auto& [key, inv, origin] : counted) {
        if (out.runs.empty() || out.runs.back().thread != key->first)
            out.runs.push_back({key->first, out.calls.size(), out.calls.size()});
        BundleCalls::Call call;
        call.origin = out.add(*origin);
        call.call_id = inv->mcp_call_id
                           ? out.add(kCallPrefix, *inv->mcp_call_id)
                           : out.add(kCallPrefix, rollout_id, std::string_view(":"), key->second);
        call.tool = inv->tool_name ? out.add(*inv->tool_name)
                                   : out.add(std::string_view("mcp__"), inv->backend->first,
                                             std::string_view("__"), inv->backend->second);
        call.server = out.add(inv->backend->first);
        call.time_ms = inv->time_ms;
        out.calls.push_back(call);
        out.runs.back().end = out.calls.size();
    }
    return going;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> backend(std::optional<Json> kind) {
    if (!kind || text_member(*kind, "type") != "mcp") return std::nullopt;
    const auto server = field(*kind, "server");
    const auto tool = field(*kind, "tool");
    if (!server || !tool) return std::nullopt;
    return std::make_pair(std::string(*server), std::string(*tool));
}

McpCalls code_mode_mcp_calls(const std::function<bool()>& keep_going) {
    McpCalls out;
    auto root = recording_root("codex");
    if (!root) return out;
    std::error_code ec;
    const fs::path canonical = fs::canonical(*root, ec);
    if (ec) return out;
    fs::directory_iterator it(canonical, ec);
    if (ec) return out;
    std::vector<fs::path> bundles;
    bool going = true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!keep_going()) {
            going = false;
            break;
        }
        const std::string name = it->path().filename().native();
        if (name.size() < 6 || !name.starts_with("trace-") || !util::is_valid_utf8(name)) continue;
        std::error_code type_ec;
        if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
        fs::path bundle = fs::canonical(it->path(), type_ec);
        if (type_ec || !under(canonical, bundle)) continue;
        bundles.push_back(std::move(bundle));
    }

    // Bundles are read side by side and joined in the order the directory listed them,
    // so the answer is the one a reading in turn gives. Once the check has said stop, no
    // further bundle is opened (the listing asked once per bundle already).
    std::vector<BundleCalls> found(bundles.size());
    std::atomic<bool> stopped = !going;
    // A parser's buffers are large and fresh memory is slow to touch: each reading thread
    // keeps its own for every bundle it reads, until the scan ends.
    tbb::enumerable_thread_specific<util::json::Parser> parsers;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bundles.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              if (stopped.load(std::memory_order_relaxed)) return;
                              if (!read_bundle(bundles[i], keep_going, parsers.local(), found[i]))
                                  stopped = true;
                          }
                      });
    // Each thread's list is the runs of the bundles in listing order; the lists are made
    // side by side.
    using Part = std::pair<const BundleCalls*, const BundleCalls::Run*>;
    std::unordered_map<std::string, std::vector<Part>> parts_of;
    for (const auto& calls : found)
        for (const auto& run : calls.runs) parts_of[run.thread].emplace_back(&calls, &run);
    std::vector<std::pair<std::vector<RecordedMcpCall>*, const std::vector<Part>*>> lists;
    lists.reserve(parts_of.size());
    for (const auto& [thread, parts] : parts_of) lists.emplace_back(&out[thread], &parts);
    tbb::parallel_for(std::size_t(0), lists.size(), [&](std::size_t i) {
        auto& [list, parts] = lists[i];
        std::size_t count = 0;
        for (const auto& [calls, run] : *parts) count += run->end - run->begin;
        list->reserve(count);
        for (const auto& [calls, run] : *parts) {
            for (std::size_t k = run->begin; k != run->end; ++k) {
                const BundleCalls::Call& from = calls->calls[k];
                RecordedMcpCall& call = list->emplace_back();
                call.origin = calls->view(from.origin);
                call.call_id = calls->view(from.call_id);
                call.tool = calls->view(from.tool);
                call.server = calls->view(from.server);
                call.timestamp_ms = from.time_ms;
                call.standalone = false;
            }
        }
    });
    return out;
}

}  // namespace llm_trace::native::codex_mcp
