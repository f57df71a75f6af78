#include "agents/codex/summaries.hpp"

#include <simdjson.h>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_set>

#include "agents/codex/format.hpp"
#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_builders.hpp"
#include "agents/codex/rollout_lines.hpp"
#include "agents/codex/user_text.hpp"
#include "agents/text_scan.hpp"
#include "engine/ranges.hpp"
#include "util/json_members.hpp"
#include "util/no_destructor.hpp"
#include "util/prefix_digest.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSummaryQuery =
    "SELECT COALESCE(SUM(json_extract(item_json, '$.type') IN ('userMessage','agentMessage')), "
    "0), COALESCE(SUM(length(CAST(item_json AS BLOB))), 0) FROM thread_items WHERE thread_id = "
    "?1";

// Whether `word` occurs in `line`; glibc's search passes long lines many times faster than a
// loop that stops at every occurrence of the word's first byte.
bool names_word(std::string_view line, std::string_view word) {
    return ::memmem(line.data(), line.size(), word.data(), word.size()) != nullptr;
}

// The scan looks only at these payload types, at user message records and at assistant
// messages with a phase; a line that names none of them cannot change the result and is
// not parsed.
bool may_matter(std::string_view line) {
    constexpr std::array<std::string_view, 9> kWords = {
        "user_message",           "agent_message", "item_completed",
        "thread_name_updated",    "\"user\"",      "\"phase\"",
        kInterAgentCommunication, "_review_mode",  kTranscriptSegment};
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return names_word(line, word); });
}

// A turn's start or end, which drops the answers whose replies never came.
bool may_mark_turn(std::string_view line) {
    constexpr std::array<std::string_view, 4> kWords = {"task_started", "turn_started",
                                                        "task_complete", "turn_aborted"};
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return names_word(line, word); });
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
        // What decides whether a message between agents is shown, and its text.
        "payload.author",
        "payload.text",
        "payload.content",
    };
    return filter;
}

