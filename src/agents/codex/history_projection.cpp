#include "agents/codex/history_projection.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "agents/codex/agent_chat.hpp"
#include "agents/codex/app_items.hpp"
#include "agents/codex/attachments.hpp"
#include "agents/codex/lineage.hpp"
#include "agents/codex/normalize.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/thread_paths.hpp"
#include "agents/codex/tool_records.hpp"
#include "agents/identity.hpp"
#include "agents/session_cut.hpp"
#include "engine/session_budget.hpp"
#include "transcript/msg_builders.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHistoryNotFound = "Codex paginated history database not found";
constexpr std::string_view kOutsideRoot = "Codex history database is outside its root";
constexpr std::string_view kNoHistory = "Codex paginated history not found for this session";

std::string lossy(std::string_view text) {
    return util::is_valid_utf8(text) ? std::string(text) : util::utf8_lossy(text);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since the epoch of the first and last day a timestamp may name (years -262144 to
// 262143, the range the calendar code represents).
constexpr std::int64_t kFirstDay = -96'465'658;
constexpr std::int64_t kLastDay = 95'026'601;

std::optional<std::string> row_time(std::int64_t ms) {
    const std::int64_t seconds = floor_div(ms, 1000);
    const std::int64_t days = floor_div(seconds, 86'400);
    if (days < kFirstDay || days > kLastDay) return std::nullopt;
    return util::format_iso8601_utc(seconds, static_cast<std::uint32_t>(ms - seconds * 1000));
}

types::Msg message(std::string_view role, std::vector<types::Block> blocks) {
    types::Msg msg;
    msg.role = role;
    msg.blocks = std::move(blocks);
    return msg;
}

std::optional<types::Msg> one_block(std::string_view role, std::optional<types::Block> block) {
    if (!block) return std::nullopt;
    std::vector<types::Block> blocks;
    blocks.push_back(std::move(*block));
    return message(role, std::move(blocks));
}

std::string column_error(std::string_view column) {
    return "Cannot read Codex history column " + std::string(column) +
           ": missing or of another type";
}

// The parser's complaint about a text that does not parse.
std::string parse_message(std::string_view text) {
    try {
        const Json parsed = Json::parse(util::utf8_lossy(text));
        (void)parsed;
    } catch (const Json::exception& e) {
        return e.what();
    }
    return "nested too deeply";
}

// The app server spells the members that name another agent in lower camel case, the
// rollout in snake case, which the shared converters read: the item with the snake-case
// names added where only the camel-case ones are given.
const Json& with_snake_case_ids(const Json& item, Json& copy) {
    constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"agentThreadId", "agent_thread_id"},
        {"childThreadId", "child_thread_id"},
        {"authorThreadId", "author_thread_id"},
        {"agentPath", "agent_path"},
    };
    if (!item.is_object()) return item;
    for (const auto& [camel, snake] : kNames) {
        const auto found = item.find(camel);
        if (found == item.end() || item.contains(snake)) continue;
        if (copy.is_null()) copy = item;
        copy[std::string(snake)] = *found;
    }
    return copy.is_null() ? item : copy;
}

}  // namespace

std::vector<types::Block> input_blocks(const Json& content) {
    std::vector<types::Block> blocks;
    if (!content.is_array()) return blocks;
    for (const Json& element : content) {
        const auto type = text_member(element, "type");
        if (!type) continue;
        if (*type == "text" || *type == "input_text") {
            const auto text = text_member(element, "text");
            if (!text || text->empty()) continue;
            const std::string_view visible = util::visible_deferred_follow_up(*text);
            auto [files, request] = extract_codex_files(visible);
            bind_codex_pasted_file_placeholders(request, files);
            for (auto& block : files) blocks.push_back(std::move(block));
            if (!request.empty()) blocks.push_back(transcript::text_block("text", request));
        } else if (*type == "image" || *type == "input_image" || *type == "localImage") {
            for (std::string_view key : {"imageUrl", "image_url", "url", "path"}) {
                const Json* value = member(element, key);
                if (!value) continue;
                if (value->is_string()) {
                    types::Block image;
                    image.kind = "image";
                    image.image_src = value->get<std::string>();
                    blocks.push_back(std::move(image));
                }
                break;
            }
        }
    }
    return blocks;
}

