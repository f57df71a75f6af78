#include "agents/codex/summaries.hpp"

#include <gtest/gtest.h>

#include "agents/codex/home_snapshot.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;

Json user_item(std::optional<std::string> id, std::string_view text = "typed") {
    Json item = {{"type", "UserMessage"},
                 {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
    if (id) item["id"] = *id;
    return item;
}

Json agent_item(std::string_view phase = "final_answer") {
    return {{"type", "AgentMessage"},
            {"phase", phase},
            {"content", Json::array({{{"type", "Text"}, {"text", "a"}}})}};
}

// An assistant's message with the phase its reply event may lack.
std::string phased_item(std::string_view text, std::string_view phase) {
    return tc::response("message",
                        {{"role", "assistant"},
                         {"phase", phase},
                         {"content", Json::array({tc::text_item(text, "output_text")})}});
}

class Summaries : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_home_snapshots();
        env_.set("CODEX_HOME", home_.root().native());
    }
    ScanBody scan(const std::vector<std::string>& lines) {
        return scan_body_uncached(
            home_.write_rollout("s" + std::to_string(n_++) + ".jsonl", lines));
    }
    std::vector<types::SessionMeta> page(std::string_view project, std::uint64_t offset = 0,
                                         std::uint64_t limit = 100,
                                         std::uint64_t* total = nullptr) {
        auto p = session_page_in(home_.root(), project, offset, limit, true, true);
        EXPECT_TRUE(p) << p.error();
        if (!p) return {};
        if (total) *total = p->total;
        return p->sessions;
    }
    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    tc::CodexHome home_{dir_.path() / "codex"};
    int n_ = 0;
};

TEST_F(Summaries, CountingRules) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::uint64_t messages;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"events, commentary not counted",
         {tc::user_message("First ask"), tc::user_message("b"), tc::user_message("c"),
          tc::agent_reply("1"), tc::agent_reply("2"), tc::agent_reply("3"),
          tc::agent_reply("4", "commentary")},
         6,
         "First ask"},
        {"completed items take precedence",
         {tc::user_message("u"), tc::agent_reply("a"), tc::item_completed(user_item("i1")),
          tc::item_completed(agent_item()), tc::item_completed(agent_item("commentary"))},
         2,
         "u"},
        {"same item id once, no id each time",
         {tc::item_completed(user_item("i1")), tc::item_completed(user_item("i1")),
          tc::item_completed(user_item(std::nullopt)), tc::item_completed(user_item(std::nullopt))},
         3,
         "typed"},
        {"only response items",
         {tc::response_message("user", Json::array({tc::text_item("<environment_context>x"
                                                                  "</environment_context>")})),
          tc::response_message("user", Json::array({tc::text_item("Real question")})),
          tc::response_message("assistant", Json::array({tc::text_item("no", "output_text")}))},
         2,
         "Real question"},
        // Codex writes the reply event without a phase, then the assistant's message with it.
        {"replies take their answers' phases, reply first",
         {tc::user_message("ask"), tc::event("agent_message", {{"message", "hm"}}),
          phased_item("hm", "commentary"), tc::event("agent_message", {{"message", "hm"}}),
          phased_item("hm", "commentary"), tc::event("agent_message", {{"message", "ok"}}),
          phased_item("ok", "final_answer")},
         2,
         "ask"},
        {"replies take their answers' phases, answer first",
         {tc::user_message("ask"), phased_item("hm", "commentary"),
          tc::event("agent_message", {{"message", "hm"}}), phased_item("ok", "final_answer"),
          tc::event("agent_message", {{"message", "ok"}})},
         2,
         "ask"},
        {"the same text twice in a turn, a commentary and a final answer",
         {tc::user_message("ask"), tc::event("agent_message", {{"message", "same"}}),
          tc::event("agent_message", {{"message", "same"}}), phased_item("same", "commentary"),
          phased_item("same", "final_answer")},
         2,
         "ask"},
        {"an own phase wins; pairs never cross a turn's end",
         {tc::user_message("ask"), tc::agent_reply("mine", "final_answer"),
          phased_item("mine", "commentary"), tc::event("agent_message", {{"message", "mine"}}),
          tc::event("agent_message", {{"message", "late"}}),
          tc::event("task_complete", {{"turn_id", "t"}}), phased_item("late", "commentary"),
          phased_item("x", "commentary"), tc::event("task_started", {{"turn_id", "u"}}),
          tc::event("agent_message", {{"message", "x"}})},
         5,
         "ask"},
        {"nothing readable", {"not json", "", "{\"type\":\"event_msg\"}"}, 0, ""},
    };
    for (const Case& c : cases) {
        const ScanBody body = scan(c.lines);
        EXPECT_EQ(body.messages, c.messages) << c.name;
        EXPECT_EQ(body.title, c.title) << c.name;
    }
    const ScanBody renamed = scan({tc::event("thread_name_updated", {{"thread_name", " A "}}),
                                   tc::event("thread_name_updated", {{"thread_name", "  "}})});
    EXPECT_EQ(renamed.updated_name, "A");
    EXPECT_EQ(scan_body_uncached(home_.root() / "missing.jsonl"), ScanBody{});
}

