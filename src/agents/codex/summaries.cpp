#include "agents/codex/summaries.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "agents/codex/format.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_lines.hpp"
#include "agents/codex/user_text.hpp"
#include "util/json_members.hpp"
#include "util/no_destructor.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSummaryQuery =
    "SELECT COALESCE(SUM(json_extract(item_json, '$.type') IN ('userMessage','agentMessage')), "
    "0), COALESCE(SUM(length(CAST(item_json AS BLOB))), 0) FROM thread_items WHERE thread_id = "
    "?1";

// The scan looks only at these payload types, at user message records and at assistant
// messages with a phase; a line that names none of them cannot change the result and is
// not parsed.
bool may_matter(std::string_view line) {
    constexpr std::array<std::string_view, 6> kWords = {"user_message",   "agent_message",
                                                        "item_completed", "thread_name_updated",
                                                        "\"user\"",       "\"phase\""};
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return line.find(word) != line.npos; });
}

// A turn's start or end, which drops the answers whose replies never came.
bool may_mark_turn(std::string_view line) {
    constexpr std::array<std::string_view, 4> kWords = {"task_started", "turn_started",
                                                        "task_complete", "turn_aborted"};
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return line.find(word) != line.npos; });
}

bool is_turn_marker(std::string_view type) {
    return type == "task_started" || type == "turn_started" || type == "task_complete" ||
           type == "turn_aborted";
}

// The members the scan and the user text of a line look at; nothing else of a line is built.
const util::json::MemberFilter& scan_members() {
    static const util::json::MemberFilter filter{
        "type",
        "payload.type",
        "payload.phase",
        "payload.message",
        "payload.thread_name",
        "payload.role",
        "payload.content[].type",
        "payload.content[].text",
        "payload.item.type",
        "payload.item.id",
        "payload.item.phase",
        "payload.item.content[].type",
        "payload.item.content[].text",
    };
    return filter;
}

const std::string* string_at(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is_commentary(const Json& object) {
    const std::string* phase = string_at(object, "phase");
    return phase && *phase == "commentary";
}

// Whether an assistant message or reply names a phase the transcript knows.
bool has_phase(const Json& object) {
    const std::string* phase = string_at(object, "phase");
    return phase && reader::normalized_phase(*phase);
}

std::string id_from_file_name(std::string name) {
    while (name.ends_with(".zst")) name.resize(name.size() - 4);
    while (name.ends_with(".jsonl")) name.resize(name.size() - 6);
    return name;
}

void fill_common(types::SessionMeta& meta, const SessionCandidate& candidate) {
    const std::string& path = candidate.path.native();
    meta.file_name = candidate.path.has_filename() ? candidate.path.filename().native() : "";
    meta.path = path;
    meta.cwd = candidate.meta.cwd;
    meta.created = candidate.meta.timestamp;
    meta.modified = candidate.activity_ms;
    meta.codex_app_list_rank = std::nullopt;
    meta.codex_app_list_scanned = 0;
    meta.codex_app_first_page_size = 50;
    meta.codex_app_first_page_position = 0;
    meta.codex_internal = candidate.internal;
    meta.codex_archived = candidate.archived;
}

std::expected<types::SessionMeta, std::string> database_summary(SessionCandidate& candidate,
                                                                const TitleIndex& index,
                                                                const sqlite::Connection* history) {
    if (!history) return std::unexpected(std::string(kHistoryDatabaseMissing));
    const storage::ThreadRecord& row = *candidate.thread;
    const auto failed = [](const std::string& message) {
        return std::unexpected("Cannot read Codex history summary: " + message);
    };
    auto stmt = sqlite::Statement::prepare(*history, kSummaryQuery);
    if (!stmt) return failed(stmt.error());
    if (auto bound = stmt->bind_text(1, row.id); !bound) return failed(bound.error());
    auto step = stmt->step();
    if (!step) return failed(step.error());
    if (!*step) return failed("no summary row");
    const auto count = stmt->integer(0);
    const auto bytes = stmt->integer(1);
    if (!count || !bytes) return failed("summary column is not an integer");

    types::SessionMeta meta;
    meta.id = row.id;
    if (const auto entry = index.find(row.id); entry != index.end()) {
        meta.title = entry->second.thread_name;
    } else if (!util::trim(row.title).empty()) {
        meta.title = row.title;
    } else {
        meta.title = kUntitledSession;
    }
    meta.size = candidate.size != 0 ? candidate.size
                                    : static_cast<std::uint64_t>(std::max<std::int64_t>(*bytes, 0));
    meta.message_count = static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
    fill_common(meta, candidate);
    return meta;
}

}  // namespace

