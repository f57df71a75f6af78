#include "agents/codex/history_projection.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "agents/codex/child.hpp"
#include "agents/codex/lineage.hpp"
#include "agents/json_fields.hpp"
#include "agents/session_cut.hpp"
#include "engine/session_budget.hpp"
#include "support/codex_home.hpp"
#include "support/session_budget.hpp"
#include "support/temp_env.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;

class Projection : public ::testing::Test {
  protected:
    fs::path root() const { return home_.root(); }
    // A history database holding thread "t" (listed in the projection state).
    tc::Db& history() {
        if (!db_) {
            home_.write_history(1);
            db_ = std::make_unique<tc::Db>(root() / "thread_history_1.sqlite");
            db_->exec("INSERT INTO thread_history_projection_state VALUES ('t')");
        }
        return *db_;
    }
    void item(std::string_view item_id, std::int64_t ordinal, const Json& json,
              std::optional<std::string> turn = "turn-1", std::int64_t ms = 1'740'823'200'000) {
        tc::insert_item(history(), "t", std::move(turn), item_id, ordinal, ms, json.dump());
    }
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
    std::unique_ptr<tc::Db> db_;
};

TEST_F(Projection, ErrorsBeforeAndAroundTheDatabase) {
    EXPECT_EQ(read_projected(root(), "a/b").error(), "Invalid Codex history path");
    EXPECT_EQ(read_projected(root(), std::string(129, 'a')).error(), "Invalid Codex history path");
    EXPECT_EQ(read_projected(root(), "t").error(), "Codex paginated history database not found");
    history();
    EXPECT_EQ(read_projected(root(), "u").error(),
              "Codex paginated history not found for this session");
    EXPECT_EQ(read_projected(root(), "t"), std::vector<types::Msg>{});
    item("i1", 1, {{"type", "userMessage"}});
    history().exec("UPDATE thread_items SET item_json = '{\"type\":' WHERE item_id = 'i1'");
    const auto broken = read_projected(root(), "t");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Invalid Codex history item: ")) << broken.error();
}

TEST_F(Projection, DatabaseLinkedOutOfTheHome) {
    tc::CodexHome other(dir_.path() / "other");
    other.write_history(1);
    fs::create_symlink(other.root() / "thread_history_1.sqlite",
                       root() / "thread_history_1.sqlite");
    // newest_db skips it, so the home has no history database of its own.
    EXPECT_EQ(read_projected(root(), "t").error(), "Codex paginated history database not found");
}

TEST_F(Projection, NullColumnsFailTheRead) {
    tc::Db db(root() / "thread_history_1.sqlite");
    db.exec(
        "CREATE TABLE thread_items (thread_id TEXT, turn_id TEXT, item_id TEXT, "
        "rollout_ordinal INTEGER, created_at_ms INTEGER, item_json TEXT)");
    db.exec("INSERT INTO thread_items VALUES ('t', NULL, 'i', 1, 0, NULL)");
    EXPECT_FALSE(read_projected(root(), "t"));
    db.exec("UPDATE thread_items SET item_json = '{}', created_at_ms = NULL");
    EXPECT_FALSE(read_projected(root(), "t"));
    db.exec("UPDATE thread_items SET created_at_ms = 0, item_id = NULL");
    EXPECT_FALSE(read_projected(root(), "t"));
    db.exec("UPDATE thread_items SET item_id = 'i'");
    EXPECT_EQ(read_projected(root(), "t"), std::vector<types::Msg>{});  // "{}" has no type
}

