/*
 * Reads one spawned child thread for display under its parent. read_child_in resolves the parent
 * path to a thread id, accepts the child only if it is verified against that id, reads its
 * messages, and removes those that came from spawn records copied out of the parent.
 * copied_parent_spawn_lines finds these by scanning the child's rollout and confirming the call
 * ids in the parent's files. The two results are joined by path and line number, so the scan must
 * number lines just as the reader's source locators do.
 */
#include "agents/codex/child.hpp"

#include <system_error>
#include <unordered_set>
#include <vector>

#include "agents/codex/normalize.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_lines.hpp"
#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/thread.hpp"
#include "agents/codex/thread_paths.hpp"
#include "transcript/postprocess.hpp"

namespace agents::codex::reader {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidChild = "Invalid Codex child thread identity";
constexpr std::string_view kParentUnavailable = "Codex parent history is unavailable";
constexpr std::string_view kParentOutside =
    "Codex parent history is outside its root or unavailable";
constexpr std::string_view kParentNoId = "Codex parent thread identity is unavailable";
constexpr std::string_view kNoChild = "No readable history for a directly linked Codex child";

// The returned view points into `record` and is valid only as long as it. A missing type compares
// unequal to every constant, so incomplete records are refused without a separate test.
std::optional<std::string_view> output_call_id(const Json& record) {
    if (text_member(record, "type") != kResponseItem) return std::nullopt;
    const Json* payload = member(record, keys::payload);
    if (!payload) return std::nullopt;
    const auto type = text_member(*payload, "type");
    if (type != kFunctionCallOutput && type != kCustomToolCallOutput) return std::nullopt;
    return text_member(*payload, keys::call_id);
}

// Reports just the events that mark where copied history ends: an abort, or the start of a task or
// turn. Other events give nothing and are passed over by the scan.
std::optional<std::string_view> turn_event(const Json& record) {
    if (text_member(record, "type") != kEventMsg) return std::nullopt;
    const auto type = text_at(record, {keys::payload, "type"});
    if (type == kTurnAborted || type == kTaskStarted || type == kTurnStarted) return type;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> raw_spawn_id(const Json& record) {
    if (text_member(record, "type") != kResponseItem) return std::nullopt;
    const Json* payload = member(record, keys::payload);
    if (!payload) return std::nullopt;
    const auto type = text_member(*payload, "type");
    if (type != kFunctionCall && type != kCustomToolCall) return std::nullopt;
    if (text_member(*payload, "name") != "spawn_agent") return std::nullopt;
    const auto call_id = text_member(*payload, keys::call_id);
    // An empty id is refused because unrelated calls without a real id would otherwise match one
    // another.
    if (!call_id || call_id->empty()) return std::nullopt;
    return std::string(*call_id);
}

std::expected<std::string, std::string> requested_id_for_path(const fs::path& home,
                                                              std::string_view parent_path) {
    if (parent_path.size() >= 8 && parent_path.starts_with("codex://")) {
        auto id = storage::virtual_id(parent_path);
        if (!id) return std::unexpected(std::move(id.error()));
        // Failure comes at two levels: no connection at all gives the general "unavailable"
        // message, while one that could not be opened gives its own error.
        auto connection = storage::history_connection(home);
        if (!connection) return std::unexpected(std::string(kParentUnavailable));
        if (!*connection) return std::unexpected(std::move(connection->error()));
        auto ids = storage::history_ids(**connection);
        if (!ids) return std::unexpected(std::move(ids.error()));
        if (!ids->contains(std::string(*id)))
            return std::unexpected(std::string(kParentUnavailable));
        return std::string(*id);
    }
    std::error_code ec;
    // The home is resolved first so that the rollout is checked against its real location, with
    // symbolic links followed.
    const fs::path canonical_home = fs::canonical(home, ec);
    if (ec) return std::unexpected(ec.message());
    const auto rollout = checked_rollout(canonical_home, parent_path);
    if (!rollout) return std::unexpected(std::string(kParentOutside));
    // The id is taken from the rollout's own metadata, not from its file name, and must still pass
    // as a thread id.
    const auto facts = meta(*rollout);
    if (!facts || !valid_thread_id(facts->id)) return std::unexpected(std::string(kParentNoId));
    return facts->id;
}

std::set<std::uint64_t> copied_parent_spawn_lines(const fs::path& home,
                                                  std::string_view parent_path,
                                                  std::string_view child_path) {
    std::set<std::uint64_t> lines;
    auto child = RolloutLines::open(fs::path(child_path));
    if (!child) return lines;

    bool aborted = false;
    bool stopped = false;
    std::unordered_set<std::string> pending;
    std::vector<std::pair<std::uint64_t, std::string>> recorded;
    while (auto line = (*child)->next()) {
        const auto record = parse_json_lossy(line->text);
        // A line that does not parse is skipped without shifting the others, as the number comes
        // with the line rather than from a counter here.
        if (!record) continue;
        if (const auto event = turn_event(*record)) {
            if (*event == kTurnAborted) {
                // Starts seen before the abort do not end the scan; only the first start after it
                // does.
                aborted = true;
            } else if (aborted) {
                stopped = true;
                break;
            }
            continue;
        }
        if (auto spawn = raw_spawn_id(*record)) {
            // After the abort a spawn is still recorded but no longer becomes a candidate, so its
            // line is removed only if the same id was also seen before the abort. The insert
            // copies the id, since the next line moves it away.
            if (!aborted) pending.insert(*spawn);
            recorded.emplace_back(line->number, std::move(*spawn));
        } else if (const auto output = output_call_id(*record)) {
            // Outputs of other tools land here too; the final loop drops them because their ids
            // are never confirmed.
            recorded.emplace_back(line->number, std::string(*output));
        }
    }
    // Without an abort followed by a start there is no clear boundary between copied and own
    // records, so nothing is treated as copied.
    if (!stopped || pending.empty()) return lines;

    auto parent_files = thread_rollout_paths(home, parent_path);
    if (!parent_files) return lines;
    std::unordered_set<std::string> confirmed;
    for (const auto& file : *parent_files) {
        if (pending.empty()) break;
        auto parent = RolloutLines::open(file);
        if (!parent) continue;
        while (auto line = (*parent)->next()) {
            const auto record = parse_json_lossy(line->text);
            if (!record) continue;
            // erase succeeds once per id, so a repeated spawn record in the parent changes
            // nothing. When the last id is found, the inner break and the test at the top of the
            // outer loop end the search without reading further files.
            if (auto spawn = raw_spawn_id(*record); spawn && pending.erase(*spawn)) {
                confirmed.insert(std::move(*spawn));
                if (pending.empty()) break;
            }
        }
    }
    for (const auto& [number, call_id] : recorded) {
        if (confirmed.contains(call_id)) lines.insert(number);
    }
    return lines;
}

std::expected<types::SessionTranscript, std::string> read_child_in(const fs::path& home,
                                                                   std::string_view parent_path,
                                                                   std::string_view child_id) {
    if (!valid_thread_id(child_id)) return std::unexpected(std::string(kInvalidChild));
    auto parent_id = requested_id_for_path(home, parent_path);
    if (!parent_id) return std::unexpected(std::move(parent_id.error()));
    // Asks about this one child only; an id missing from the answer is no readable child of this
    // parent, and the read stops there.
    const auto verified = verified_child_paths(home, *parent_id, {std::string(child_id)});
    const auto entry = verified.find(std::string(child_id));
    if (entry == verified.end()) return std::unexpected(std::string(kNoChild));
    const std::string& child_path = entry->second;

    const auto copied = copied_parent_spawn_lines(home, parent_path, child_path);
    auto messages = read_in(home, child_path);
    if (!messages) return std::unexpected(std::move(messages.error()));
    if (!copied.empty()) {
        std::erase_if(*messages, [&](const types::Msg& msg) {
            // A message that does not say where it came from cannot be tied to a copied line, so
            // it is kept.
            if (!msg.source_locator) return false;
            if (const auto* plain = std::get_if<types::JsonlLocator>(&*msg.source_locator)) {
                // Both parts must match: line numbers repeat from file to file, and the set holds
                // numbers of `child_path` alone. The compressed locator below follows the same
                // rule.
                return plain->path == child_path && copied.contains(plain->line);
            }
            if (const auto* zst = std::get_if<types::ZstdJsonlLocator>(&*msg.source_locator)) {
                return zst->path == child_path && copied.contains(zst->line);
            }
            return false;
        });
    }
    // Each message is passed as a span of one, so the processing cannot combine it with its
    // neighbours. It runs after the removal, which spares work on dropped messages.
    for (auto& msg : *messages)
        transcript::post_process_session_msgs_inner(std::span(&msg, 1), false);

    types::SessionTranscript transcript;
    transcript.schema_version = 1;
    transcript.agent = "codex";
    transcript.path = child_path;
    transcript.messages = std::move(*messages);
    return transcript;
}

}  // namespace agents::codex::reader