SharedFpCache<ScanBody>& scan_body_cache() {
    // Never destroyed: a listing on another thread may outlive static destruction.
    static util::NoDestructor<SharedFpCache<ScanBody>> cache;
    return *cache;
}

ScanBody scan_body_uncached(const fs::path& path) {
    ScanBody body;
    auto lines = RolloutLines::open(path);
    if (!lines) return body;

    std::uint64_t users = 0, agents = 0, completed_users = 0, completed_agents = 0;
    std::unordered_set<std::string> counted_ids;
    // User texts of response items: how many, and the first that gives a title.
    std::uint64_t response_texts = 0;
    std::string response_title;
    // A reply event without a phase takes it from the assistant message of its turn that says
    // the same, before or (as Codex writes them) after it. Kept until paired, oldest first:
    // the answers with whether they are commentary, and the replies with whether their own
    // phase decided their count.
    std::vector<std::pair<std::string, bool>> answers;
    std::vector<std::pair<std::string, bool>> replies;
    constexpr std::size_t kKeptUnpaired = 64;
    const auto keep = [&](auto& kept, std::string text, bool flag) {
        if (kept.size() >= kKeptUnpaired) kept.erase(kept.begin());
        kept.emplace_back(std::move(text), flag);
    };
    const auto same_text = [](auto& kept, const std::string& text) {
        return std::find_if(kept.begin(), kept.end(),
                            [&](const auto& k) { return k.first == text; });
    };
    const auto take_title = [&](const Json& record) {
        if (!body.title.empty()) return;
        if (auto text = codex_user_text(record)) {
            std::string cleaned = clean_codex_title(*text);
            if (!cleaned.empty()) body.title = std::move(cleaned);
        }
    };

    while (auto line = (*lines)->next()) {
        if (!line->valid_utf8) break;
        if (util::trim(line->text).empty()) continue;
        if (!may_matter(line->text) &&
            ((answers.empty() && replies.empty()) || !may_mark_turn(line->text))) {
            continue;
        }
        const std::optional<Json> parsed = scan_members().parse(line->text);
        if (!parsed || !parsed->is_object()) continue;
        const Json& record = *parsed;
        const auto payload_it = record.find(keys::payload);
        if (payload_it == record.end()) continue;
        const Json& payload = *payload_it;
        const std::string* type = string_at(payload, "type");
        if (!type) continue;

        if (*type == kUserMessage) {
            ++users;
            take_title(record);
        } else if (*type == kAgentMessage) {
            bool commentary = is_commentary(payload);
            const bool own_phase = has_phase(payload);
            const std::string* message = string_at(payload, "message");
            bool paired = false;
            if (message && !answers.empty()) {
                const auto found = same_text(answers, *message);
                if (found != answers.end()) {
                    if (!own_phase) commentary = found->second;
                    answers.erase(found);
                    paired = true;
                }
            }
            // Counted now; an answer that comes later and makes it commentary takes it back.
            if (!commentary) ++agents;
            if (message && !paired) keep(replies, *message, own_phase);
        } else if (is_turn_marker(*type)) {
            answers.clear();
            replies.clear();
        } else if (*type == kItemCompleted) {
            const auto item_it = payload.find("item");
            if (item_it == payload.end()) continue;
            const Json& item = *item_it;
            const std::string* item_type = string_at(item, "type");
            if (item_type && *item_type == kItemUserMessage) {
                const std::string* id = string_at(item, "id");
                if (!id || counted_ids.insert(*id).second) ++completed_users;
                take_title(record);
            } else if (item_type && *item_type == kItemAgentMessage) {
                if (!is_commentary(item)) ++completed_agents;
            }
        } else if (*type == kThreadNameUpdated) {
            const std::string* name = string_at(payload, "thread_name");
            if (name && !util::trim(*name).empty())
                body.updated_name = std::string(util::trim(*name));
        } else {
            const std::string* record_type = string_at(record, "type");
            const std::string* role = string_at(payload, "role");
            if (record_type && *record_type == kResponseItem && *type == kMessage && role &&
                *role == "user") {
                if (auto text = codex_user_text(record)) {
                    ++response_texts;
                    if (response_title.empty()) response_title = clean_codex_title(*text);
                }
            } else if (record_type && *record_type == kResponseItem && *type == kMessage && role &&
                       *role == "assistant") {
                const auto content = payload.find("content");
                auto text = content_text(content != payload.end() ? &*content : nullptr);
                if (text && has_phase(payload)) {
                    const auto found = same_text(replies, *text);
                    if (found == replies.end()) {
                        keep(answers, std::move(*text), is_commentary(payload));
                    } else {
                        // A reply counted before its phase was known.
                        if (!found->second && is_commentary(payload)) --agents;
                        replies.erase(found);
                    }
                }
            }
        }
    }

    if (completed_users > 0) {
        body.messages = completed_users + completed_agents;
    } else if (users > 0) {
        body.messages = users + agents;
    } else {
        body.messages = response_texts;
        body.title = std::move(response_title);
    }
    return body;
}