TEST_F(Projection, EveryItemTypeInRowOrder) {
    home_.write_state(1, {{.id = "t", .model = "gpt-5"}});
    item("b", 2, {{"type", "agentMessage"}, {"text", "Done."}, {"phase", "final_answer"}});
    item("a", 2, {{"type", "reasoning"}, {"id", "r1"}, {"summary", "Thinking"}});
    item("z", 1,
         {{"type", "userMessage"},
          {"id", ""},
          {"content", Json::array({{{"type", "text"}, {"text", "Fix it [Image #1]"}},
                                   {{"type", "image"}, {"imageUrl", "data:x"}, {"url", "u"}},
                                   {{"type", "localImage"}, {"imageUrl", 5}, {"url", "u"}},
                                   {{"type", "input_image"}, {"path", "/p.png"}},
                                   {{"type", "mystery"}, {"text", "skipped"}}})}},
         std::nullopt, 0);
    item("c", 3, {{"type", "agentMessage"}, {"author", nullptr}, {"text", "from a peer"}});
    item("d", 4, {{"type", "subAgentActivity"}, {"kind", "started"}, {"agentThreadId", "child"}});
    item("e", 5, {{"type", "contextCompaction"}});
    item("f", 6, {{"type", "commandExecution"}, {"command", "ls"}, {"exitCode", 0}});
    item("g", 7, {{"type", "userMessage"}, {"content", Json::array()}});
    item("h", 8, {{"no", "type"}});
    item("i", 9, {{"type", "userMessage"}}, "turn-2", -1);

    const auto messages = read_projected(root(), "t");
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_EQ(messages->size(), 6u);
    const auto& user = (*messages)[0];
    EXPECT_EQ(user.role, "user");
    EXPECT_EQ(user.uuid, "z");  // an empty "id" falls back to the item id
    EXPECT_EQ(user.timestamp, "1970-01-01T00:00:00.000Z");
    EXPECT_FALSE(user.turn_id);
    EXPECT_FALSE(user.model);
    ASSERT_EQ(user.blocks.size(), 3u);
    EXPECT_EQ(user.blocks[0].kind, "text");
    EXPECT_EQ(user.blocks[1].image_src, "data:x");
    EXPECT_EQ(user.blocks[2].image_src, "/p.png");
    const auto canonical_db = fs::canonical(root() / "thread_history_1.sqlite").native();
    EXPECT_EQ(user.source_locator, types::TranscriptLocator(types::CodexProjectionLocator{
                                       canonical_db, "t", std::nullopt, "z", 1}));
    EXPECT_EQ(user.msg_id.size(), 65u);

    const auto& reasoning = (*messages)[1];  // ordinal 2, item id "a" before "b"
    EXPECT_EQ(reasoning.uuid, "r1");
    EXPECT_EQ(reasoning.blocks[0].kind, "thinking");
    EXPECT_EQ(reasoning.model, "gpt-5");
    EXPECT_EQ(reasoning.turn_id, "turn-1");
    EXPECT_EQ(reasoning.timestamp, "2025-03-01T10:00:00.000Z");

    EXPECT_EQ((*messages)[2].phase, "final");
    EXPECT_EQ((*messages)[2].model, "gpt-5");
    EXPECT_EQ((*messages)[3].blocks[0].kind, "agent_event");  // author null: a peer's message
    EXPECT_EQ((*messages)[4].blocks[0].agent_activity, "started");
    // The child is not verified (no spawn edge, no history), so its reference is dropped.
    EXPECT_TRUE((*messages)[4].blocks[0].child_thread_ids.empty());
    EXPECT_EQ((*messages)[5].role, "assistant");  // the app-server converter's command
    EXPECT_FALSE((*messages)[5].blocks.empty());
}

TEST_F(Projection, TimesSplitByFloorDivision) {
    item("a", 1, {{"type", "agentMessage"}, {"text", "late"}}, std::nullopt, -1);
    item("b", 2, {{"type", "agentMessage"}, {"text", "far"}}, std::nullopt,
         std::numeric_limits<std::int64_t>::max());
    const auto messages = storage::read_history(root(), "t");
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].timestamp, "1969-12-31T23:59:59.999Z");
    EXPECT_FALSE((*messages)[1].timestamp);
    EXPECT_FALSE((*messages)[0].model);  // no state database
}

TEST_F(Projection, TableWithoutTurnColumn) {
    tc::Db db(root() / "thread_history_1.sqlite");
    db.exec(
        "CREATE TABLE thread_items (thread_id TEXT, item_id TEXT, rollout_ordinal INTEGER, "
        "created_at_ms INTEGER, item_json TEXT)");
    db.exec(
        R"(INSERT INTO thread_items VALUES ('t', 'i', 1, 0, '{"type":"agentMessage","text":"x"}'))");
    const auto messages = read_projected(root(), "t");
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_FALSE((*messages)[0].turn_id);
}