std::vector<types::Msg> history_item_msgs(const Json& item) {
    std::vector<types::Msg> out;
    const auto type = text_member(item, "type");
    if (type && app_items::handles(*type)) return app_items::item_msgs(item, *type);
    if (auto msg = history_item_to_msg(item)) out.push_back(std::move(*msg));
    return out;
}

std::optional<types::Msg> history_item_to_msg(const Json& item) {
    const auto type = text_member(item, "type");
    if (!type) return std::nullopt;
    const std::string_view t = *type;
    if (t == "reasoning" || t == "Reasoning") {
        return one_block("assistant", reader::reasoning(item));
    }
    if (t == "userMessage") {
        const Json* content = member(item, "content");
        auto blocks = input_blocks(content ? *content : Json());
        if (blocks.empty()) return std::nullopt;
        return message("user", std::move(blocks));
    }
    Json copy;
    if (t == "agentMessage" || t == "agent_message") {
        if (item.is_object() && item.contains("author")) {
            return one_block("assistant", reader::feedback(with_snake_case_ids(item, copy)));
        }
        return agent_chat::codex_item_to_msg(item);
    }
    if (t == "subAgentActivity" || t == "SubAgentActivity") {
        return one_block("assistant", reader::activity(with_snake_case_ids(item, copy)));
    }
    if (t == "contextCompaction") return std::nullopt;
    // An MCP call is named after its server and tool, as the rollout's completed call is.
    if (tool_records::is_mcp_type(t)) {
        if (auto tool = tool_records::CompletedTool::read(item)) {
            if (auto msg = tool->message(item, std::nullopt)) return msg;
        }
    }
    return agent_chat::codex_item_to_msg(item);
}

namespace {

// Where a thread's rows are read from: the history database's connection, the canonical
// path its locators name, the columns its item statement asks for, and the thread list
// that gives each thread's model.
struct HistorySource {
    const sqlite::Connection& connection;
    std::string locator_path;
    std::string time;
    std::string turn;
    bool created_column = false;
    const std::vector<ThreadRecord>& records;
};

std::optional<std::string> model_of(const std::vector<ThreadRecord>& records,
                                    std::string_view thread_id) {
    for (const auto& record : records) {
        if (record.id == thread_id) return record.model;
    }
    return std::nullopt;
}

// What a read of a thread's rows holds of the session budget (engine/session_budget.hpp):
// every row it takes counts, in the order shown, what a fork inherited first. Once the
// budget is passed, the first reading lets go of what it built and only goes on to learn what
// each further row costs, so that the read can begin again where the newest part that fits
// begins (agents/session_cut.hpp); a reading from there that is cut again stops.
class RowBudget {
  public:
    RowBudget(engine::SessionBudget::Read& account, std::size_t path_size,
              agents::NewestPart* newest, std::uint64_t from)
        : account_(account),
          path_size_(path_size),
          newest_(newest),
          from_(from),
          mark_(account.charged()) {}

    // Before a row is converted: whether the read takes it at all.
    bool take_row() {
        if (stopped_) return false;
        return row_++ >= from_;
    }
    // After the row's messages were appended to `messages` from `before` on: charges them,
    // and lets them go again once the read is past its budget. A turn begins where the
    // row's turn changes, or, in a thread that keeps no turns, at a prompt.
    void built(std::vector<types::Msg>& messages, std::size_t before,
               const std::optional<std::string>& turn) {
        std::uint64_t cost = kRowCost;
        for (std::size_t i = before; i < messages.size(); ++i)
            cost += types::estimated_read_cost(messages[i], path_size_);
        if (newest_ != nullptr) {
            const bool starts = turn ? turn != last_turn_
                                     : messages.size() > before && messages[before].role == "user";
            newest_->line(row_ - 1, starts, messages.size() > before);
            newest_->add(cost, messages.size() - before);
            last_turn_ = turn;
        }
        if (counting_) {
            messages.resize(before);
            return;
        }
        if (account_.charge(cost)) return;
        messages.resize(before);
        if (newest_ == nullptr) {
            stopped_ = true;
            return;
        }
        counting_ = true;
        std::vector<types::Msg>().swap(messages);
    }
    // What a fork inherited did not read after all: the rows are counted again from its own.
    void forget_rows() {
        row_ = 0;
        last_turn_.reset();
        if (newest_ != nullptr) *newest_ = agents::NewestPart(newest_room());
        if (counting_) {
            account_.start_over(mark_, 0);
            counting_ = false;
        } else {
            account_.rewind(mark_);
        }
    }
    bool counting() const { return counting_; }
    bool stopped() const { return stopped_; }
    std::uint64_t mark() const { return mark_; }

