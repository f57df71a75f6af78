/*
 * Turns the trace bundles recorded under a root directory into the calls of one thread.
 * codex_identity first scans the session's history for the thread id, a parent thread id and the
 * marked context items of its messages; read_codex then takes these, picks the matching bundle
 * directories and merges what read_bundle builds from each. Within a bundle, the event log is
 * replayed in order: start events open calls, ending events find them again by id, and tool
 * statuses are filled in once the log is done. One optional budget account is shared by these
 * steps, and when it is cut, reading stops and the result is marked.
 */
#include "llm_trace/native/codex.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "llm_trace/native/codex_payload.hpp"
#include "llm_trace/native/native.hpp"
#include "llm_trace/read.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace llm_trace::native::codex {

namespace fs = std::filesystem;
namespace dom = simdjson::dom;
using util::json::member;
using util::json::text_member;

EventLog::Capped::Capped(int fd) : file_(fd), left_(kMaxReadBytes) {}

// Hands out at most kMaxReadBytes over the life of the log. Once they are used up it returns 0,
// the usual sign of end of input, so an oversized log ends early instead of giving an error. A
// failed read leaves the allowance as it was.
std::expected<std::size_t, std::string> EventLog::Capped::read(char* dst, std::size_t n) {
    if (left_ == 0) return 0;
    auto got = file_.read(dst, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
    if (got) left_ -= *got;
    return got;
}

EventLog::EventLog(int fd) : source_(fd), lines_(source_, 8192) {}

namespace {

bool is_list(const std::optional<Json>& v) {
    return v && v->type() == dom::element_type::ARRAY;
}

// Maps an item's provenance to the context kind used in the trace, or to nothing when the item is
// not background. A "skills" provenance is not enough alone: the item's own kind must also be the
// selected skill instructions. The returned views point at literals, so they outlive the parsed
// record.
std::optional<std::string_view> kind_of(Json metadata, std::optional<Json> item_kind) {
    const auto provenance = member(metadata, "provenance");
    const auto type = provenance ? text_member(*provenance, "type") : std::nullopt;
    if (!type) return std::nullopt;
    if (*type == "retrieval") return "rag";
    if (*type == "memories" || *type == "memory") return "memory";
    if (*type == "skills" && item_kind &&
        util::json::as_text(*item_kind) == "skills.selected_skill_instructions")
        return "skill";
    return std::nullopt;
}

// The marked content items of one message, walking content, kinds and metadata side by
// side up to the end of the shortest (a missing list counts as empty).
void contexts_of(Json payload, std::vector<Context>& found) {
    const auto content = member(payload, "content");
    const auto metadata = member(payload, "internal_chat_message_metadata_passthrough");
    if (!is_list(content) || !metadata) return;
    const auto kinds = member(*metadata, "content_item_kinds");
    const auto marks = member(*metadata, "content_item_metadata");
    if (!is_list(kinds) || !is_list(marks)) return;
    const dom::array items(*content);
    const dom::array kind_list(*kinds);
    const dom::array mark_list(*marks);
    auto item = items.begin();
    auto kind = kind_list.begin();
    auto mark = mark_list.begin();
    for (std::size_t index = 0;
         item != items.end() && kind != kind_list.end() && mark != mark_list.end();
         ++item, ++kind, ++mark, ++index) {
        // The index advances for unmarked items too, so it is the position in the message's
        // content. With three items of which the last is marked, the one Context gets index 2.
        const auto kind_name = kind_of(*mark, *kind);
        const auto text = field(*item, "text");
        if (kind_name && text)
            found.push_back(Context{std::string(*text), std::string(*kind_name), index});
    }
}

// Bundle directories under the canonical root, direct matches first, then by name.
std::vector<fs::path> bundles(const fs::path& root, std::string_view thread,
                              const std::optional<std::string>& parent) {
    // The flag is true for bundles that are not direct matches. Since false sorts before true,
    // direct matches come first.
    std::vector<std::pair<bool, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return {};
    // The leading dash makes the id match as a whole suffix part: for thread "ab", "trace-5-ab" is
    // direct but "trace-5-xab" is not.
    const std::string own = "-" + std::string(thread);
    const std::string parents = parent ? "-" + *parent : std::string();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (name.size() < 6 || !name.starts_with("trace-") || !util::is_valid_utf8(name)) continue;
        std::error_code type_ec;
        // is_directory follows links, so the symlink test is needed as well to keep to real
        // directories directly under the root. An entry whose type can't be read counts as no
        // directory and is skipped.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        const bool direct = name.ends_with(own) || (parent && name.ends_with(parents));
        // Without a parent, the name must end in the thread's id. With a parent, every trace
        // directory is kept, as the thread's records may sit in a bundle named after another
        // thread; read_bundle then filters the records by thread id.
        if (!parent && !direct) continue;
        found.emplace_back(!direct, it->path());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        // Directory iteration has no defined order, so sorting by name keeps the merge order the
        // same from run to run.
        return a.second.native() < b.second.native();
    });
    std::vector<fs::path> out;
    for (auto& [rank, path] : found) out.push_back(std::move(path));
    return out;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

using TurnKey = std::pair<std::string, std::string>;

// A small allocation of a table: its node and bookkeeping.
constexpr std::uint64_t kTableEntry = 96;

// The first call that named a request payload: a later one takes its inputs instead of reading
// the payload again, when the code cells that listed all tools in its turn are the same.
struct FirstRequest {
    // A position in trace.calls and not a pointer, because the vector moves its elements when it
    // grows.
    std::size_t call = 0;
    std::set<std::string> cells;
};

// One bundle's calls; nothing when its manifest is unusable or its log is unreadable. What
// they hold is charged to `account` (when given) as it is built; once it is cut no more
// records are read and the trace is partial.
std::optional<Trace> read_bundle(const fs::path& bundle, std::string_view thread,
                                 const Contexts& contexts, bool review,
                                 engine::SessionBudget::Read* account) {
    // The manifest has a parser of its own, and the two values needed later are copied out of it.
    util::json::Parser manifest_parser;
    const auto manifest = json_file(manifest_parser, bundle, "manifest.json");
    if (!manifest || manifest->type() != dom::element_type::OBJECT) return std::nullopt;
    const auto schema = unsigned_member(*manifest, "schema_version");
    const auto rollout = field(*manifest, "rollout_id");
    // Schema versions 1 and 3 are accepted. The version is kept because it also decides how
    // payload references are resolved and keyed.
    if (!schema || (*schema != 1 && *schema != 3) || !rollout) return std::nullopt;
    const std::string rollout_id(*rollout);
    const std::uint64_t schema_version = *schema;

    auto fd = bounded_file(bundle, "trace.jsonl");
    if (!fd) return std::nullopt;
    // The log reads through the descriptor that fd holds, so fd has to stay in scope for the whole
    // loop.
    EventLog log(fd->get());
    Records records(log.lines());

    Trace trace;
    trace.review = review;
    // Maps an inference call id to its position in trace.calls, so that an ending event can find
    // the call it belongs to.
    std::unordered_map<std::string, std::size_t> started;
    std::map<TurnKey, std::string> visible;
    // Keyed by turn and model-visible call id where a start event gave one, otherwise by turn and
    // the tool call id.
    std::map<TurnKey, std::string> statuses;
    std::map<std::string, std::set<std::string>> listing_cells;
    std::optional<PayloadShard> cache;
    util::json::Parser payload_parser;
    std::unordered_map<std::string, FirstRequest> requests;
    static const std::set<std::string> kNoCells;

    // What the records taken so far built that is not charged yet.
    std::uint64_t built = 0;
    std::size_t evidence_seen = 0;
    // Costs gather in `built` while a record is handled and are charged at the top of the next
    // round, before another record is read. The last record's cost is therefore still open when
    // the loop ends and is charged below it.
    while (account == nullptr || !account->cut()) {
        if (account != nullptr) {
            // Evidence is charged once, when it first appears in the trace's table. Calls that
            // refer to it again don't pay for its text a second time.
            for (; evidence_seen < trace.evidence.size(); ++evidence_seen)
                built += read_cost(trace.evidence[evidence_seen]) + kSharedEntryCost;
            if (built > 0 && !account->charge(built)) break;
            built = 0;
        }
        auto rec = records.next();
        if (!rec) break;
        const Json v = rec->value;
        // A bundle can hold the records of several threads; those of other threads, or of another
        // rollout, are passed over.
        if (field(v, "thread_id") != thread) continue;
        if (text_member(v, "rollout_id") != std::string_view(rollout_id)) continue;
        const auto payload = member(v, "payload");
        const auto type = payload ? text_member(*payload, "type") : std::nullopt;
        if (!type) continue;
        const auto turn = field(v, "codex_turn_id");
        if (*type == "tool_call_started") {
            const auto tool = field(*payload, "tool_call_id");
            const auto visible_id = field(*payload, "model_visible_call_id");
            if (tool && visible_id && turn) {
                visible[{std::string(*turn), std::string(*tool)}] = std::string(*visible_id);
                built += kTableEntry + turn->size() + tool->size() + visible_id->size();
            }
        } else if (*type == "tool_call_ended") {
            const auto tool = field(*payload, "tool_call_id");
            const auto status = field(*payload, "status");
            if (!tool || !status || !turn) continue;
            TurnKey key{std::string(*turn), std::string(*tool)};
            // Translates the tool call id to the id the model saw, which is what the response's
            // tools carry. If the start event mapped (t1, x7) to call_2, the end of x7 is stored
            // under (t1, call_2). This relies on the start being logged before the end.
            if (auto found = visible.find(key); found != visible.end()) key.second = found->second;
            built += kTableEntry + key.first.size() + key.second.size() + status->size();
            statuses[key] = std::string(*status);
        } else if (*type == "code_cell_started") {
            // Listing cells serve tool discovery, which review mode leaves out, so they aren't
            // gathered there.
            if (review || !turn) continue;
            const auto visible_id = field(*payload, "model_visible_call_id");
            const auto source = field(*payload, "source_js");
            if (visible_id && source && lists_all_tools(*source)) {
                listing_cells[std::string(*turn)].insert(std::string(*visible_id));
                built += kTableEntry + turn->size() + visible_id->size();
            }
        } else if (*type == "inference_started") {
            const auto id = field(*payload, "inference_call_id");
            // The first start event of an id wins. A repeated one would otherwise add a second
            // call and leave the endings ambiguous.
            if (!id || started.contains(std::string(*id))) continue;
            Call call;
            call.id = std::string(*id);
            call.line = rec->line;
            call.turn_id = owned(turn);
            call.model = owned(field(*payload, "model"));
            call.started_at_ms = unsigned_member(v, "wall_time_unix_ms");
            call.sequence = unsigned_member(v, "seq");
            const auto reference = member(*payload, "request_payload");
            // Holds the cells of this turn logged before this call, or the shared empty set.
            // Pointing at either one avoids a copy and lets the comparison below work without a
            // null case.
            const std::set<std::string>* cells = &kNoCells;
            if (!review && call.turn_id)
                if (auto found = listing_cells.find(*call.turn_id); found != listing_cells.end())
                    cells = &found->second;
            const auto key = payload_key(schema_version, reference);
            const auto first = key ? requests.find(*key) : requests.end();
            // The same payload can give different evidence once more cells have listed the tools.
            // If call 0 used key K with no cells and call 1 uses K after cell c1, the sets differ
            // and the payload is read again; K then points to call 1, so a third call with {c1}
            // copies from that.
            if (first != requests.end() && first->second.cells == *cells) {
                // The same request again: its inputs are the items it gave the first time.
                const Call& earlier = trace.calls[first->second.call];
                call.evidence = earlier.evidence;
                call.native_link = earlier.native_link;
            } else {
                // The call's own copies are taken above: the event's value ends with the next
                // parse, and the payload parser is a different one.
                if (auto body =
                        read_payload(payload_parser, bundle, schema_version, reference, cache)) {
                    add_body(trace, call, *body);
                    add_confirmed_contexts(trace, call, *body, contexts);
                    if (!review) {
                        call.native_link = owned(field(*body, "previous_response_id"));
                        if (!cells->empty()) add_discovered_tools(trace, call, *body, *cells);
                    }
                }
                // The key is noted even when the body couldn't be read, so a repeat with the same
                // cells takes the empty inputs and doesn't try again.
                if (key) {
                    std::uint64_t cost = kTableEntry + key->size();
                    for (const std::string& cell : *cells) cost += kTableEntry + cell.size();
                    built += cost;
                    // trace.calls.size() is the position this call gets from the push_back below,
                    // so nothing may be appended to the vector in between.
                    requests.insert_or_assign(*key, FirstRequest{trace.calls.size(), *cells});
                }
            }
            built += read_cost(call) + kTableEntry + call.id.size();
            // The id is used here before the call is moved into the vector; swapping the two
            // statements would store an emptied id.
            started.emplace(call.id, trace.calls.size());
            trace.calls.push_back(std::move(call));
        } else if (*type == "inference_completed" || *type == "inference_failed" ||
                   *type == "inference_cancelled") {
            const auto id = field(*payload, "inference_call_id");
            if (!id) continue;
            const auto found = started.find(std::string(*id));
            if (found == started.end()) continue;
            Call& call = trace.calls[found->second];
            // The first ending that yields a response settles the call, and later ones are
            // ignored.
            if (call.response) continue;
            // The turn must agree exactly: a call with a turn needs the same one on the ending,
            // and a call without a turn needs an ending without one.
            if (call.turn_id ? turn != std::string_view(*call.turn_id) : turn.has_value()) continue;
            const auto response_id = owned(field(*payload, "response_id"));
            auto value = read_payload(payload_parser, bundle, schema_version,
                                      member(*payload, "response_payload"), cache);
            // An interrupted inference may have left just part of its response, which is taken
            // when the full payload can't be had.
            if (!value)
                value = read_payload(payload_parser, bundle, schema_version,
                                     member(*payload, "partial_response_payload"), cache);
            // The key is taken by any matching ending, even one whose payload is lost.
            call.native_key = response_id;
            // The response stays unset here, so a later ending of the same call can still supply
            // it.
            if (!value) continue;
            const auto output = member(*value, "output_items");
            if (is_list(output))
                for (Json item : dom::array(*output))
                    if (text_member(item, "role") == "assistant")
                        if (auto item_id = field(item, "id")) {
                            // Ids of the assistant's output items are kept with the call as
                            // anchors; items without an id add none.
                            call.anchor_ids.emplace_back(*item_id);
                            built += 32 + 2 * item_id->size();
                        }
            call.response = response_items(output);
            built += read_cost(*call.response) + (response_id ? 2 * response_id->size() : 0);
        }
    }
    if (account != nullptr) {
        // Picks up evidence added by the last record handled, which the charge at the top of the
        // loop never reached.
        for (; evidence_seen < trace.evidence.size(); ++evidence_seen)
            built += read_cost(trace.evidence[evidence_seen]) + kSharedEntryCost;
        if (built > 0) account->charge(built);
        trace.partial = account->cut();
    }

    // Statuses are applied after the whole log is read because a tool ends after the response that
    // asked for it. A tool with no recorded end has its status cleared, so in calls with a turn
    // and a response a status comes from the log alone.
    for (Call& call : trace.calls) {
        if (!call.turn_id || !call.response) continue;
        for (ToolSelection& tool : call.response->tools) {
            const auto found = statuses.find({*call.turn_id, tool.id});
            if (found != statuses.end())
                tool.status = found->second;
            else
                tool.status.reset();
        }
    }
    return trace;
}

}  // namespace

