// Bytes as one item of the Codex paginated history: the row read through the database
// (JSON parse, conversion by type, times, identities, question replies, child references),
// the item converter alone, and the same bytes as a question request and a reply text.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "agents/codex/history_projection.hpp"
#include "agents/codex/normalize.hpp"
#include "support.hpp"
#include "transcript/msg_builders.hpp"

using namespace agents::codex;

namespace {

// Built on the first call and kept for the whole process, so later inputs reuse the same
// connection and tables and only the rows change.
sqlite3* database() {
    static sqlite3* db = [] {
        const auto path = fuzz::write_file("codex/thread_history_1.sqlite", "");
        sqlite3* handle = nullptr;
        sqlite3_open(path.c_str(), &handle);
        // One call runs all three statements. The thread id 't' put in the projection state is the
        // one the item row and the read below use.
        sqlite3_exec(handle,
                     "CREATE TABLE thread_items (thread_id TEXT, turn_id TEXT, item_id TEXT, "
                     "rollout_ordinal INTEGER, created_at_ms INTEGER, item_json TEXT);"
                     "CREATE TABLE thread_history_projection_state (thread_id TEXT);"
                     "INSERT INTO thread_history_projection_state VALUES ('t');",
                     nullptr, nullptr, nullptr);
        return handle;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = fuzz::as_text(data, size);
    sqlite3* db = database();
    // The database outlives each input, so the row of the input before is deleted first and the
    // read meets at most one item.
    sqlite3_exec(db, "DELETE FROM thread_items", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO thread_items VALUES ('t', 'turn', 'i', 1, "
                       "-62135596800001, ?1)",
                       -1, &insert, nullptr);
    // The length is passed explicitly, so the input needs no terminator and a NUL byte does not
    // shorten it; SQLITE_TRANSIENT has SQLite take its own copy.
    sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_finalize(insert);
    (void)read_projected(fuzz::scratch() / "codex", "t");

    // Input that yields no item skips both converters, which here run without the database row
    // around them.
    if (auto item = parse_json_lossy(text)) {
        (void)storage::history_item_to_msg(*item);
        (void)storage::history_item_msgs(*item);
    }

    // The same bytes serve as the question's input and, between the reply tags, as the user's
    // answer, so input that itself holds a closing tag gives the reply two.
    types::Block request;
    request.kind = "tool_use";
    request.tool_name = std::string(reader::kQuestionTool);
    request.tool_id = "call_1";
    request.tool_input = std::string(text);
    std::vector<types::Msg> messages = {
        transcript::simple_msg("assistant", std::nullopt, request),
        transcript::simple_msg(
            "user", std::nullopt,
            transcript::text_block("text", "<send_user_message_question_reply>" +
                                               std::string(text) +
                                               "</send_user_message_question_reply>")),
    };
    reader::normalize_question_replies(messages);
    return 0;
}
