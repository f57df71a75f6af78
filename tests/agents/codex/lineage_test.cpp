// A Codex thread read through what it continues: a paginated fork after its parent's history
// up to the fork point, and a rollout after the earlier one its "rollout_reference" names.

#include "agents/codex/lineage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/thread.hpp"
#include "agents/codex/thread_paths.hpp"
#include "agents/codex/turns.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using tc::Json;

constexpr std::string_view kParent = "019a0000-0000-7000-8000-00000000000a";
constexpr std::string_view kFork = "019a0000-0000-7000-8000-00000000000b";
constexpr std::string_view kForkOfFork = "019a0000-0000-7000-8000-00000000000c";

// A line as the CLI writes it in paginated history mode: numbered by its ordinal.
std::string line(int ordinal, std::string_view time, std::string_view type, Json payload) {
    Json out = {{"timestamp", std::string("2025-03-01T") + std::string(time) + "Z"},
                {"ordinal", ordinal},
                {"type", type},
                {"payload", std::move(payload)}};
    return out.dump();
}

Json meta_payload(std::string_view id, std::string_view time) {
    return {{"id", id},
            {"timestamp", std::string("2025-03-01T") + std::string(time) + "Z"},
            {"cwd", "/w"},
            {"originator", "codex_cli_rs"},
            {"cli_version", "0.154.0"},
            {"source", "cli"},
            {"history_mode", "paginated"}};
}

// One turn in the order the CLI writes it in paginated history mode: context, the prompt as
// a response item and as a completed item, the reply likewise.
std::vector<std::string> turn(int& ordinal, std::string_view time, std::string_view prompt,
                              std::string_view reply) {
    std::vector<std::string> out;
    out.push_back(line(ordinal++, time, "turn_context", {{"model", "gpt-5"}, {"cwd", "/w"}}));
    out.push_back(line(ordinal++, time, "response_item",
                       {{"type", "message"},
                        {"role", "user"},
                        {"content", Json::array({tc::text_item(prompt)})}}));
    out.push_back(line(ordinal++, time, "event_msg",
                       {{"type", "item_completed"},
                        {"item",
                         {{"type", "UserMessage"},
                          {"id", std::string(prompt)},
                          {"content", Json::array({{{"type", "text"}, {"text", prompt}}})}}}}));
    out.push_back(line(ordinal++, time, "response_item",
                       {{"type", "message"},
                        {"role", "assistant"},
                        {"content", Json::array({tc::text_item(reply, "output_text")})}}));
    out.push_back(line(ordinal++, time, "event_msg",
                       {{"type", "item_completed"},
                        {"item",
                         {{"type", "AgentMessage"},
                          {"id", std::string(reply)},
                          {"content", Json::array({{{"type", "Text"}, {"text", reply}}})}}}}));
    return out;
}

std::uint64_t bytes_of(const std::vector<std::string>& lines) {
    return tc::joined(lines).size();
}

std::vector<std::string> texts(const std::vector<types::Msg>& messages) {
    std::vector<std::string> out;
    for (const auto& msg : messages) {
        if (msg.note) {
            out.push_back("<" + msg.note->kind + ">");
            continue;
        }
        for (const auto& block : msg.blocks) {
            if (!block.text) continue;
            out.push_back(*block.text);
            break;
        }
    }
    return out;
}