// Returns nothing when no session_meta record gives an id, even if contexts were found or the
// budget was cut before one appeared. Contexts found ahead of that record are kept, since the scan
// doesn't depend on their order.
std::optional<History> codex_identity(util::LineReader& rollout,
                                      engine::SessionBudget::Read* account) {
    History history;
    bool known = false;
    Records records(rollout);
    while (auto rec = records.next()) {
        if (account != nullptr && account->cut()) {
            history.cut = true;
            break;
        }
        const Json v = rec->value;
        const auto type = text_member(v, "type");
        const auto payload = member(v, "payload");
        if (type == "session_meta") {
            // The first session_meta record names the thread; later ones, which may describe other
            // sessions, don't replace it.
            if (known) continue;
            auto id = payload ? field(*payload, "id") : std::nullopt;
            if (!id && payload) id = field(*payload, "session_id");
            if (!id) return std::nullopt;
            history.thread_id = std::string(*id);
            known = true;
            if (auto source = member(*payload, "source")) {
                std::optional<Json> parent = source;
                // Walks source.subagent.thread_spawn.parent_thread_id one step at a time. A
                // missing step leaves `parent` empty for the remaining ones, so a session that
                // wasn't spawned simply has no parent.
                for (std::string_view key : {"subagent", "thread_spawn", "parent_thread_id"})
                    parent = parent ? member(*parent, key) : std::nullopt;
                if (parent)
                    if (auto text = util::json::as_text(*parent))
                        history.parent_thread_id = std::string(*text);
            }
        } else if (type == "response_item" && payload &&
                   text_member(*payload, "type") == "message") {
            const auto id = field(*payload, "id");
            if (!id) continue;
            std::vector<Context> found;
            contexts_of(*payload, found);
            if (found.empty()) continue;
            // The cost is worked out before `found` is moved into the map, while its texts can
            // still be measured.
            std::uint64_t cost = 128 + 2 * id->size();
            for (const Context& c : found) cost += sizeof(Context) + c.text.size() + c.kind.size();
            auto [slot, fresh] = history.contexts.try_emplace(std::string(*id), std::move(found));
            // A message id seen twice is ambiguous, so its contexts are dropped. The emptied entry
            // stays in the map, which makes a third message with that id fail to insert as well.
            if (!fresh) slot->second.clear();
            if (account != nullptr && !account->charge(cost)) {
                history.cut = true;
                break;
            }
        }
    }
    // Reading ends at the first read error; what was read by then still counts.
    if (!known) return std::nullopt;
    return history;
}

std::optional<Trace> read_codex(const fs::path& root, std::string_view thread_id,
                                const std::optional<std::string>& parent_thread_id,
                                const Contexts& contexts, bool review,
                                engine::SessionBudget::Read* account) {
    std::error_code ec;
    // Fails when the root doesn't exist, which counts as no recordings and not as an error.
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    Trace result;
    result.review = review;
    for (const fs::path& bundle : bundles(canonical, thread_id, parent_thread_id)) {
        if (account != nullptr && account->cut()) {
            result.partial = true;
            break;
        }
        auto trace = read_bundle(bundle, thread_id, contexts, review, account);
        // A bundle without calls is dropped unless it was cut short; then it is still merged, so
        // that the cut isn't lost.
        if (trace && (!trace->calls.empty() || trace->partial)) result.merge(std::move(*trace));
    }
    // Runs once on the merged trace, when the calls of all bundles read are in place.
    if (!review) link_tool_definitions(result);
    // An empty but partial trace is still returned, so the caller can tell "cut before the first
    // call" from "nothing recorded".
    if (result.calls.empty() && !result.partial) return std::nullopt;
    return result;
}

}  // namespace llm_trace::native::codex