const std::string* string_at(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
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
    if (candidate.meta.history_base) {
        meta.codex_forked_from = candidate.meta.history_base->thread_id;
    } else if (candidate.meta.parent && !candidate.meta.spawn_parent) {
        meta.codex_forked_from = *candidate.meta.parent;
    }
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

SharedFpCache<ScanEntry>& scan_body_cache() {
    // Never destroyed: a listing on another thread may outlive static destruction.
    static util::NoDestructor<SharedFpCache<ScanEntry>> cache;
    return *cache;
}

namespace {

// What the count reads of one line. A member is present when the line's last member of that
// name is a string, as the whole parse keeps them (a later duplicate replaces an earlier one).
struct CountFields {
    std::optional<std::string_view> record_type, type, phase, message, thread_name, role;
    std::optional<std::string_view> item_type, item_id, item_phase;
    // The joined texts of a message item's content (content_text), read only for the user's
    // and the assistant's messages of response items, the only ones counted by their text.
    std::optional<std::string> content;

    // Empty again: cheaper than a fresh one, which the compiler clears byte by byte.
    void clear() {
        for (auto* text : {&record_type, &type, &phase, &message, &thread_name, &role, &item_type,
                           &item_id, &item_phase})
            text->reset();
        content.reset();
    }
};

bool counted_by_content(const CountFields& f) {
    return f.type && *f.type == kMessage && f.record_type && *f.record_type == kResponseItem &&
           f.role && (*f.role == "user" || *f.role == "assistant");
}

std::optional<std::string_view> count_text_at(const Json& object, const char* key) {
    const std::string* text = string_at(object, key);
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

CountFields fields_of(const Json& record) {
    CountFields f;
    const auto payload_it = record.find(keys::payload);
    if (payload_it == record.end()) return f;
    const Json& payload = *payload_it;
    f.record_type = count_text_at(record, "type");
    f.type = count_text_at(payload, "type");
    f.phase = count_text_at(payload, "phase");
    f.message = count_text_at(payload, "message");
    f.thread_name = count_text_at(payload, "thread_name");
    f.role = count_text_at(payload, "role");
    if (payload.is_object()) {
        if (const auto item = payload.find("item"); item != payload.end()) {
            f.item_type = count_text_at(*item, "type");
            f.item_id = count_text_at(*item, "id");
            f.item_phase = count_text_at(*item, "phase");
        }
    }
    if (counted_by_content(f)) f.content = content_text(member(payload, "content"));
    return f;
}

bool phase_is_commentary(std::optional<std::string_view> phase) {
    return phase && *phase == "commentary";
}

bool phase_is_known(std::optional<std::string_view> phase) {
    return phase && reader::normalized_phase(*phase);
}

// The payload types the count acts on; a line of any other payload type changes nothing.
bool counted_payload_type(std::string_view type) {
    return type == kUserMessage || type == kAgentMessage || is_turn_marker(type) ||
           type == kItemCompleted || type == kThreadNameUpdated || type == kMessage ||
           type == kEnteredReviewMode || type == kExitedReviewMode || type == kTranscriptSegment;
}

// A review's findings, which the count reads whole: they are shown only with an output.
bool review_finished(const CountFields& f) {
    return f.type == kExitedReviewMode ||
           (f.type == kItemCompleted && f.item_type == kItemExitedReviewMode);
}

// Words spoken in a voice session, which the count reads whole for their text.
bool spoken(const CountFields& f) {
    return f.record_type == kRealtimeItem && f.type == kTranscriptSegment;
}

}  // namespace

// What the count of a rollout's lines holds beside the ids and pairs it keeps: one
// definition for the count and for what a scan keeps to go on from, so that nothing counted
// is left out of a resumed scan.
struct ScanTally {
    ScanBody body;
    std::uint64_t users = 0, agents = 0, completed_users = 0, completed_agents = 0;
    // User texts of response items: how many, and the first that gives a title.
    std::uint64_t response_texts = 0;
    std::string response_title;
    // Messages between agents, and the title the first of them gives.
    std::uint64_t inter_agent = 0;
    std::string inter_agent_title;
    // Reviews started, and reviews finished with their output.
    std::uint64_t reviews = 0;
    // Words spoken in a voice session.
    std::uint64_t spoken = 0;
};

// What BodyCount has counted, in a form that holds no room beyond its texts: kept with a
// scan's resume place.
struct ScanFold {
    ScanTally tally;
    std::vector<std::string> counted_ids;
    std::vector<std::pair<std::string, bool>> answers, replies;  // oldest first

    std::uint64_t bytes() const;
};

namespace {

// The room one kept text of a pair takes, in the count and in its fold alike.
std::uint64_t kept_pair_bytes(std::string_view text) {
    return sizeof(std::pair<std::string, bool>) + text.size();
}

// What a fold of `tally`, `ids` and kept pairs of `kept` bytes holds: the one measure of the
// count's copy and of the copy itself.
template <typename Ids>
std::uint64_t fold_bytes_of(const ScanTally& tally, const Ids& ids, std::uint64_t kept) {
    std::uint64_t n = sizeof(ScanFold) + tally.body.title.size() + tally.response_title.size() +
                      tally.inter_agent_title.size() +
                      (tally.body.updated_name ? tally.body.updated_name->size() : 0) + kept;
    for (const std::string& id : ids) n += sizeof(std::string) + id.size();
    return n;
}

}  // namespace

std::uint64_t ScanFold::bytes() const {
    std::uint64_t kept = 0;
    for (const auto* pairs : {&answers, &replies})
        for (const auto& [text, flag] : *pairs) kept += kept_pair_bytes(text);
    return fold_bytes_of(tally, counted_ids, kept);
}

namespace {

class BodyCount {
  public:
    BodyCount() = default;
    // Going on from what an earlier count of the same lines had counted.
    explicit BodyCount(const ScanFold& fold)
        : t_(fold.tally), counted_ids_(fold.counted_ids.begin(), fold.counted_ids.end()) {
        for (const auto& [text, flag] : fold.answers) answers_.keep(text, flag);
        for (const auto& [text, flag] : fold.replies) replies_.keep(text, flag);
    }

    // What fold().bytes() would be, without the copy.
    std::uint64_t fold_bytes() const {
        return fold_bytes_of(t_, counted_ids_, answers_.bytes() + replies_.bytes());
    }

    ScanFold fold() const {
        ScanFold f{.tally = t_,
                   .counted_ids = {counted_ids_.begin(), counted_ids_.end()},
                   .answers = {},
                   .replies = {}};
        answers_.save(f.answers);
        replies_.save(f.replies);
        return f;
    }
    // Whether taking `f` needs the line's parsed members (for the title, until there is
    // one), which `take` is then given.
    bool needs_record(const CountFields& f) const {
        if (f.record_type == kInterAgentCommunication) return true;
        if (review_finished(f) || spoken(f)) return true;
        if (!f.type || !t_.body.title.empty()) return false;
        return *f.type == kUserMessage ||
               (*f.type == kItemCompleted && f.item_type && *f.item_type == kItemUserMessage);
    }

    // Whether a turn's start or end would drop something kept.
    bool pairs_pending() const { return !answers_.empty() || !replies_.empty(); }

    void take(const CountFields& f, const Json* record) {
        if (f.record_type == kInterAgentCommunication) return take_inter_agent(record);
        if (f.record_type == kRealtimeItem) return take_spoken(f, record);
        if (!f.type) return;
        const std::string_view type = *f.type;
        if (type == kUserMessage) {
            ++t_.users;
            take_title(record);
        } else if (type == kAgentMessage) {
            bool commentary = phase_is_commentary(f.phase);
            const bool own_phase = phase_is_known(f.phase);
            bool paired = false;
            if (f.message && !answers_.empty()) {
                if (const std::size_t found = answers_.find(*f.message); found != Kept::npos) {
                    if (!own_phase) commentary = answers_.flag(found);
                    answers_.erase(found);
                    paired = true;
                }
            }
            // Counted now; an answer that comes later and makes it commentary takes it back.
            if (!commentary) ++t_.agents;
            if (f.message && !paired) replies_.keep(*f.message, own_phase);
        } else if (is_turn_marker(type)) {
            answers_.clear();
            replies_.clear();
        } else if (type == kItemCompleted) {
            if (f.item_type && *f.item_type == kItemUserMessage) {
                if (!f.item_id || counted_ids_.emplace(*f.item_id).second) ++t_.completed_users;
                take_title(record);
            } else if (f.item_type && *f.item_type == kItemAgentMessage) {
                if (!phase_is_commentary(f.item_phase)) ++t_.completed_agents;
            } else if (f.item_type && *f.item_type == kItemEnteredReviewMode) {
                ++t_.reviews;
            } else if (f.item_type && *f.item_type == kItemExitedReviewMode) {
                const Json* item = record ? member_at(*record, {keys::payload, "item"}) : nullptr;
                if (item && rollout::build_review_finished(*item)) ++t_.reviews;
            }
        } else if (type == kEnteredReviewMode) {
            ++t_.reviews;
        } else if (type == kExitedReviewMode) {
            // Shown when the review ended with its output.
            const Json* payload = record ? member(*record, keys::payload) : nullptr;
            if (payload && rollout::build_review_finished(*payload)) ++t_.reviews;
        } else if (type == kThreadNameUpdated) {
            if (f.thread_name && !util::trim(*f.thread_name).empty())
                t_.body.updated_name = std::string(util::trim(*f.thread_name));
        } else if (counted_by_content(f) && *f.role == "user") {
            // The user text of a response item is its content's text.
            if (f.content) {
                ++t_.response_texts;
                if (t_.response_title.empty()) t_.response_title = clean_codex_title(*f.content);
            }
        } else if (counted_by_content(f)) {
            if (!f.content || !phase_is_known(f.phase)) return;
            const std::size_t found = replies_.find(*f.content);
            if (found == Kept::npos) {
                answers_.keep(*f.content, phase_is_commentary(f.phase));
            } else {
                // A reply counted before its phase was known.
                if (!replies_.flag(found) && phase_is_commentary(f.phase)) --t_.agents;
                replies_.erase(found);
            }
        }
    }

    ScanBody finish() && {
        // A message between agents is shown wherever it stands. In a thread that another
        // agent started it is the task, which plays the prompt's part: the replies to it
        // count, and it titles a thread that has no prompt of its own.
        if (t_.completed_users > 0) {
            t_.body.messages = t_.completed_users + t_.completed_agents + t_.inter_agent;
        } else if (t_.users > 0) {
            t_.body.messages = t_.users + t_.agents + t_.inter_agent;
        } else if (t_.inter_agent > 0) {
            t_.body.messages = t_.inter_agent + (t_.agents > 0 ? t_.agents : t_.completed_agents);
        } else {
            t_.body.messages = t_.response_texts;
            t_.body.title = std::move(t_.response_title);
        }
        // A review's start and its findings, and words spoken, are shown whatever else the
        // thread holds.
        t_.body.messages += t_.reviews + t_.spoken;
        if (t_.body.title.empty()) t_.body.title = std::move(t_.inter_agent_title);
        return std::move(t_.body);
    }

  private:
    // Kept until paired, oldest first: a text with whether an answer is commentary, or
    // whether a reply's own phase decided its count. At most kKeptUnpaired, the oldest
    // dropped first. A file of millions of short replies keeps each one for a while, so the
    // slots are a ring whose strings are written over in place rather than made anew.
    class Kept {
      public:
        static constexpr std::size_t npos = static_cast<std::size_t>(-1);
        bool empty() const { return size_ == 0; }
        void keep(std::string_view text, bool flag) {
            if (size_ == kKeptUnpaired) {
                head_ = (head_ + 1) % kKeptUnpaired;
                --size_;
            }
            Slot& slot = at(size_++);
            long_kept_ = long_kept_ || text.size() > kRoomKept;
            slot.text.assign(text);
            slot.flag = flag;
        }
        // The position of the oldest text equal to `text`, or npos.
        // As ScanFold counts them.
        std::uint64_t bytes() const {
            std::uint64_t n = 0;
            for (std::size_t i = 0; i < size_; ++i) n += kept_pair_bytes(at(i).text);
            return n;
        }
        std::size_t find(std::string_view text) const {
            for (std::size_t i = 0; i < size_; ++i)
                if (at(i).text == text) return i;
            return npos;
        }
        bool flag(std::size_t i) const { return at(i).flag; }
        void save(std::vector<std::pair<std::string, bool>>& out) const {
            out.reserve(size_);
            for (std::size_t i = 0; i < size_; ++i) out.emplace_back(at(i).text, at(i).flag);
        }
        void erase(std::size_t i) {
            for (; i + 1 < size_; ++i) std::swap(at(i), at(i + 1));
            --size_;
        }
        // Emptied at a turn's edge; a long text's room is given back then, so a few long
        // answers do not stay held for the rest of the file.
        void clear() {
            if (long_kept_) {
                for (Slot& slot : slots_)
                    if (slot.text.capacity() > kRoomKept) std::string().swap(slot.text);
                long_kept_ = false;
            }
            size_ = 0;
        }

      private:
        static constexpr std::size_t kKeptUnpaired = 64;
        static constexpr std::size_t kRoomKept = 4096;
        struct Slot {
            std::string text;
            bool flag = false;
        };
        Slot& at(std::size_t i) { return slots_[(head_ + i) % kKeptUnpaired]; }
        const Slot& at(std::size_t i) const { return slots_[(head_ + i) % kKeptUnpaired]; }
        std::array<Slot, kKeptUnpaired> slots_;
        std::size_t head_ = 0, size_ = 0;
        bool long_kept_ = false;
    };
    // A message between agents counts when the transcript shows it; the first that gives a
    // title is kept for a thread without one.
    void take_inter_agent(const Json* record) {
        const Json* payload = record ? member(*record, keys::payload) : nullptr;
        if (payload == nullptr) return;
        const std::optional<types::Block> block = reader::feedback(*payload);
        if (!block) return;
        ++t_.inter_agent;
        if (t_.inter_agent_title.empty() && block->text) {
            t_.inter_agent_title = clean_codex_title(*block->text);
        }
    }

    void take_spoken(const CountFields& f, const Json* record) {
        if (!spoken(f)) return;
        const Json* payload = record ? member(*record, keys::payload) : nullptr;
        if (payload && rollout::build_spoken(*payload)) ++t_.spoken;
    }

    void take_title(const Json* record) {
        if (!record || !t_.body.title.empty()) return;
        if (auto text = codex_user_text(*record)) {
            std::string cleaned = clean_codex_title(*text);
            if (!cleaned.empty()) t_.body.title = std::move(cleaned);
        }
    }

    ScanTally t_;
    std::unordered_set<std::string> counted_ids_;
    // A reply event without a phase takes it from the assistant message of its turn that says
    // the same, before or (as Codex writes them) after it.
    Kept answers_;
    Kept replies_;
};

// Whether the scan parses a line at all: it names something the count looks at, or a turn's
// start or end while a pair is pending.
bool scan_reads(std::string_view line, const BodyCount& count) {
    return may_matter(line) || (count.pairs_pending() && may_mark_turn(line));
}

// The parse every line the word test lets through is given, as the count always read it.
void take_parsed(BodyCount& count, std::string_view line) {
    const std::optional<Json> parsed = scan_members().parse(line);
    if (!parsed || !parsed->is_object()) return;
    const CountFields f = fields_of(*parsed);
    if (review_finished(f) || spoken(f)) {
        // Few, and read whole: their members beyond those the scan keeps decide whether
        // they are shown.
        const std::optional<Json> whole = parse_json_lossy(line);
        if (whole && whole->is_object()) count.take(fields_of(*whole), &*whole);
        return;
    }
    count.take(f, &*parsed);
}

bool listing_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What the bytes of a line tell of its payload types (every "type" member of every "payload"
// member, so that a duplicate cannot hide; names and values with escapes decoded).
enum class PayloadBytes {
    none,     // certainly no payload type the count acts on: the parse would change nothing
    counted,  // some that the word test names whenever the line holds no escape
    unsure,   // a message item (whose word test reads its role), or bytes not understood
};

// A line that is no well-formed JSON may be answered anyhow, since the parse refuses it.
PayloadBytes payload_bytes(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && listing_space(line[i])) ++i;
    if (i >= line.size() || line[i] != '{') return PayloadBytes::unsure;
    ++i;
    // Depth 1 is the record, depth 2 a member's value; `in_payload` while that value is a
    // payload object. A name is expected after the opening brace and each comma of either.
    std::size_t depth = 1;
    bool in_payload = false;
    bool expect_name = true;
    bool counted = false;
    // A string's text: its bytes, or what they decode to when they hold an escape.
    std::string decoded_name, decoded_type;
    const auto string_text = [&](std::size_t open, std::size_t close,
                                 std::string& decoded) -> std::optional<std::string_view> {
        const std::string_view body = line.substr(open + 1, close - open - 1);
        if (std::memchr(body.data(), '\\', body.size()) == nullptr) return body;
        std::optional<std::string> text = util::decode_json_string(body);
        if (!text) return std::nullopt;
        decoded = std::move(*text);
        return std::string_view(decoded);
    };
    const auto value_start = [&](std::size_t from) {
        while (from < line.size() && listing_space(line[from])) ++from;
        if (from >= line.size() || line[from] != ':') return std::string_view::npos;
        ++from;
        while (from < line.size() && listing_space(line[from])) ++from;
        return from < line.size() ? from : std::string_view::npos;
    };
    while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
            const std::size_t end = text_scan::json_string_end(line, i);
            if (end == std::string_view::npos) return PayloadBytes::unsure;
            const bool name = expect_name && (depth == 1 || (depth == 2 && in_payload));
            if (!name) {
                i = end + 1;
                continue;
            }
            expect_name = false;
            const std::optional<std::string_view> key = string_text(i, end, decoded_name);
            if (!key) return PayloadBytes::unsure;
            const std::size_t value = value_start(end + 1);
            if (value == std::string_view::npos) return PayloadBytes::unsure;
            i = value;
            if (depth == 1 && *key == "type" && line[value] == '"') {
                // The record type of a message between agents, whose payload has no type.
                const std::size_t close = text_scan::json_string_end(line, value);
                if (close == std::string_view::npos) return PayloadBytes::unsure;
                const std::optional<std::string_view> type =
                    string_text(value, close, decoded_type);
                if (!type) return PayloadBytes::unsure;
                counted = counted || *type == kInterAgentCommunication;
                i = close + 1;
            } else if (depth == 1 && *key == keys::payload && line[value] == '{') {
                depth = 2;
                in_payload = true;
                expect_name = true;
                ++i;
            } else if (depth == 2 && *key == "type" && line[value] == '"') {
                const std::size_t close = text_scan::json_string_end(line, value);
                if (close == std::string_view::npos) return PayloadBytes::unsure;
                const std::optional<std::string_view> type =
                    string_text(value, close, decoded_type);
                if (!type || *type == kMessage) return PayloadBytes::unsure;
                counted = counted || counted_payload_type(*type);
                i = close + 1;
            }
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return counted ? PayloadBytes::counted : PayloadBytes::none;
            if (depth == 1) in_payload = false;
        } else if (c == ',' && (depth == 1 || (depth == 2 && in_payload))) {
            expect_name = true;
        }
        ++i;
    }
    return PayloadBytes::unsure;
}

// The longest line read by the validating parser; longer ones (rare, and mostly records the
// count passes over) go to the whole parse when their bytes do not rule them out.
constexpr std::size_t kDomLine = 64 * 1024;
// Lines up to this length go to the validating parser straight away: for them it costs
// little more than reading their bytes to rule them out.
constexpr std::size_t kReadAtOnce = 1024;
// Far below the whole parse's limit, so that the validating parser refuses every line the
// whole parse refuses for its depth.
constexpr std::size_t kDomDepth = 64;

std::optional<std::string_view> dom_text(simdjson::dom::element value) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
}