class CodexLineage : public ::testing::Test {
  protected:
    void SetUp() override { forget_home_snapshots(); }
    void TearDown() override { forget_home_snapshots(); }
    fs::path rollout(std::string_view id) const {
        return home_.session_path("rollout-2025-03-01T10-00-00-" + std::string(id) + ".jsonl");
    }
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

TEST_F(CodexLineage, PaginatedForkShowsItsParentUpToTheForkPointOnly) {
    int n = 1;
    std::vector<std::string> parent = {
        line(0, "10:00:00.000", "session_meta", meta_payload(kParent, "10:00:00.000"))};
    for (auto& l : turn(n, "10:00:01.000", "p1", "r1")) parent.push_back(l);
    const std::uint64_t fork_point = bytes_of(parent);
    const int fork_ordinal = n;
    for (auto& l : turn(n, "10:00:05.000", "p2 after the fork", "r2")) parent.push_back(l);
    home_.write_rollout("rollout-2025-03-01T10-00-00-" + std::string(kParent) + ".jsonl", parent);

    const auto fork_meta = [&](std::string_view id, std::string_view of, std::uint64_t at,
                               int ordinal) {
        Json payload = meta_payload(id, "10:01:00.000");
        payload["forked_from_id"] = of;
        payload["history_base"] = {
            {"thread_id", of}, {"end_ordinal_exclusive", ordinal}, {"end_byte_offset", at}};
        return line(0, "10:01:00.000", "session_meta", payload);
    };
    int m = 1;
    std::vector<std::string> fork = {fork_meta(kFork, kParent, fork_point, fork_ordinal)};
    for (auto& l : turn(m, "10:01:01.000", "f1", "fr1")) fork.push_back(l);
    const fs::path fork_path =
        home_.write_rollout("rollout-2025-03-01T10-01-00-" + std::string(kFork) + ".jsonl", fork);

    auto read = read_in(home_.root(), fork_path.native());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(texts(*read),
              (std::vector<std::string>{"<inherited>", "p1", "r1", "<forked>", "f1", "fr1"}));
    // The fork's own identity scopes every message, inherited ones included, once each.
    std::set<std::string> ids;
    for (const auto& msg : *read) ids.insert(msg.msg_id);
    EXPECT_EQ(ids.size(), read->size());

    // A fork of the fork after its own turn: both lineages, oldest first.
    int k = 1;
    std::vector<std::string> second = {fork_meta(kForkOfFork, kFork, bytes_of(fork), m)};
    for (auto& l : turn(k, "10:02:01.000", "g1", "gr1")) second.push_back(l);
    const fs::path second_path = home_.write_rollout(
        "rollout-2025-03-01T10-02-00-" + std::string(kForkOfFork) + ".jsonl", second);
    forget_home_snapshots();
    auto deep = read_in(home_.root(), second_path.native());
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(texts(*deep), (std::vector<std::string>{"<inherited>", "p1", "r1", "f1", "fr1",
                                                      "<forked>", "g1", "gr1"}));

    // A fork point inside a line, past the parent's end, or naming a rollout that is not
    // there leaves the fork with its own turns only; so does a base that loops back.
    // (Each rewrite changes the file's size: first lines are cached by size and time.)
    std::string pad;
    for (const std::uint64_t at : {fork_point - 3, fork_point + 100000}) {
        pad += ' ';
        fork[0] = fork_meta(kFork, kParent, at, fork_ordinal) + pad;
        home_.write_rollout("rollout-2025-03-01T10-01-00-" + std::string(kFork) + ".jsonl", fork);
        auto alone = read_in(home_.root(), fork_path.native());
        ASSERT_TRUE(alone) << alone.error();
        EXPECT_EQ(texts(*alone), (std::vector<std::string>{"f1", "fr1"})) << at;
    }
    fork[0] = fork_meta(kFork, kForkOfFork, 10, 1) + pad + ' ';
    home_.write_rollout("rollout-2025-03-01T10-01-00-" + std::string(kFork) + ".jsonl", fork);
    EXPECT_LE(inherited_parts(home_.root(), second_path).size(), kMaxLineage);
    auto looped = read_in(home_.root(), second_path.native());
    ASSERT_TRUE(looped) << looped.error();
}

TEST_F(CodexLineage, ReferencedRolloutIsReadOnceBeforeTheOneThatNamesIt) {
    test_support::ScopedEnv env;
    env.set("CODEX_HOME", home_.root().native());
    const auto count = [](int ordinal, std::string_view time, int total, int last) {
        return line(ordinal, time, "event_msg",
                    {{"type", "token_count"},
                     {"info",
                      {{"total_token_usage", {{"input_tokens", total}, {"output_tokens", 10}}},
                       {"last_token_usage", {{"input_tokens", last}, {"output_tokens", 10}}}}}});
    };
    // The earlier part of the history, written under another rollout id (the CLI starts a
    // new rollout after a compaction), and the newer one that names it right after its header.
    int n = 1;
    std::vector<std::string> earlier = {
        line(0, "10:00:00.000", "session_meta", meta_payload(kParent, "10:00:00.000"))};
    for (auto& l : turn(n, "10:00:01.000", "early prompt", "early reply")) earlier.push_back(l);
    earlier.push_back(count(n++, "10:00:02.000", 100, 100));
    const fs::path earlier_path = home_.write_rollout(
        "rollout-2025-03-01T10-00-00-" + std::string(kParent) + ".jsonl", earlier, true);
    // Closed before the newer rollout began (2025-03-01T10:05:00Z).
    const auto closed_at = [&](std::time_t seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, earlier_path.c_str(), times, 0), 0);
    };
    closed_at(1740823440);
    const auto newer_lines = [&](std::string_view referenced) {
        int m = 2;
        std::vector<std::string> newer = {
            line(0, "10:05:00.000", "session_meta", meta_payload(kFork, "10:05:00.000")),
            line(1, "10:05:00.000", "rollout_reference",
                 {{"rollout_path", referenced}, {"thread_id", kParent}, {"max_depth", 4}})};
        for (auto& l : turn(m, "10:05:01.000", "late prompt", "late reply")) newer.push_back(l);
        newer.push_back(count(m++, "10:05:02.000", 150, 50));
        return newer;
    };
    const fs::path newer_path =
        home_.write_rollout("rollout-2025-03-01T10-05-00-" + std::string(kFork) + ".jsonl",
                            newer_lines(earlier_path.native()));

    auto paths = thread_rollout_paths(home_.root(), newer_path.native());
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(*paths, (std::vector<fs::path>{earlier_path, newer_path}));
    auto read = read_in(home_.root(), newer_path.native());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(texts(*read), (std::vector<std::string>{"early prompt", "early reply", "late prompt",
                                                      "late reply"}));
    // The earlier rollout is another thread's: its requests are counted there, not here.
    auto usage = session_usage_summary(newer_path.native());
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->input_tokens, 50u);
    auto own = session_turns(newer_path.native());
    ASSERT_TRUE(own) << own.error();
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ(own->front().calls.size(), 1u);

    // Another thread's rollout that changed after the newer one began may hold what came
    // later: it is not followed.
    closed_at(1740823560);
    forget_home_snapshots();
    auto later = thread_rollout_paths(home_.root(), newer_path.native());
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, std::vector<fs::path>{newer_path});
    closed_at(1740823440);

    // Named by its twin's path, by a relative path, twice over, or as a loop back to itself:
    // still once. A rollout outside the rollout roots, even inside the home, is not followed.
    const fs::path outside = home_.root() / "elsewhere" / "x.jsonl";
    test_support::write_file(outside, tc::joined(earlier));
    const std::string relative =
        "archived_sessions/rollout-2025-03-01T10-00-00-" + std::string(kParent) + ".jsonl";
    for (const std::string& referenced :
         {relative, newer_path.native(), outside.native(), std::string("../../etc/passwd")}) {
        home_.write_rollout("rollout-2025-03-01T10-05-00-" + std::string(kFork) + ".jsonl",
                            newer_lines(referenced));
        forget_home_snapshots();
        auto again = thread_rollout_paths(home_.root(), newer_path.native());
        ASSERT_TRUE(again) << again.error();
        const bool followed = referenced == relative;
        EXPECT_EQ(again->size(), followed ? 2u : 1u) << referenced;
        EXPECT_EQ(again->back(), newer_path) << referenced;
    }
}

}  // namespace
}  // namespace agents::codex