// A home whose history database has the schema the Codex CLI's thread-history migrations
// give it today (items stamped when they started and completed, no row time), holding the
// items of tests/fixtures/codex/history: a parent thread that spawned a child through the
// multi-agent tools, which the state database links.
class AppServerItems : public ::testing::Test {
  protected:
    static constexpr std::string_view kParent = "019b0c1e-4a2f-7d31-9c55-3e1f0a7b2c10";
    static constexpr std::string_view kChild = "019b0c1f-08d4-7e62-a1b3-5c2d9e4f6a71";

    void SetUp() override {
        tc::Db state(home_.write_state(5, {{.id = std::string(kParent), .model = "gpt-5"},
                                           {.id = std::string(kChild), .source = "subagent"}}));
        state.exec("INSERT INTO thread_spawn_edges VALUES (" + tc::sql_text(kParent) + ", " +
                   tc::sql_text(kChild) + ")");
        tc::Db history(home_.root() / "thread_history_2.sqlite");
        history.exec(
            "CREATE TABLE thread_items (thread_id TEXT NOT NULL, turn_id TEXT, item_id TEXT NOT "
            "NULL, rollout_ordinal INTEGER NOT NULL, item_json TEXT NOT NULL, item_type TEXT NOT "
            "NULL DEFAULT '', updated_at_ordinal INTEGER NOT NULL DEFAULT 0, started_at_ms "
            "INTEGER, completed_at_ms INTEGER, PRIMARY KEY (thread_id, item_id))");
        history.exec(
            "CREATE TABLE thread_history_projection_state (thread_id TEXT PRIMARY KEY, "
            "next_rollout_byte_offset INTEGER NOT NULL, next_rollout_ordinal INTEGER NOT NULL)");
        fill(history, kParent, "items.jsonl");
        fill(history, kChild, "child_items.jsonl");
    }

    // One row a line of the fixture, stamped a second apart; the first has no times.
    static void fill(tc::Db& db, std::string_view thread, std::string_view fixture) {
        std::ifstream in(test_paths::fixtures() / "codex" / "history" / std::string(fixture));
        std::int64_t ordinal = 0;
        for (std::string line; std::getline(in, line);) {
            const Json item = Json::parse(line);
            ++ordinal;
            const std::string stamp =
                ordinal == 1 ? "NULL" : std::to_string(1'765'000'000'000 + ordinal * 1000);
            db.exec("INSERT INTO thread_items VALUES (" + tc::sql_text(thread) + ", 'turn-1', " +
                    tc::sql_text(item["id"].get<std::string>()) + ", " + std::to_string(ordinal) +
                    ", " + tc::sql_text(line) + ", " +
                    tc::sql_text(item["type"].get<std::string>()) + ", " + std::to_string(ordinal) +
                    ", " + stamp + ", " + stamp + ")");
        }
        ASSERT_GT(ordinal, 0) << fixture;
        db.exec("INSERT INTO thread_history_projection_state VALUES (" + tc::sql_text(thread) +
                ", 0, " + std::to_string(ordinal + 1) + ")");
    }

    // The parent's message whose item has this id.
    const types::Msg& of(std::string_view item_id) {
        if (!messages_) {
            auto read = read_projected(home_.root(), kParent);
            EXPECT_TRUE(read) << read.error();
            messages_ = read ? std::move(*read) : std::vector<types::Msg>{};
        }
        for (const auto& msg : *messages_) {
            if (msg.uuid == item_id) return msg;
        }
        ADD_FAILURE() << "no message of item " << item_id;
        static const types::Msg none;
        return none;
    }

    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
    std::optional<std::vector<types::Msg>> messages_;
};

TEST_F(AppServerItems, ReadWithTheCurrentSchema) {
    const auto& prompt = of("u1");
    EXPECT_EQ(prompt.role, "user");
    EXPECT_FALSE(prompt.timestamp);  // a row without times
    EXPECT_EQ(of("a1").timestamp, "2025-12-06T05:46:57.000Z");
    EXPECT_EQ(of("a1").model, "gpt-5");
    EXPECT_EQ(of("a1").blocks[0].text, "Done: the parser is tidy.");
}

