#include "agents/codex/thread.hpp"

#include <tbb/parallel_for.h>

#include <limits>
#include <optional>

#include "agents/codex/history_projection.hpp"
#include "agents/codex/normalize.hpp"
#include "agents/codex/rollout_transcript.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/thread_paths.hpp"
#include "agents/codex/title_index.hpp"
#include "agents/identity.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

void join(ParsedRollout& acc, ParsedRollout next) {
    acc.flush_pending_images();
    acc.messages.insert(acc.messages.end(), std::make_move_iterator(next.messages.begin()),
                        std::make_move_iterator(next.messages.end()));
    if (!acc.thread_id) acc.thread_id = std::move(next.thread_id);
    if (!acc.started_ms) acc.started_ms = next.started_ms;
    if (acc.title.empty()) acc.title = std::move(next.title);
    acc.rename_noted = acc.rename_noted || next.rename_noted;
    acc.pending_images = std::move(next.pending_images);
    acc.pending_user = std::move(next.pending_user);
}

// The title index's rename note, placed before the first message later than the rename.
void add_rename_note(ParsedRollout& acc, const TitleIndex& index) {
    if (acc.rename_noted || !acc.thread_id || !acc.started_ms) return;
    const auto entry = index.find(*acc.thread_id);
    if (entry == index.end() || util::is_blank(entry->second.thread_name)) return;
    const auto updated = entry->second.updated_at_ms;
    if (!updated) return;
    if (!util::is_blank(acc.title) &&
        util::trim(acc.title) == util::trim(entry->second.thread_name)) {
        return;
    }
    if (saturating_sub(*updated, *acc.started_ms) <= kRenameNoteAfterMs) return;

    const std::int64_t seconds = floor_div(*updated, 1000);
    const auto millis = static_cast<std::uint32_t>(*updated - seconds * 1000);
    types::Msg note =
        rename_system_msg(util::format_iso8601_utc(seconds, millis), entry->second.thread_name);
    auto at = acc.messages.begin();
    for (; at != acc.messages.end(); ++at) {
        if (!at->timestamp) continue;
        const auto ms = util::parse_iso8601_ms(*at->timestamp);
        if (ms && *ms > *updated) break;
    }
    acc.messages.insert(at, std::move(note));
}

}  // namespace

std::expected<std::vector<types::Msg>, std::string> read_in(const std::filesystem::path& home,
                                                            std::string_view path) {
    if (path.size() > 7 && path.starts_with("codex://")) {
        auto id = storage::virtual_id(path);
        if (!id) return std::unexpected(std::move(id.error()));
        return read_projected(home, *id);
    }
    auto segments = thread_rollout_paths(home, path);
    if (!segments) return std::unexpected(std::move(segments.error()));
    if (segments->empty()) {
        auto record = storage::thread_for_path(home, path);
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return std::unexpected(std::string(storage::kRolloutNotFound));
        return read_projected(home, (*record)->id);
    }

    const TitleIndex index = load_title_index_in(home);
    // The segments are read side by side; the first one in thread order that fails decides
    // the error, as when they are read one after another.
    std::vector<std::optional<std::expected<ParsedRollout, std::string>>> read(segments->size());
    tbb::parallel_for(std::size_t{0}, segments->size(),
                      [&](std::size_t i) { read[i].emplace(parse_rollout((*segments)[i])); });
    std::vector<ParsedRollout> parts;
    parts.reserve(segments->size());
    std::size_t total = 1;  // room for the rename note
    for (auto& parsed : read) {
        if (!*parsed) return std::unexpected(std::move(parsed->error()));
        total += (*parsed)->messages.size() + 1;  // and for images flushed at its end
        parts.push_back(std::move(**parsed));
    }
    read.clear();
    // One allocation for the whole thread: growing the list segment by segment would move
    // every message into fresh memory again for each segment.
    ParsedRollout* acc = &parts.front();
    acc->messages.reserve(total);
    for (std::size_t i = 1; i < parts.size(); ++i) join(*acc, std::move(parts[i]));

    const std::optional<std::string> thread_id = acc->thread_id;
    add_rename_note(*acc, index);
    acc->flush_pending_images();
    std::vector<types::Msg> messages = std::move(acc->messages);
    reader::deduplicate_reasoning(messages);
    reader::normalize_question_replies(messages);
    std::string_view scope = path;
    if (!thread_id && scope.ends_with(".zst")) scope.remove_suffix(4);
    agents::identify_messages("codex", thread_id ? std::string_view(*thread_id) : scope, messages);
    if (thread_id) reader::retain_verified_child_refs(home, *thread_id, messages);
    return messages;
}

}  // namespace agents::codex