// content_text of a parsed value: the non-blank texts of the content's text items, joined by
// line feeds; a member named twice counts by its last value, as in the parse.
std::optional<std::string> dom_content_text(simdjson::dom::element value) {
    simdjson::dom::array items;
    if (value.get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
    std::optional<std::string> joined;
    for (const simdjson::dom::element item : items) {
        simdjson::dom::object fields;
        if (item.get_object().get(fields) != simdjson::SUCCESS) continue;
        std::optional<std::string_view> type, text;
        for (const auto member : fields) {
            if (member.key == "type") type = dom_text(member.value);
            if (member.key == "text") text = dom_text(member.value);
        }
        if (!type ||
            (*type != "text" && *type != "Text" && *type != kOutputText && *type != kInputText)) {
            continue;
        }
        if (!text || !non_blank(*text)) continue;
        if (joined) {
            joined->push_back('\n');
            joined->append(*text);
        } else {
            joined.emplace(*text);
        }
    }
    return joined;
}

enum class Named { other, type, phase, message, thread_name, role, item, content, id, payload };

// Whether `key` is `name`, compared at the name's own length (which the compiler then
// compares inline: this runs for every member name of every short line).
template <std::size_t N>
bool key_is(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

Named count_name(std::string_view key) {
    const auto is = [&](const auto& name, Named n) { return key_is(key, name) ? n : Named::other; };
    switch (key.size()) {
        case 2:
            return is("id", Named::id);
        case 4:
            return key[0] == 't'   ? is("type", Named::type)
                   : key[0] == 'r' ? is("role", Named::role)
                                   : is("item", Named::item);
        case 5:
            return is("phase", Named::phase);
        case 7:
            return key[0] == 'm'   ? is("message", Named::message)
                   : key[0] == 'c' ? is("content", Named::content)
                                   : is("payload", Named::payload);
        case 11:
            return is("thread_name", Named::thread_name);
        default:
            return Named::other;
    }
}

// The text member of `f` that a payload member of this name fills, or null: both readers of
// a line (the parser's and the one straight from its bytes) keep the same members.
[[gnu::always_inline]] inline std::optional<std::string_view>* payload_text(CountFields& f,
                                                                            Named name) {
    switch (name) {
        case Named::type:
            return &f.type;
        case Named::phase:
            return &f.phase;
        case Named::message:
            return &f.message;
        case Named::thread_name:
            return &f.thread_name;
        case Named::role:
            return &f.role;
        default:
            return nullptr;
    }
}

// The fields of a line read by simdjson's validating parser into `f` (left as it was), or
// false when the parser refuses the line: the whole parse decides then. It refuses no less
// than the whole parse does (both hold to the JSON grammar; the whole parse alone takes
// integers past 64 bits and a byte-order mark), so a line it takes is one the whole parse
// takes with the same members.
bool dom_fields(simdjson::dom::parser& parser, std::string_view line, CountFields& f) {
    simdjson::dom::element doc;
    if (parser.parse(line.data(), line.size(), false).get(doc) != simdjson::SUCCESS) return false;
    simdjson::dom::object record;
    if (doc.get_object().get(record) != simdjson::SUCCESS) return true;
    std::optional<simdjson::dom::element> payload;
    std::optional<std::string_view> record_type;
    for (const auto member : record) {
        const Named name = count_name(member.key);
        if (name == Named::type) record_type = dom_text(member.value);
        if (name == Named::payload) payload = member.value;
    }
    if (!payload) return true;
    f.record_type = record_type;
    simdjson::dom::object fields;
    if (payload->get_object().get(fields) != simdjson::SUCCESS) return true;
    std::optional<simdjson::dom::element> item, content;
    for (const auto member : fields) {
        const Named name = count_name(member.key);
        if (auto* out = payload_text(f, name)) {
            *out = dom_text(member.value);
        } else if (name == Named::item) {
            item = member.value;
        } else if (name == Named::content) {
            content = member.value;
        }
    }
    if (content && counted_by_content(f)) f.content = dom_content_text(*content);
    simdjson::dom::object item_fields;
    if (item && item->get_object().get(item_fields) == simdjson::SUCCESS) {
        for (const auto member : item_fields) {
            const Named name = count_name(member.key);
            if (name == Named::type) f.item_type = dom_text(member.value);
            if (name == Named::id) f.item_id = dom_text(member.value);
            if (name == Named::phase) f.item_phase = dom_text(member.value);
        }
    }
    return true;
}

// The fields of a short line read straight from its bytes (plain_fields, below), for the one
// form most lines are written in: an object whose strings hold no escape and no control
// character, whose numbers have at most 15 digits on either side of the point and no
// exponent, nested at most 32 deep; its "type" and "payload" and the payload's members the
// count reads each named once, and the payload an object without an "item" or "content"
// (whose reading is left to the parser). Such a line is JSON to the whole parse with exactly
// these members: it is a strict part of the grammar that parse reads (the bytes are known to
// be UTF-8 before), each number is finite there, and no member it keeps has a twin that
// could replace it. Anything else is refused, and the validating parser decides.
// The reading goes from byte to byte with the position passed along, never kept in an
// object: it runs over every short line, and a position held in memory between steps costs
// more than the steps.
namespace plain {

using At = const char*;

constexpr int kDepth = 32;

[[gnu::always_inline]] inline At space(At p, At end) {
    // Most lines are written without any: the common byte answers at once.
    while (p < end && static_cast<unsigned char>(*p) <= ' ' && listing_space(*p)) ++p;
    return p;
}

// Whether the line holds no backslash and no byte below 0x20 anywhere: then every string in
// it is plain, and closes at the next quote.
bool plain_bytes(At p, At end) {
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i high = _mm_set1_epi8(static_cast<char>(0xE0));
    __m128i stops = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        stops = _mm_or_si128(stops, _mm_cmpeq_epi8(bytes, backslash));
        stops =
            _mm_or_si128(stops, _mm_cmpeq_epi8(_mm_and_si128(bytes, high), _mm_setzero_si128()));
    }
    if (_mm_movemask_epi8(stops) != 0) return false;
#endif
    for (; p < end; ++p)
        if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
    return true;
}

// The closing quote of the string that opens at `p` (the line's bytes are plain), or null.
[[gnu::always_inline]] inline At close_quote(At p, At end) {
    ++p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    for (; end - p >= 16; p += 16) {
        const int hits = _mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), quote));
        if (hits != 0) return p + std::countr_zero(static_cast<unsigned>(hits));
    }
