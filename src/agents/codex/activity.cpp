/*
 * Dates the latest conversation message of a rollout, or of a thread made of several rollout
 * segments, in milliseconds. The thread-level call takes the maximum over its segments, and sends
 * each one not named as compressed through a shared cache to a file scan. The scan hands single
 * lines to one line test, which yields a time only for user and agent messages, so other records
 * do not move the result. Where the scan finds nothing, the rollout's own metadata and then its
 * modification time stand in.
 */
#include "agents/codex/activity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "agents/codex/format.hpp"
#include "agents/codex/rollout_lines.hpp"
#include "history/sandbox.hpp"
#include "util/backward_scan.hpp"
#include "util/no_destructor.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

// A member of the activity records: missing or null is absent (nullptr); a member of
// another JSON type than the one asked for makes the whole line undecodable.
struct Field {
    // Points into the parsed record, so it is valid only while that record lives. Null with `ok`
    // true means absent; null with `ok` false means the wrong type.
    const Json* value = nullptr;
    bool ok = true;
};

Field field(const Json& object, const char* key, Json::value_t type) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    // A count must be a non-negative integer: -5 or 1.5 makes the line undecodable.
    if (type == Json::value_t::number_unsigned) {
        if (!it->is_number_unsigned()) return {nullptr, false};
    } else if (it->type() != type) {
        return {nullptr, false};
    }
    return {&*it, true};
}

// The text must come from a `field` call that asked for a string, since `get_ref` throws on
// another type.
bool non_blank(const Json* text) {
    return text && !util::trim(text->get_ref<const std::string&>()).empty();
}

bool non_empty(const Json* array) {
    return array && !array->empty();
}

// The item of an "item_completed" payload decides by its own rules; false when it does not
// make the line a conversation message (or does not decode).
bool item_is_message(const Json& item, bool& ok) {
    const Field type = field(item, "type", Json::value_t::string);
    const Field content = field(item, "content", Json::value_t::array);
    if (!type.ok || !content.ok) return ok = false;
    bool has_text = false;
    if (content.value) {
        // The loop goes on after text is found, because a malformed later part still has to reject
        // the line through `ok`.
        for (const Json& part : *content.value) {
            if (!part.is_object()) return ok = false;
            const Field part_type = field(part, "type", Json::value_t::string);
            const Field text = field(part, "text", Json::value_t::string);
            if (!part_type.ok || !text.ok) return ok = false;
            if (!part_type.value || !non_blank(text.value)) continue;
            const auto& kind = part_type.value->get_ref<const std::string&>();
            if (kind == "text" || kind == "Text" || kind == "output_text" || kind == "input_text") {
                has_text = true;
            }
        }
    }
    if (!type.value) return false;
    const auto& kind = type.value->get_ref<const std::string&>();
    // A user item counts even with no content; an agent item needs at least one non-blank text
    // part.
    if (kind == kItemUserMessage) return true;
    return kind == kItemAgentMessage && content.value && has_text;
}

}  // namespace