TEST_F(AppServerItems, FileChangesShowTheirFilesAndKinds) {
    const auto& added = of("call_add");
    ASSERT_EQ(added.blocks.size(), 2u);
    const auto& add = added.blocks[1];
    EXPECT_EQ(add.file_path, "/repo/NOTES.md");
    EXPECT_EQ(add.file_change_type, "add");
    EXPECT_FALSE(add.text);
    ASSERT_TRUE(add.diff);
    ASSERT_EQ(add.diff->size(), 1u);
    const auto& lines = (*add.diff)[0].lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, "add");
    EXPECT_EQ(lines[0].text, "# Notes");
    EXPECT_EQ(lines[1].text, "parser tidied");

    const auto& edited = of("call_edit");
    ASSERT_EQ(edited.blocks.size(), 4u);
    const auto& removed = edited.blocks[1];
    EXPECT_EQ(removed.tool_id, "call_edit:1");
    EXPECT_EQ(removed.file_change_type, "delete");
    ASSERT_TRUE(removed.diff);
    EXPECT_EQ((*removed.diff)[0].lines.at(0).kind, "del");
    EXPECT_EQ((*removed.diff)[0].lines.at(0).text, "stale");
    const auto& moved = edited.blocks[3];
    EXPECT_EQ(moved.file_path, "/repo/src/a.rs");
    EXPECT_EQ(moved.file_change_type, "update");
    ASSERT_TRUE(moved.diff);
    // The note of the move is no line of the diff.
    ASSERT_EQ((*moved.diff)[0].lines.size(), 2u);
    EXPECT_EQ((*moved.diff)[0].lines[1].text, "fn b() {}");
    EXPECT_EQ(moved.text, "Moved to: /repo/src/b.rs");
}

TEST_F(AppServerItems, ToolsShowWhatTheyDidAndGave) {
    const auto& dynamic = of("call_dyn");
    ASSERT_EQ(dynamic.blocks.size(), 3u);
    EXPECT_EQ(dynamic.blocks[0].tool_name, "lookup_ticket");
    EXPECT_EQ(dynamic.blocks[1].kind, "tool_result");
    EXPECT_EQ(dynamic.blocks[1].text, "Ticket T-7: parser crash");
    EXPECT_FALSE(dynamic.blocks[1].is_error);
    EXPECT_EQ(dynamic.blocks[2].image_src, "data:image/png;base64,iVBORw0KGgo=");
    EXPECT_EQ(dynamic.blocks[2].tool_id, "call_dyn");

    // Named after its server and tool, as the rollout's completed call is.
    const auto& mcp = of("call_mcp");
    ASSERT_EQ(mcp.blocks.size(), 2u);
    EXPECT_EQ(mcp.blocks[0].tool_name, "docs.search");
    EXPECT_EQ(mcp.blocks[0].mcp_service, "docs");
    EXPECT_EQ(mcp.blocks[1].text, "3 pages found");

    struct Search {
        std::string_view item;
        std::string_view shows;
    } searches[] = {{"ws_1", "simdjson on-demand api"},
                    {"ws_2", "https://example.com/simdjson/ondemand"},
                    {"ws_3", "get_object"}};
    for (const auto& search : searches) {
        const auto& msg = of(search.item);
        ASSERT_FALSE(msg.blocks.empty()) << search.item;
        EXPECT_EQ(msg.blocks[0].tool_name, "web_search") << search.item;
        EXPECT_NE(msg.blocks[0].tool_input.value_or("").find(search.shows), std::string::npos)
            << search.item << ": " << msg.blocks[0].tool_input.value_or("");
    }

    // The generated image follows its call as a message of its own, as in a rollout.
    const auto& generated = of("ig_1");
    EXPECT_EQ(generated.blocks.at(0).tool_name, "image_generation");
    EXPECT_EQ(generated.blocks.at(0).tool_input, "A red fox in fresh snow");
    const auto& image = *(&generated + 1);
    EXPECT_EQ(image.uuid, "ig_1");
    ASSERT_EQ(image.blocks.size(), 1u);
    EXPECT_EQ(image.blocks[0].tool_id, "ig_1");
    EXPECT_TRUE(image.blocks[0].image_src->starts_with("data:image/png;base64,iVBORw0KGgo"));
    EXPECT_NE(image.msg_id, generated.msg_id);

    const auto& viewed = of("call_view");
    EXPECT_EQ(viewed.blocks.at(0).tool_name, "view_image");
    EXPECT_NE(viewed.blocks[0].tool_input->find("/repo/screenshot.png"), std::string::npos);

    const auto& output = of("call_plan");
    ASSERT_EQ(output.blocks.size(), 2u);
    EXPECT_EQ(output.blocks[0].tool_name, "update_plan");
    EXPECT_EQ(output.blocks[1].text, "Plan updated");
    EXPECT_EQ(output.blocks[1].tool_id, "call_plan");
}