#endif
    while (p < end && *p != '"') ++p;
    return p < end ? p : nullptr;
}

At digits(At p, At end, std::size_t most) {
    const At from = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > from && static_cast<std::size_t>(p - from) <= most ? p : nullptr;
}

At number(At p, At end) {
    if (p < end && *p == '-') ++p;
    if (p < end && *p == '0') {
        ++p;
    } else if (p >= end || *p < '1' || *p > '9' || !(p = digits(p, end, 15))) {
        return nullptr;
    }
    if (p < end && *p == '.' && !(p = digits(p + 1, end, 15))) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) return nullptr;
    return p;
}

At word(At p, At end, std::string_view w) {
    if (static_cast<std::size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w)
        return nullptr;
    return p + w.size();
}

// The members of an object whose opening brace is passed: each name is handed to `member`
// with the start of its value, and answers where the value ends (null: not of the form).
// Past the closing brace, or null.
template <typename Member>
[[gnu::always_inline]] inline At members(At p, At end, Member&& member) {
    p = space(p, end);
    if (p < end && *p == '}') return p + 1;
    for (;;) {
        p = space(p, end);
        if (p >= end || *p != '"') return nullptr;
        const At close = close_quote(p, end);
        if (!close) return nullptr;
        const std::string_view key(p + 1, static_cast<std::size_t>(close - p - 1));
        p = space(close + 1, end);
        if (p >= end || *p != ':') return nullptr;
        p = space(p + 1, end);
        if (p >= end || !(p = member(key, p))) return nullptr;
        p = space(p, end);
        if (p >= end) return nullptr;
        const char c = *p++;
        if (c == '}') return p;
        if (c != ',') return nullptr;
    }
}