std::optional<std::uint64_t> conversation_line_timestamp(std::string_view line) {
    // Only event records can count; most lines are something else and are not parsed.
    if (line.find("event_msg") == std::string_view::npos) return std::nullopt;
    // With exceptions off, a malformed line gives a discarded value, which is not an object and so
    // ends at the next check.
    const Json record = Json::parse(line, nullptr, false);
    if (!record.is_object()) return std::nullopt;

    const Field type = field(record, "type", Json::value_t::string);
    const Field timestamp = field(record, "timestamp", Json::value_t::string);
    const Field payload = field(record, "payload", Json::value_t::object);
    if (!type.ok || !timestamp.ok || !payload.ok) return std::nullopt;
    if (!type.value || type.value->get_ref<const std::string&>() != kEventMsg) return std::nullopt;
    if (!payload.value) return std::nullopt;
    const Json& p = *payload.value;

    // These members are type-checked whatever the event is: an agent message whose "images" is a
    // string is rejected, although its images are never used.
    const Field kind = field(p, "type", Json::value_t::string);
    const Field message = field(p, "message", Json::value_t::string);
    const Field images = field(p, "images", Json::value_t::array);
    const Field local_images = field(p, "local_images", Json::value_t::array);
    const Field text_elements = field(p, "text_elements", Json::value_t::array);
    const Field completed = field(p, "completed_at_ms", Json::value_t::number_unsigned);
    const Field item = field(p, "item", Json::value_t::object);
    if (!kind.ok || !message.ok || !images.ok || !local_images.ok || !text_elements.ok ||
        !completed.ok || !item.ok) {
        return std::nullopt;
    }
    bool ok = true;
    // The item is examined before the event kind is known, so a malformed one rejects the line for
    // other events too.
    const bool item_message = item.value && item_is_message(*item.value, ok);
    if (!ok || !kind.value) return std::nullopt;

    const auto& event = kind.value->get_ref<const std::string&>();
    bool conversation = false;
    if (event == kItemCompleted) {
        conversation = item_message;
    } else if (event == kAgentMessage) {
        conversation = non_blank(message.value);
    } else if (event == kUserMessage) {
        conversation = non_blank(message.value) || non_empty(images.value) ||
                       non_empty(local_images.value) || non_empty(text_elements.value);
    }
    if (!conversation) return std::nullopt;

    // The record's own timestamp wins. One that is missing, unparsable or before 1970 gives way to
    // `completed_at_ms`; with neither, the line is treated as no message and the scan relies on
    // another.
    if (timestamp.value) {
        const auto ms = util::parse_iso8601_ms(timestamp.value->get_ref<const std::string&>());
        if (ms && *ms >= 0) return static_cast<std::uint64_t>(*ms);
    }
    if (completed.value) return completed.value->get<std::uint64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> scan_activity(const fs::path& path) {
    const auto resolved = storage::rollout_path(path);
    // A compressed rollout is read forwards to its end, and each dated message replaces the one
    // before. The result is the last in file order, not the largest time.
    if (resolved && storage::is_compressed(*resolved)) {
        auto lines = RolloutLines::open(*resolved);
        if (!lines) return std::nullopt;
        std::optional<std::uint64_t> last;
        while (auto line = (*lines)->next()) {
            // Ill-formed text ends the read, but the time found so far is still returned.
            if (!line->valid_utf8) break;
            if (auto time = conversation_line_timestamp(line->text)) last = time;
        }
        return last;
    }
    // Backwards from the end: the shared scan carries a partial line across windows without
    // copying it again for every window, and gives up on a line start beyond its limit.
    std::error_code ec;
    const fs::path canonical = fs::canonical(resolved ? *resolved : path, ec);
    if (ec) return std::nullopt;
    auto fd = history::open_approved(canonical);
    if (!fd) return std::nullopt;
    return util::scan_lines_backwards(fd->get(), conversation_line_timestamp, kActivityWindow);
}

SharedFpCache<std::optional<std::uint64_t>>& activity_time_cache() {
    // Never destroyed: a listing on another thread may outlive static destruction.
    static util::NoDestructor<SharedFpCache<std::optional<std::uint64_t>>> cache;
    return *cache;
}

std::uint64_t activity_timestamp(const fs::path& path, std::uint64_t mtime_ms, std::uint64_t size,
                                 const Meta& meta) {
    // Modification time and size go in with the path, so a file that has grown is not answered
    // with its earlier time. The outer optional is always set, which hands "no message found" to
    // the cache as a result of its own.
    const auto cached = activity_time_cache().get_or_compute(path.native(), mtime_ms, size, [&] {
        return std::optional<std::optional<std::uint64_t>>(scan_activity(path));
    });
    // Both levels are tested: the cache must have answered, and the scan must have found a
    // message.
    if (cached && *cached) return **cached;
    if (meta.timestamp) {
        const auto ms = util::parse_iso8601_ms(*meta.timestamp);
        if (ms && *ms >= 0) return static_cast<std::uint64_t>(*ms);
    }
    return mtime_ms;
}

// The order of segments does not matter: times 1000, 3000 and 2000 give 3000. An empty span gives
// 0.
std::uint64_t thread_activity(std::span<const RolloutSegment> segments,
                              const storage::ThreadRecord* row) {
    std::uint64_t latest = 0;
    for (const RolloutSegment& segment : segments) {
        std::uint64_t time = 0;
        // Decided by the name alone, which spares decompressing the segment. The thread's row
        // supplies the time when it has a non-zero one, otherwise the file's modification time
        // does.
        if (segment.path.native().ends_with(".jsonl.zst")) {
            time = row && row->updated_at_ms != 0 ? static_cast<std::uint64_t>(row->updated_at_ms)
                                                  : segment.mtime_ms;
        } else {
            time = activity_timestamp(segment.path, segment.mtime_ms, segment.size, segment.meta);
        }
        latest = std::max(latest, time);
    }
    return latest;
}

}  // namespace agents::codex