TEST_F(AppServerItems, HookPromptsAndReviews) {
    const auto& hook = of("hook_1");
    EXPECT_EQ(hook.role, "user");
    EXPECT_EQ(hook.meta_kind, "meta");
    EXPECT_EQ(hook.blocks.at(0).text, "Run the linter before you finish.");
    EXPECT_NE(of("rev_1").blocks.at(0).text->find("current changes"), std::string::npos);
    EXPECT_NE(of("rev_2").blocks.at(0).text->find("[P2] Empty input is read past its end"),
              std::string::npos);
}

TEST_F(AppServerItems, TheChildLinkOpensTheChild) {
    const auto& spawn = of("call_spawn");
    ASSERT_EQ(spawn.blocks.size(), 2u);
    EXPECT_EQ(spawn.blocks[0].tool_name, "spawn_agent");
    EXPECT_NE(spawn.blocks[0].tool_input->find("Check the parser tests"), std::string::npos);
    EXPECT_EQ(spawn.blocks[1].child_thread_ids, std::vector<std::string>{std::string(kChild)});
    EXPECT_NE(spawn.blocks[1].text->find("running"), std::string::npos);
    const auto& started = of("act_1");
    EXPECT_EQ(started.blocks.at(0).agent_author, "/root/tester");
    EXPECT_EQ(started.blocks[0].child_thread_ids, std::vector<std::string>{std::string(kChild)});

    const std::string parent = "codex://" + std::string(kParent);
    const auto child = reader::read_child_in(home_.root(), parent, kChild);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->path, "codex://" + std::string(kChild));
    ASSERT_EQ(child->messages.size(), 2u);
    EXPECT_EQ(child->messages[1].blocks.at(0).text, "All 41 parser tests pass.");

    // A receiver the state database does not link to the parent is no child of it.
    tc::Db state(home_.root() / "state_5.sqlite");
    state.exec("DELETE FROM thread_spawn_edges");
    messages_.reset();
    EXPECT_TRUE(of("call_spawn").blocks[1].child_thread_ids.empty());
    EXPECT_FALSE(reader::read_child_in(home_.root(), parent, kChild));
}

TEST(InputBlocks, FirstImageKeyDecides) {
    using storage::input_blocks;
    EXPECT_TRUE(input_blocks(Json()).empty());
    EXPECT_TRUE(input_blocks(Json::object()).empty());
    EXPECT_TRUE(
        input_blocks(Json::array({{{"type", "image"}, {"imageUrl", 5}, {"url", "u"}}})).empty());
    const auto blocks = input_blocks(Json::array({{{"type", "input_image"}, {"image_url", ""}}}));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].image_src, "");
    EXPECT_FALSE(blocks[0].text);
}