// Past any value starting at `p`, at the given depth of nesting, or null.
At skip(At p, At end, int depth) {
    switch (*p) {
        case '"': {
            const At close = close_quote(p, end);
            return close ? close + 1 : nullptr;
        }
        case '{':
            if (depth >= kDepth) return nullptr;
            return members(p + 1, end,
                           [&](std::string_view, At value) { return skip(value, end, depth + 1); });
        case '[': {
            if (depth >= kDepth) return nullptr;
            p = space(p + 1, end);
            if (p < end && *p == ']') return p + 1;
            for (;;) {
                p = space(p, end);
                if (p >= end || !(p = skip(p, end, depth + 1))) return nullptr;
                p = space(p, end);
                if (p >= end) return nullptr;
                const char c = *p++;
                if (c == ']') return p;
                if (c != ',') return nullptr;
            }
        }
        case 't':
            return word(p, end, "true");
        case 'f':
            return word(p, end, "false");
        case 'n':
            return word(p, end, "null");
        default:
            return number(p, end);
    }
}

// A member the count reads: its text when it is a string, nothing (as in the parse) when it
// is any other value.
[[gnu::always_inline]] inline At text_or_skip(At p, At end, std::optional<std::string_view>& out,
                                              int depth) {
    if (*p != '"') {
        out.reset();
        return skip(p, end, depth);
    }
    const At close = close_quote(p, end);
    if (!close) return nullptr;
    out = std::string_view(p + 1, static_cast<std::size_t>(close - p - 1));
    return close + 1;
}

