#include "agents/codex/history_projection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/codex_home.hpp"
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

}  // namespace
}  // namespace agents::codex