// Forks kept only in a history database of the schema the Codex CLI's migrations give it
// today: a fork's rows hold what it did itself, and its fork base names the thread it was
// forked from and the last item of that thread's history it took.
class DatabaseForks : public ::testing::Test {
  protected:
    void SetUp() override {
        home_.write_state(1, {{.id = "p", .model = "gpt-5"}});
        db_ = std::make_unique<tc::Db>(home_.root() / "thread_history_1.sqlite");
        db_->exec(
            "CREATE TABLE thread_items (thread_id TEXT NOT NULL, turn_id TEXT, item_id TEXT NOT "
            "NULL, rollout_ordinal INTEGER NOT NULL, item_json TEXT NOT NULL, item_type TEXT NOT "
            "NULL DEFAULT '', updated_at_ordinal INTEGER NOT NULL DEFAULT 0, started_at_ms "
            "INTEGER, completed_at_ms INTEGER, PRIMARY KEY (thread_id, item_id))");
        db_->exec(
            "CREATE TABLE thread_history_projection_state (thread_id TEXT PRIMARY KEY, "
            "next_rollout_byte_offset INTEGER NOT NULL, next_rollout_ordinal INTEGER NOT NULL)");
        db_->exec(
            "CREATE TABLE thread_history_fork_bases (child_thread_id TEXT PRIMARY KEY, "
            "parent_thread_id TEXT NOT NULL, parent_start_thread_id TEXT, parent_start_ordinal "
            "INTEGER, parent_end_thread_id TEXT NOT NULL, parent_end_ordinal INTEGER NOT NULL, "
            "fork_depth INTEGER NOT NULL, inherited_history_view TEXT NOT NULL, "
            "boundary_turn_snapshot_json TEXT)");
        db_->exec("BEGIN");
        // p: the root, four prompts; f forked from it after its second; g from f after f's
        // first; h from f at a point of what f inherited.
        thread("p", {"p1", "p2", "p3", "p4"});
        thread("f", {"f1", "f2"});
        base("f", "p", "p", "2", 1);
        thread("g", {"g1"});
        base("g", "f", "f", "1", 2);
        thread("h", {"h1"});
        base("h", "f", "p", "1", 2);
        // A fork whose parent the database does not know, and one whose base does not read.
        thread("orphan", {"o1"});
        base("orphan", "gone", "gone", "1", 1);
        thread("odd", {"d1"});
        base("odd", "p", "p", "'two'", 1);
        // A parent whose rows do not read leaves its fork with its own.
        thread("bad", {"b1"});
        db_->exec("UPDATE thread_items SET item_json = '{' WHERE thread_id = 'bad'");
        thread("child_of_bad", {"c1"});
        base("child_of_bad", "bad", "bad", "1", 1);
        // Two threads each forked from the other, and one forked from itself.
        thread("x", {"x1", "x2"});
        thread("y", {"y1", "y2"});
        base("x", "y", "y", "1", 1);
        base("y", "x", "x", "1", 1);
        thread("self", {"s1"});
        base("self", "self", "self", "1", 1);
        // A chain longer than any lineage is followed: c0 <- c1 <- ... <- c20.
        for (int i = 0; i <= 20; ++i) {
            const std::string id = "c" + std::to_string(i);
            thread(id, {id});
            if (i > 0) {
                const std::string parent = "c" + std::to_string(i - 1);
                base(id, parent, parent, "1", i);
            }
        }
        db_->exec("COMMIT");
    }