ScanBody scan_body(const fs::path& path, std::uint64_t mtime_ms, std::uint64_t size) {
    auto body = scan_body_cache().get_or_compute(path.native(), mtime_ms, size, [&] {
        return std::optional<ScanBody>(scan_body_uncached(path));
    });
    return body ? std::move(*body) : ScanBody{};
}

std::expected<types::SessionMeta, std::string> summarize_candidate(
    SessionCandidate candidate, const TitleIndex& index, const sqlite::Connection* history) {
    const std::string& text = candidate.path.native();
    if (candidate.segments.size() <= 1 && candidate.has_history && candidate.thread &&
        (text.ends_with(".jsonl.zst") || text.starts_with("codex://"))) {
        return database_summary(candidate, index, history);
    }

    struct stat st {};
    std::uint64_t size = 0;
    if (::stat(candidate.path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t time = util::mtime_millis(candidate.path);
    const ScanBody body = scan_body(candidate.path, time, size);

    types::SessionMeta meta;
    meta.id =
        !candidate.meta.id.empty()
            ? candidate.meta.id
            : id_from_file_name(candidate.path.has_filename() ? candidate.path.filename().native()
                                                              : std::string());
    const auto entry = index.find(meta.id);
    if (entry != index.end()) {
        meta.title = entry->second.thread_name;
    } else if (body.updated_name) {
        meta.title = *body.updated_name;
    } else if (!body.title.empty()) {
        meta.title = body.title;
    } else {
        meta.title = kUntitledSession;
    }
    meta.message_count = body.messages;
    meta.size = size;

    if (candidate.segments.size() > 1) {
        meta.size = candidate.size;
        meta.message_count = 0;
        std::optional<std::string> renamed;
        std::string first_title;
        for (const RolloutSegment& segment : candidate.segments) {
            const ScanBody part = scan_body(segment.path, segment.mtime_ms, segment.size);
            meta.message_count += part.messages;
            if (part.updated_name) renamed = part.updated_name;
            if (first_title.empty()) first_title = part.title;
        }
        if (entry == index.end()) {
            if (renamed) {
                meta.title = *renamed;
            } else if (!first_title.empty()) {
                meta.title = first_title;
            }
        }
    }
    fill_common(meta, candidate);
    return meta;
}

std::expected<types::SessionPage, std::string> page_of(const fs::path& home,
                                                       std::vector<SessionCandidate> candidates,
                                                       std::string_view project,
                                                       std::uint64_t offset, std::uint64_t limit) {
    std::erase_if(candidates,
                  [&](const SessionCandidate& candidate) { return candidate.meta.cwd != project; });
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const SessionCandidate& a, const SessionCandidate& b) {
                         if (a.activity_ms != b.activity_ms) return a.activity_ms > b.activity_ms;
                         if (a.meta.id != b.meta.id) return a.meta.id < b.meta.id;
                         return path_order_less(a.path.native(), b.path.native());
                     });
    const std::shared_ptr<const TitleIndex> titles = title_index_in(home);
    const TitleIndex& index = *titles;
    auto connection = storage::history_connection(home);
    if (connection && !*connection) return std::unexpected(std::move(connection->error()));
    const sqlite::Connection* history = connection ? &**connection : nullptr;

    types::SessionPage page;
    page.total = candidates.size();
    if (offset >= candidates.size()) return page;
    const std::uint64_t end = offset + std::min<std::uint64_t>(limit, candidates.size() - offset);
    page.sessions.reserve(end - offset);
    for (std::uint64_t i = offset; i < end; ++i) {
        auto summary = summarize_candidate(std::move(candidates[i]), index, history);
        if (!summary) return std::unexpected(std::move(summary.error()));
        page.sessions.push_back(std::move(*summary));
    }
    return page;
}

std::expected<types::SessionPage, std::string> session_page_in(
    const fs::path& home, std::string_view project, std::uint64_t offset, std::uint64_t limit,
    bool include_internal, bool include_archived) {
    auto candidates = discover_sessions_in(home, include_internal, include_archived);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    return page_of(home, std::move(*candidates), project, offset, limit);
}

}  // namespace agents::codex