    static std::uint64_t newest_room() {
        return agents::newest_part_room(engine::SessionBudget::bytes());
    }

  private:
    // A row's place among the rows, whatever it builds.
    static constexpr std::uint64_t kRowCost = 64;
    engine::SessionBudget::Read& account_;
    std::size_t path_size_;
    agents::NewestPart* newest_;
    std::uint64_t from_;
    std::uint64_t mark_;
    std::uint64_t row_ = 0;
    std::optional<std::string> last_turn_;
    bool counting_ = false;
    bool stopped_ = false;
};

// The messages of the thread's rows in order, of those up to `until` (an ordinal) only when
// it is given, appended to `messages`, each row charged to `budget`.
std::expected<void, std::string> read_rows(const HistorySource& source, std::string_view thread_id,
                                           std::optional<std::int64_t> until, RowBudget& budget,
                                           std::vector<types::Msg>& messages) {
    const std::optional<std::string> model = model_of(source.records, thread_id);
    const std::string sql = "SELECT item_json, " + source.time + ", " + source.turn +
                            ", item_id, rollout_ordinal FROM thread_items WHERE thread_id = ?1" +
                            (until ? " AND rollout_ordinal <= ?2" : "") +
                            " ORDER BY rollout_ordinal, item_id";
    auto stmt = sqlite::Statement::prepare(source.connection, sql);
    if (!stmt) return std::unexpected("Cannot read Codex paginated history: " + stmt.error());
    if (auto bound = stmt->bind_text(1, thread_id); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    if (until) {
        if (auto bound = stmt->bind_integer(2, *until); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
    }

    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        if (!budget.take_row()) {
            if (budget.stopped()) break;
            continue;
        }
        const auto item_json = stmt->text(0);
        if (!item_json) return std::unexpected(column_error("item_json"));
        std::optional<std::int64_t> created;
        if (source.created_column || !stmt->is_null(1)) {
            created = stmt->integer(1);
            if (!created) return std::unexpected(column_error("created_at_ms"));
        }
        std::optional<std::string> turn;
        if (!stmt->is_null(2)) {
            const auto text = stmt->text(2);
            if (!text) return std::unexpected(column_error("turn_id"));
            turn = lossy(*text);
        }
        const auto item_id_text = stmt->text(3);
        if (!item_id_text) return std::unexpected(column_error("item_id"));
        const std::string item_id = lossy(*item_id_text);
        const auto ordinal = stmt->integer(4);
        if (!ordinal) return std::unexpected(column_error("rollout_ordinal"));

        const auto item = parse_json_lossy(*item_json);
        if (!item)
            return std::unexpected("Invalid Codex history item: " + parse_message(*item_json));
        std::vector<types::Msg> converted = history_item_msgs(*item);
        const std::size_t before = messages.size();
        const auto id = text_member(*item, "id");
        for (types::Msg& msg : converted) {
            if (id && !id->empty()) {
                msg.uuid = std::string(*id);
            } else if (!item_id.empty()) {
                msg.uuid = item_id;
            } else {
                msg.uuid.reset();
            }
            msg.source_locator = types::CodexProjectionLocator{
                source.locator_path, std::string(thread_id), turn, item_id, *ordinal};
            msg.turn_id = turn;
            msg.phase = reader::normalized_phase(text_member(*item, "phase"));
            msg.timestamp = created ? row_time(*created) : std::nullopt;
            if (msg.role == "assistant") msg.model = model;
            messages.push_back(std::move(msg));
        }
        budget.built(messages, before, turn);
    }
    return {};
}

// The thread's rows as one reading takes them: what a fork inherited, between the notes that
// name its parent, then its own. A fork keeps only its own items: what it inherited is read
// from its ancestors' rows, up to the fork point. An ancestor whose rows do not read leaves
// the fork with its own items alone.
std::expected<std::vector<types::Msg>, std::string> thread_rows(const HistorySource& source,
                                                                const std::set<std::string>& ids,
                                                                std::string_view thread_id,
                                                                RowBudget& budget) {
    std::vector<types::Msg> messages;
    std::string parent;
    for (const InheritedRows& part : inherited_rows(source.connection, ids, thread_id, parent)) {
        if (!read_rows(source, part.thread_id, part.until, budget, messages)) {
            messages.clear();
            budget.forget_rows();
            break;
        }
    }
    if (!messages.empty()) {
        messages.insert(messages.begin(), inherited_note(lossy(parent), true));
        messages.push_back(inherited_note(lossy(parent), false));
    }
    if (auto own = read_rows(source, thread_id, std::nullopt, budget, messages); !own)
        return std::unexpected(std::move(own.error()));
    return messages;
}

// read_history, telling `newest_part` when what it gives is the newest part of a thread too
// large to show whole.
std::expected<std::vector<types::Msg>, std::string> history_in(const fs::path& home,
                                                               std::string_view thread_id,
                                                               bool* newest_part) {
    const std::string identity = "codex://" + std::string(thread_id);
    if (!virtual_id(identity)) return std::unexpected(std::string(kInvalidHistoryPath));

    const auto db = newest_db(home, kHistoryPrefix);
    if (!db) return std::unexpected(std::string(kHistoryNotFound));
    std::error_code ec;
    const fs::path canonical_db = fs::canonical(*db, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path canonical_home = fs::canonical(home, ec);
    if (ec) return std::unexpected(ec.message());
    if (!path_within(canonical_db, canonical_home))
        return std::unexpected(std::string(kOutsideRoot));

    auto connection = open_readonly(canonical_db);
    if (!connection) return std::unexpected(std::move(connection.error()));

    auto ids = history_ids(*connection);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (!ids->contains(std::string(thread_id))) return std::unexpected(std::string(kNoHistory));

    auto records = threads(home);
    if (!records) return std::unexpected(std::move(records.error()));

    auto cols = columns(*connection, "thread_items");
    if (!cols) return std::unexpected(std::move(cols.error()));
    HistorySource source{*connection,
                         lossy(canonical_db.native()),
                         "created_at_ms",
                         cols->contains("turn_id") ? "turn_id" : "NULL",
                         cols->contains("created_at_ms"),
                         *records};
    // Later schemas keep when an item started and completed instead of when its row was
    // made; a message is stamped when its item completed, as a rollout line is.
    if (!source.created_column) {
        const bool completed = cols->contains("completed_at_ms");
        const bool started = cols->contains("started_at_ms");
        source.time = completed && started ? "COALESCE(completed_at_ms, started_at_ms)"
                      : completed          ? "completed_at_ms"
                      : started            ? "started_at_ms"
                                           : "NULL";
    }

    // Read once, and where that is cut, once more from where its newest part begins.
    const engine::SessionBudget::Scope scope(0);
    engine::SessionBudget::Read& account = *scope;
    agents::NewestPart costs(RowBudget::newest_room());
    RowBudget first(account, source.locator_path.size(), &costs, 0);
    auto messages = thread_rows(source, *ids, thread_id, first);
    if (!messages || !first.counting()) return messages;
    const std::optional<agents::NewestPart::Start> start = costs.start();
    if (!start) return messages;
    account.start_over(first.mark(), start->left_out);
    // Never the first row: a part that begins there would have fitted whole.
    RowBudget again(account, source.locator_path.size(), nullptr,
                    std::max<std::uint64_t>(start->line, 1));
    auto part = thread_rows(source, *ids, thread_id, again);
    if (part && newest_part != nullptr) *newest_part = true;
    return part;
}

}  // namespace

std::expected<std::vector<types::Msg>, std::string> read_history(const fs::path& home,
                                                                 std::string_view thread_id) {
    return history_in(home, thread_id, nullptr);
}

}  // namespace agents::codex::storage

namespace agents::codex {

std::expected<std::vector<types::Msg>, std::string> read_projected(
    const std::filesystem::path& home, std::string_view thread_id) {
    // What the thread's messages cost is held to its part of the process's budget; a thread
    // past it shows its newest part after the cut marker (engine/session_budget.hpp).
    const engine::SessionBudget::Scope budget(0);
    bool newest_part = false;
    auto messages = storage::history_in(home, thread_id, &newest_part);
    if (!messages) return messages;
    agents::identify_messages("codex", thread_id, *messages);
    std::vector<unsigned char> marks = reader::marks_of(*messages);
    reader::normalize_question_replies(*messages, marks);
    reader::retain_verified_child_refs(home, thread_id, *messages, marks);
    if (budget->take_marker()) {
        messages->insert(newest_part ? messages->begin() : messages->end(),
                         agents::session_cut_message());
        agents::date_session_cut(*messages);
    }
    return messages;
}

}  // namespace agents::codex