    void thread(const std::string& id, const std::vector<std::string>& prompts) {
        std::int64_t ordinal = 0;
        for (const auto& text : prompts) {
            ++ordinal;
            const Json item = {{"type", "userMessage"},
                               {"id", id + "-" + text},
                               {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
            db_->exec("INSERT INTO thread_items VALUES (" + tc::sql_text(id) + ", 'turn', " +
                      tc::sql_text(id + "-" + text) + ", " + std::to_string(ordinal) + ", " +
                      tc::sql_text(item.dump()) + ", 'userMessage', " + std::to_string(ordinal) +
                      ", NULL, " + std::to_string(1'765'000'000'000 + ordinal * 1000) + ")");
        }
        db_->exec("INSERT INTO thread_history_projection_state VALUES (" + tc::sql_text(id) +
                  ", 0, " + std::to_string(ordinal + 1) + ")");
    }

    void base(std::string_view child, std::string_view parent, std::string_view end_thread,
              std::string_view end_ordinal, int depth) {
        db_->exec("INSERT INTO thread_history_fork_bases VALUES (" + tc::sql_text(child) + ", " +
                  tc::sql_text(parent) + ", NULL, NULL, " + tc::sql_text(end_thread) + ", " +
                  std::string(end_ordinal) + ", " + std::to_string(depth) + ", 'full', NULL)");
    }

    // The transcript as its texts, the notes around what was inherited as "[parent" and
    // "parent]".
    std::vector<std::string> texts(std::string_view thread_id) {
        std::vector<std::string> out;
        auto read = read_projected(home_.root(), thread_id);
        EXPECT_TRUE(read) << read.error();
        if (!read) return out;
        for (const types::Msg& msg : *read) {
            const std::string text = msg.blocks.at(0).text.value_or("");
            if (msg.note) {
                const types::NoteValue& thread = msg.note->values.at(0);
                EXPECT_EQ(thread.name, "thread");
                // The note's text is the parent's id, which it names.
                EXPECT_EQ(text, thread.text);
                out.push_back(closes_inherited(msg) ? thread.text + "]" : "[" + thread.text);
            } else {
                out.push_back(text);
            }
        }
        return out;
    }

    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
    std::unique_ptr<tc::Db> db_;
};

TEST_F(DatabaseForks, ShowWhatTheyInheritedUpToTheForkPointThenTheirOwn) {
    using Texts = std::vector<std::string>;
    const std::vector<std::pair<std::string, Texts>> cases = {
        {"p", {"p1", "p2", "p3", "p4"}},
        {"f", {"[p", "p1", "p2", "p]", "f1", "f2"}},
        // A fork of a fork: the chain back to the root, each part up to its fork point.
        {"g", {"[f", "p1", "p2", "f1", "f]", "g1"}},
        // Forked at a point the parent had inherited: nothing of the parent's own.
        {"h", {"[f", "p1", "f]", "h1"}},
        // A parent that is missing or does not read, a base that does not read.
        {"orphan", {"o1"}},
        {"odd", {"d1"}},
        {"child_of_bad", {"c1"}},
        // A loop stops where it comes back; what was read before it stays.
        {"x", {"[y", "y1", "y]", "x1", "x2"}},
        {"self", {"s1"}},
    };
    for (const auto& [thread_id, expected] : cases)
        EXPECT_EQ(texts(thread_id), expected) << thread_id;

    // A chain is followed for as many threads as a rollout lineage is, the nearest kept.
    const Texts chain = texts("c20");
    ASSERT_EQ(chain.size(), kMaxLineage + 3);
    EXPECT_EQ(chain[1], "c" + std::to_string(20 - kMaxLineage));
    EXPECT_EQ(chain[kMaxLineage], "c19");
    EXPECT_EQ(chain.back(), "c20");
}

TEST_F(DatabaseForks, InheritedMessagesNameTheThreadTheyComeFrom) {
    const auto read = read_projected(home_.root(), "g");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 6u);
    // The notes are the ones a fork read from rollouts has.
    EXPECT_EQ(read->front().blocks, inherited_note("f", true).blocks);
    EXPECT_EQ((*read)[4].blocks, inherited_note("f", false).blocks);
    const auto locator = [&](std::size_t i) {
        return std::get<types::CodexProjectionLocator>(*(*read)[i].source_locator);
    };
    EXPECT_EQ(locator(1).thread_id, "p");
    EXPECT_EQ(locator(3).thread_id, "f");
    EXPECT_EQ(locator(5).thread_id, "g");
    EXPECT_EQ(locator(2).ordinal, 2);
    std::set<std::string> ids;
    for (const auto& msg : *read) ids.insert(msg.msg_id);
    EXPECT_EQ(ids.size(), read->size());
}

// A thread of the history database is held to the session budget as a rollout is: past it,
// its newest turns after the cut marker, the same every time, with the entries left out
// counted; a fork charges what it inherited, and its part may begin there.
class DatabaseBudget : public ::testing::Test {
  protected:
    void SetUp() override {
        home_.write_history(1);
        db_ = std::make_unique<tc::Db>(home_.root() / "thread_history_1.sqlite");
        db_->exec("BEGIN");
        turns("p", 0, 40);
        turns("f", 40, 2);
        db_->exec(
            "CREATE TABLE thread_history_fork_bases (child_thread_id TEXT PRIMARY KEY, "
            "parent_thread_id TEXT NOT NULL, parent_end_thread_id TEXT NOT NULL, "
            "parent_end_ordinal INTEGER NOT NULL)");
        db_->exec("INSERT INTO thread_history_fork_bases VALUES ('f', 'p', 'p', 1000000)");
        db_->exec("COMMIT");
    }
    // Turns of a prompt, a reply and a command with its output, three rows each.
    void turns(const std::string& thread, int first, int count) {
        std::int64_t ordinal = 0;
        for (int t = first; t < first + count; ++t) {
            const std::string turn = "turn-" + std::to_string(t);
            const auto row = [&](const Json& item) {
                ++ordinal;
                tc::insert_item(*db_, thread, turn, thread + std::to_string(ordinal), ordinal,
                                1'765'000'000'000 + ordinal * 1000, item.dump());
            };
            row({{"type", "userMessage"},
                 {"content", Json::array({{{"type", "text"},
                                           {"text", "Prompt of turn " + std::to_string(t)}}})}});
            row({{"type", "agentMessage"}, {"text", std::string(300, 'r')}});
            row({{"type", "commandExecution"},
                 {"command", "make"},
                 {"aggregatedOutput", std::string(600, 'o')},
                 {"exitCode", 0}});
        }
        db_->exec("INSERT INTO thread_history_projection_state VALUES (" + tc::sql_text(thread) +
                  ")");
    }
    struct Outcome {
        std::vector<std::string> texts;  // each message's first block's text
        bool cut = false;
        std::uint64_t left_out = 0;
    };
    Outcome read(std::string_view thread) const {
        Outcome out;
        const engine::SessionBudget::CutWatch watch;
        const auto read = read_projected(home_.root(), thread);
        EXPECT_TRUE(read) << read.error();
        if (!read) return out;
        for (const types::Msg& msg : *read)
            out.texts.push_back(msg.blocks.empty() ? "" : msg.blocks[0].text.value_or(""));
        out.cut = watch.seen();
        out.left_out = watch.left_out();
        return out;
    }
    std::uint64_t charged(std::string_view thread) const {
        const engine::SessionBudget::Read probe(0);
        EXPECT_TRUE(read_projected(home_.root(), thread));
        return probe.charged();
    }

    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
    std::unique_ptr<tc::Db> db_;
};

TEST_F(DatabaseBudget, TooLargeAThreadShowsItsNewestTurnsTheSameEveryTime) {
    const Outcome whole = read("p");
    ASSERT_FALSE(whole.cut);
    ASSERT_EQ(whole.texts.size(), 40u * 3);
    const std::uint64_t cost = charged("p");
    {
        const test_support::ScopedSessionBudget budget(cost + 1);
        EXPECT_EQ(read("p").texts, whole.texts);
    }
    const test_support::ScopedSessionBudget budget(cost / 3);
    const Outcome cut = read("p");
    ASSERT_TRUE(cut.cut);
    ASSERT_GT(cut.texts.size(), 10u);
    EXPECT_LT(cut.texts.size(), whole.texts.size() / 2);
    EXPECT_EQ(cut.texts.front(), agents::json::kCutMarker);
    // A turn's prompt first, then the rest as the whole read shows it.
    EXPECT_TRUE(cut.texts[1].starts_with("Prompt of turn ")) << cut.texts[1];
    EXPECT_TRUE(std::equal(cut.texts.begin() + 1, cut.texts.end(),
                           whole.texts.end() - static_cast<std::ptrdiff_t>(cut.texts.size() - 1)));
    EXPECT_EQ(cut.left_out, whole.texts.size() - (cut.texts.size() - 1));
    EXPECT_EQ(read("p").texts, cut.texts);
}

TEST_F(DatabaseBudget, AForkIsChargedForWhatItInherited) {
    const Outcome whole = read("f");
    ASSERT_EQ(whole.texts.size(), 2u + 40 * 3 + 2 * 3);
    // Its own rows are a twentieth of what it shows, and it is charged for all of them.
    EXPECT_GT(charged("f"), charged("p"));
    const test_support::ScopedSessionBudget budget(charged("p") / 3);
    const Outcome cut = read("f");
    ASSERT_TRUE(cut.cut);
    EXPECT_EQ(cut.texts.front(), agents::json::kCutMarker);
    // The newest part reaches back into what it inherited, which the note that names the
    // parent still opens.
    ASSERT_GT(cut.texts.size(), 3u);
    EXPECT_EQ(cut.texts[1], whole.texts[0]);
    EXPECT_TRUE(cut.texts[2].starts_with("Prompt of turn ")) << cut.texts[2];
    EXPECT_TRUE(std::equal(cut.texts.begin() + 2, cut.texts.end(),
                           whole.texts.end() - static_cast<std::ptrdiff_t>(cut.texts.size() - 2)));
    // Entries, not notes: the whole read has two notes, the part the marker and both notes.
    EXPECT_EQ(cut.left_out, (whole.texts.size() - 2) - (cut.texts.size() - 3));
    EXPECT_EQ(read("f").texts, cut.texts);
}

}  // namespace
}  // namespace agents::codex