At payload(At p, At end, CountFields& f) {
    unsigned seen = 0;
    return members(p, end, [&](std::string_view key, At value) -> At {
        const Named name = count_name(key);
        if (name == Named::item || name == Named::content) return nullptr;
        std::optional<std::string_view>* const out = payload_text(f, name);
        if (!out) return skip(value, end, 2);
        const unsigned bit = 1u << static_cast<unsigned>(name);
        if (seen & bit) return nullptr;
        seen |= bit;
        return text_or_skip(value, end, *out, 2);
    });
}

}  // namespace plain

// Reads `line` into `f`, which must be empty; false (with `f` empty again) when the line is
// not of the form. `known` is what the line's reader saw of its bytes, looked at again only
// when it did not look.
bool plain_fields(std::string_view line, storage::RolloutLine::Plain known, CountFields& f) {
    using plain::At;
    using Plain = storage::RolloutLine::Plain;
    At p = line.data();
    const At end = p + line.size();
    if (known == Plain::no || (known == Plain::unknown && !plain::plain_bytes(p, end)))
        return false;
    p = plain::space(p, end);
    bool type_seen = false, payload_seen = false;
    if (p < end && *p == '{') {
        p = plain::members(p + 1, end, [&](std::string_view key, At value) -> At {
            if (key_is(key, "type")) {
                if (type_seen) return nullptr;
                type_seen = true;
                return plain::text_or_skip(value, end, f.record_type, 1);
            }
            if (key_is(key, "payload")) {
                if (payload_seen || *value != '{') return nullptr;
                payload_seen = true;
                return plain::payload(value + 1, end, f);
            }
            return plain::skip(value, end, 1);
        });
    } else {
        p = nullptr;
    }
    if (!p || plain::space(p, end) != end) {
        f.clear();
        return false;
    }
    if (!payload_seen) f.record_type.reset();
    return true;
}

simdjson::dom::parser& listing_parser() {
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser p;
        // Left without room when memory is short: every line then goes to the whole parse.
        if (p.allocate(kDomLine, kDomDepth) != simdjson::SUCCESS) return simdjson::dom::parser();
        return p;
    }();
    return parser;
}

}  // namespace

// What the fields of a line read whole say of it, as payload_bytes says it of its bytes.
PayloadBytes payload_of(const CountFields& f) {
    if (f.record_type == kInterAgentCommunication) return PayloadBytes::counted;
    if (!f.type || !counted_payload_type(*f.type)) return PayloadBytes::none;
    return *f.type == kMessage ? PayloadBytes::unsure : PayloadBytes::counted;
}

struct ScanResume {
    std::uint64_t device = 0, inode = 0;
    std::uint64_t size = 0;  // the file's size in the fingerprint of the scan
    bool compressed = false;
    RolloutLines::Place place;
    // The file's bytes before the place (compressed ones of a compressed file): a scan goes on
    // from the place only while every one of them is still there as it was.
    util::PrefixDigest prefix;
    ScanFold fold;  // what the scan had counted at the place
    std::uint64_t bytes = 0;
};

std::uint64_t ScanEntry::shed_bytes() const {
    return resume ? resume->bytes : 0;
}

namespace {

// What a scan keeps to go on from at most: the count of a long turn's pending answers, or
// of a thread of thousands of prompts, is read from the start again instead.
constexpr std::uint64_t kScanResumeBytes = std::uint64_t{64} << 10;
// A compressed scan copies its count at a frame's end at most once for this many decoded
// bytes: a file of small frames is not copied for each, and a later scan that goes on from
// an earlier copy decodes this much again at most, besides the frames after it.
constexpr std::uint64_t kFoldCopyGap = std::uint64_t{1} << 20;

// The places of a scan where its count may be taken up again: the last one passed with the
// count as it stood there. A line that changes the count ends the count's hold on the
// place before it; a line with no line feed (the file's end, which may still grow) may
// change, so the count is copied before it.
class ScanMarks {
  public:
    ScanMarks(bool compressed, const RolloutLines::Place& start)
        : compressed_(compressed), clean_(start) {}

    // Before the line that starts `at` (or at the end of the lines read whole).
    void reach(RolloutLines& lines, std::uint64_t at) {
        const auto place = lines.passed(at);
        if (place && (!changed_ || place->decoded > changed_at_)) clean_ = place;
    }

    // Before the line that starts at `start` changes the count.
    void change(const BodyCount& count, std::uint64_t start, bool fed) {
        if (clean_ &&
            (!fed || (compressed_ &&
                      (!copied_ || clean_->decoded >= copied_->first.decoded + kFoldCopyGap))))
            copy(count);
        clean_.reset();
        changed_ = true;
        changed_at_ = start;
    }

    // The place and count a later scan may go on from.
    std::optional<std::pair<RolloutLines::Place, ScanFold>> last(const BodyCount& count) {
        if (clean_) {
            copy(count);
            clean_.reset();
        }
        return std::move(copied_);
    }

  private:
    // A count too large to keep is not copied; an earlier copy stays, from which a later
    // scan may still go on.
    void copy(const BodyCount& count) {
        if (count.fold_bytes() <= kScanResumeBytes) copied_.emplace(*clean_, count.fold());
    }