TEST_F(Summaries, TitlesAcrossSegmentsAndTheIndex) {
    home_.write_rollout("a1.jsonl",
                        {tc::session_meta("a", "/w", "2025-03-01T10:00:00.000Z"),
                         tc::user_message("<environment_context>x</environment_context>")});
    home_.write_rollout("a2.jsonl", {tc::session_meta("a", "/w", "2025-03-01T11:00:00.000Z"),
                                     tc::user_message("Second part"), tc::agent_reply("ok")});
    home_.write_rollout("b1.jsonl", {tc::session_meta("b", "/w", "2025-03-01T10:00:00.000Z"),
                                     tc::user_message("Hello")});
    home_.write_rollout("b2.jsonl", {tc::session_meta("b", "/w", "2025-03-01T11:00:00.000Z"),
                                     tc::event("thread_name_updated", {{"thread_name", "Named"}})});
    home_.write_rollout("c.jsonl", {tc::session_meta("c", "/w"), tc::user_message("Hello"),
                                    tc::event("thread_name_updated", {{"thread_name", "Mine"}})});
    home_.write_session_index({{{"id", "c"}, {"thread_name", "From index"}}});
    home_.write_zst("x.jsonl", {tc::record("session_meta", {{"cwd", "/w"}})});

    std::map<std::string, types::SessionMeta> by_id;
    for (auto& s : page("/w")) by_id[s.id] = s;
    EXPECT_EQ(by_id.at("a").title, "Second part");
    EXPECT_EQ(by_id.at("a").message_count, 3u);
    EXPECT_EQ(by_id.at("a").size, fs::file_size(home_.session_path("a1.jsonl")) +
                                      fs::file_size(home_.session_path("a2.jsonl")));
    EXPECT_EQ(by_id.at("a").file_name, "a1.jsonl");
    EXPECT_EQ(by_id.at("b").title, "Named");
    EXPECT_EQ(by_id.at("c").title, "From index");
    ASSERT_TRUE(by_id.contains("x"));
    EXPECT_EQ(by_id.at("x").title, "(untitled session)");
    EXPECT_EQ(by_id.at("x").file_name, "x.jsonl.zst");
}

TEST_F(Summaries, DatabaseSummary) {
    home_.write_state(1, {{.id = "d", .cwd = "/w", .title = "  ", .updated_at_ms = 9},
                          {.id = "z", .cwd = "/w", .title = "Row title", .updated_at_ms = 8}});
    home_.write_zst("z.jsonl", {tc::session_meta("z", "/w"), tc::user_message("not read")});
    std::uint64_t bytes = 0;
    {
        tc::Db history(home_.write_history(1));
        const std::string user = R"({"type":"userMessage"})";
        const std::string agent = R"({"type":"agentMessage","text":"hé"})";
        tc::insert_item(history, "d", "t", "1", 0, 0, user);
        tc::insert_item(history, "d", "t", "2", 1, 0, agent);
        const std::string other = R"({"type":"reasoning"})";
        tc::insert_item(history, "d", "t", "3", 2, 0, other);
        bytes = user.size() + agent.size() + other.size();
        tc::insert_item(history, "z", "t", "1", 0, 0, user);
        for (const char* id : {"d", "z"}) {
            history.exec(std::string("INSERT INTO thread_history_projection_state VALUES ('") + id +
                         "')");
        }
    }
    std::map<std::string, types::SessionMeta> by_id;
    for (auto& s : page("/w")) by_id[s.id] = s;
    const types::SessionMeta& d = by_id.at("d");
    EXPECT_EQ(d.title, "(untitled session)");
    EXPECT_EQ(d.file_name, "d");
    EXPECT_EQ(d.path, "codex://d");
    EXPECT_EQ(d.message_count, 2u);
    EXPECT_EQ(d.size, bytes);
    EXPECT_EQ(d.modified, 9u);
    const types::SessionMeta& z = by_id.at("z");
    EXPECT_EQ(z.title, "Row title");
    EXPECT_EQ(z.message_count, 1u);
    EXPECT_EQ(z.size, fs::file_size(home_.session_path("z.jsonl.zst")));

    // A candidate that needs the database while there is none.
    SessionCandidate lone;
    lone.path = "codex://d";
    lone.has_history = true;
    lone.thread = storage::ThreadRecord{.id = "d"};
    EXPECT_EQ(summarize_candidate(lone, {}, nullptr).error(), "Codex history database missing");
}

TEST_F(Summaries, PagesAndOrder) {
    for (int i = 0; i < 45; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "t%02d", i);
        // Equal activity for t00..t04: then the id decides.
        char ts[32] = "2025-03-01T09:00:00.000Z";
        if (i >= 5)
            std::snprintf(ts, sizeof ts, "2025-03-%02dT%02d:00:00.000Z", 2 + i / 24, i % 24);
        home_.write_rollout(
            std::string(id) + ".jsonl",
            {tc::session_meta(id, "/p"),
             tc::record("event_msg", {{"type", "user_message"}, {"message", id}}, ts)});
    }
    home_.write_rollout("other.jsonl", {tc::session_meta("o", "/q"), tc::user_message("x")});
    std::uint64_t total = 0;
    EXPECT_EQ(page("/p", 40, 20, &total).size(), 5u);
    EXPECT_EQ(total, 45u);
    EXPECT_TRUE(page("/p", 100, 20, &total).empty());
    EXPECT_EQ(total, 45u);
    const auto all = page("/p");
    ASSERT_EQ(all.size(), 45u);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i - 1].modified, all[i].modified);
        if (all[i - 1].modified == all[i].modified) {
            EXPECT_LT(all[i - 1].id, all[i].id);
        }
    }
    EXPECT_EQ(all.back().id, "t04");
    EXPECT_EQ(page("/nothing").size(), 0u);
}

}  // namespace
}  // namespace agents::codex