    bool compressed_;
    std::optional<RolloutLines::Place> clean_;
    std::optional<std::pair<RolloutLines::Place, ScanFold>> copied_;
    bool changed_ = false;
    std::uint64_t changed_at_ = 0;
};

// Counts the lines of `lines` into `count`; `marks`, when given, follows where the count
// may be taken up again. True when the scan stopped at a line that is not valid UTF-8.
bool count_rollout_lines(RolloutLines& lines, BodyCount& count, ScanMarks* marks) {
    simdjson::dom::parser& parser = listing_parser();
    // One for every line, emptied before each.
    CountFields f;
    while (auto line = lines.next()) {
        if (marks) marks->reach(lines, lines.line_start());
        if (!line->valid_utf8) return true;
        const std::string_view text = line->text;
        // A short line is read by the validating parser at once. A longer one is first ruled
        // out from its bytes when it gives no message, as most do (tool outputs, reasoning,
        // compactions), and read by the parser only when it may.
        const bool fits = text.size() <= parser.capacity();
        f.clear();
        // Whether the parser read the line, and whether it took it.
        bool read = false, taken = false;
        // Whether the strict reader of short lines took it: then it holds no backslash.
        bool from_bytes = false;
        if (fits && text.size() <= kReadAtOnce) {
            from_bytes = plain_fields(text, line->plain, f);
            taken = from_bytes || dom_fields(parser, text, f);
            read = true;
        }
        const PayloadBytes kind = !read   ? payload_bytes(text)
                                  : taken ? payload_of(f)
                                          : PayloadBytes::unsure;
        if (kind == PayloadBytes::none) continue;
        // The word test the parse has always been behind. A line without escapes whose
        // payload type it names passes it anyway; one of a turn's start or end that fails
        // it while nothing is pending would drop nothing.
        const bool plain = from_bytes || line->plain == storage::RolloutLine::Plain::yes ||
                           std::memchr(text.data(), '\\', text.size()) == nullptr;
        if ((kind == PayloadBytes::unsure || !plain) && !scan_reads(text, count)) continue;
        if (fits && !read) taken = dom_fields(parser, text, f);
        if (marks) marks->change(count, lines.line_start(), lines.line_fed());
        if (taken && !count.needs_record(f)) {
            count.take(f, nullptr);
        } else {
            take_parsed(count, text);
        }
    }
    if (marks) marks->reach(lines, lines.whole());
    return false;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(int fd, std::uint64_t* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
    return std::pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

// The entry of a scan of `lines` that ended as told, with the place a later scan may go on
// from when it may. `prefix` is the digest of the file's bytes before where the scan began,
// taken on to that place.
ScanEntry scan_entry(RolloutLines& lines, BodyCount&& count, ScanMarks& marks, bool stopped,
                     std::uint64_t size, util::PrefixDigest prefix) {
    // A stream over a compressed file being written may end inside the frame being added:
    // a stream from the start ends there too. Any other failure may end a stream from the
    // start elsewhere.
    const bool sound = stopped || !lines.failed() ||
                       (lines.compressed() && lines.error() == util::ZstdSource::kTruncated);
    auto last = sound ? marks.last(count) : std::nullopt;
    ScanEntry entry{.body = std::move(count).finish(), .resume = nullptr, .resumed = false};
    if (!last || last->first.decoded == 0) return entry;
    auto resume = std::make_shared<ScanResume>();
    const auto identity = file_identity(lines.fd(), nullptr);
    if (!identity) return entry;
    // A plain file's digest was taken as the scan read it; a compressed one's is read here.
    if (auto followed = lines.prefix_at(last->first.offset))
        prefix = std::move(*followed);
    else if (!prefix.extend(lines.fd(), last->first.offset))
        return entry;
    resume->device = identity->first;
    resume->inode = identity->second;
    resume->size = size;
    resume->compressed = lines.compressed();
    resume->place = last->first;
    resume->prefix = prefix;
    resume->fold = std::move(last->second);
    resume->bytes = sizeof(ScanResume) + resume->fold.bytes();
    if (resume->bytes <= kScanResumeBytes) entry.resume = std::move(resume);
    return entry;
}

// The scan that goes on from `from`; none when the file is not the one it was taken from
// grown, or the lines after it cannot be read as a scan from the start would read them. An
// edit before the place, even one that keeps the size, is told apart by the place's digest:
// checking it reads the bytes before the place once more (hashed at several GB/s, a small
// part of a scan from the start); the lines after the place are the only ones parsed.
std::optional<ScanEntry> scan_grown(const fs::path& path, std::uint64_t size,
                                    const ScanResume& from) {
    if (size <= from.size) return std::nullopt;
    auto lines = RolloutLines::open(path, from.place);
    if (!lines) return std::nullopt;
    RolloutLines& grown = **lines;
    std::uint64_t now = 0;
    if (grown.compressed() != from.compressed ||
        file_identity(grown.fd(), &now) != std::pair(from.device, from.inode) || now <= from.size ||
        from.prefix.offset() != from.place.offset || !from.prefix.matches(grown.fd()))
        return std::nullopt;
    grown.follow_prefix(from.prefix);
    BodyCount count(from.fold);
    ScanMarks marks(from.compressed, from.place);
    const bool stopped = count_rollout_lines(grown, count, &marks);
    if (grown.failed() && !stopped &&
        !(grown.compressed() && grown.error() == util::ZstdSource::kTruncated))
        return std::nullopt;
    ScanEntry entry = scan_entry(grown, std::move(count), marks, stopped, size, from.prefix);
    entry.resumed = true;
    return entry;
}

}  // namespace

ScanEntry scan_body_after(const fs::path& path, std::uint64_t size, const ScanResume* before) {
    if (before) {
        if (auto grown = scan_grown(path, size, *before)) return std::move(*grown);
    }
    BodyCount count;
    auto lines = RolloutLines::open(path);
    if (!lines)
        return ScanEntry{.body = std::move(count).finish(), .resume = nullptr, .resumed = false};
    (*lines)->follow_prefix(util::PrefixDigest());
    ScanMarks marks((*lines)->compressed(), RolloutLines::Place{});
    const bool stopped = count_rollout_lines(**lines, count, &marks);
    return scan_entry(**lines, std::move(count), marks, stopped, size, util::PrefixDigest());
}

ScanBody scan_body_uncached(const fs::path& path) {
    BodyCount count;
    auto lines = RolloutLines::open(path);
    if (lines) count_rollout_lines(**lines, count, nullptr);
    return std::move(count).finish();
}

ScanBody scan_body_parsing_every_line(const fs::path& path) {
    BodyCount count;
    auto lines = RolloutLines::open(path);
    if (!lines) return std::move(count).finish();
    while (auto line = (*lines)->next()) {
        if (!line->valid_utf8) break;
        if (util::trim(line->text).empty()) continue;
        if (scan_reads(line->text, count)) take_parsed(count, line->text);
    }
    return std::move(count).finish();
}

ScanBody scan_body(const fs::path& path, std::uint64_t mtime_ms, std::uint64_t size) {
    auto entry = scan_body_cache().get_or_compute_after(
        path.native(), mtime_ms, size, [&](const ScanEntry* before) {
            return std::optional<ScanEntry>(
                scan_body_after(path, size, before ? before->resume.get() : nullptr));
        });
    return entry ? std::move(entry->body) : ScanBody{};
}

namespace {

bool summarized_by_database(const SessionCandidate& candidate) {
    const std::string& text = candidate.path.native();
    return candidate.segments.size() <= 1 && candidate.has_history && candidate.thread &&
           (text.ends_with(".jsonl.zst") || text.starts_with("codex://"));
}

// The first segment's stamp as the summary keys its scan: taken now, not at discovery.
std::pair<std::uint64_t, std::uint64_t> path_stamp(const fs::path& path) {
    struct stat st {};
    std::uint64_t size = 0;
    if (::stat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    return {util::mtime_millis(path), size};
}

}  // namespace

std::expected<types::SessionMeta, std::string> summarize_candidate(
    SessionCandidate candidate, const TitleIndex& index, const sqlite::Connection* history) {
    if (summarized_by_database(candidate)) return database_summary(candidate, index, history);

    const auto [time, size] = path_stamp(candidate.path);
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

namespace {

// The rollouts of a page scanned side by side into the cache, where their summaries then
// find them one after the other.
void count_side_by_side(std::span<const SessionCandidate> candidates) {
    struct Scan {
        const fs::path* path;
        std::uint64_t mtime_ms, size;
    };
    std::vector<Scan> scans;
    for (const SessionCandidate& candidate : candidates) {
        if (summarized_by_database(candidate)) continue;
        const auto [time, size] = path_stamp(candidate.path);
        const bool first_listed =
            !candidate.segments.empty() && candidate.segments.front().path == candidate.path &&
            candidate.segments.front().mtime_ms == time && candidate.segments.front().size == size;
        if (candidate.segments.size() <= 1 || !first_listed)
            scans.push_back(Scan{&candidate.path, time, size});
        if (candidate.segments.size() <= 1) continue;
        for (const RolloutSegment& segment : candidate.segments)
            scans.push_back(Scan{&segment.path, segment.mtime_ms, segment.size});
    }
    if (scans.size() < 2) return;
    // The largest first, so that one big file is not left to start last.
    std::stable_sort(scans.begin(), scans.end(),
                     [](const Scan& a, const Scan& b) { return a.size > b.size; });
    engine::parallel_ranges(scans.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            (void)scan_body(*scans[i].path, scans[i].mtime_ms, scans[i].size);
    });
}

}  // namespace

namespace {

// The prompts ("user_message" events) of a rollout, handed to `take` in order as long as it
// asks for more.
template <class Take>
void each_prompt(const fs::path& path, Take&& take) {
    auto lines = RolloutLines::open(path);
    if (!lines) return;
    while (auto line = (*lines)->next()) {
        if (line->text.find(kUserMessage) == std::string_view::npos) continue;
        const auto record = parse_json_lossy(line->text);
        if (!record || text_member(*record, "type") != kEventMsg) continue;
        const Json* payload = member(*record, keys::payload);
        if (!payload || text_member(*payload, "type") != kUserMessage) continue;
        if (!take(text_member(*payload, "message").value_or(""))) return;
    }
}

SharedFpCache<std::string>& fork_title_cache() {
    // Never destroyed: a listing on another thread may outlive static destruction.
    static util::NoDestructor<SharedFpCache<std::string>> cache;
    return *cache;
}

// The title of a fork that copied its parent's lines before its own: its first prompt after
// those its parent holds in the same order. The empty text when it has none of its own.
std::string fork_own_title(const fs::path& home, const SessionCandidate& fork,
                           std::string_view parent) {
    std::vector<RolloutSegment> parents = thread_segments(home, parent);
    sort_segments(parents);
    std::vector<std::uint64_t> copied;
    for (const RolloutSegment& segment : parents) {
        each_prompt(segment.path, [&](std::string_view text) {
            copied.push_back(util::string_hash(text));
            return true;
        });
    }
    std::string title;
    std::size_t next = 0;
    for (const RolloutSegment& segment : fork.segments) {
        each_prompt(segment.path, [&](std::string_view text) {
            if (next < copied.size() && copied[next] == util::string_hash(text)) {
                ++next;
                return true;
            }
            title = clean_codex_title(text);
            // A prompt without a title of its own is passed over, as the listing does.
            return title.empty();
        });
        if (!title.empty()) break;
    }
    return title;
}

// A legacy fork keeps the prompts it copied from its parent first: it is titled by its own.
void title_fork(const fs::path& home, const SessionCandidate& candidate, const TitleIndex& index,
                types::SessionMeta& meta) {
    if (candidate.meta.history_base || !candidate.meta.parent || candidate.meta.spawn_parent ||
        candidate.segments.empty() || index.contains(meta.id)) {
        return;
    }
    const auto [time, size] = path_stamp(candidate.path);
    if (scan_body(candidate.path, time, size).updated_name) return;
    const auto own = fork_title_cache().get_or_compute(candidate.path.native(), time, size, [&] {
        return std::optional<std::string>(fork_own_title(home, candidate, *candidate.meta.parent));
    });
    if (own && !own->empty()) meta.title = *own;
}

}  // namespace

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
    count_side_by_side(std::span(candidates).subspan(offset, end - offset));
    for (std::uint64_t i = offset; i < end; ++i) {
        auto summary = summarize_candidate(candidates[i], index, history);
        if (!summary) return std::unexpected(std::move(summary.error()));
        title_fork(home, candidates[i], index, *summary);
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
