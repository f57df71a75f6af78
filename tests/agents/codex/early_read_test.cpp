// A Codex session read with its settled messages handed on early gives exactly the
// transcript that the ordinary read gives: the messages handed on, followed by those
// answered, equal the ordinary list message for message. Where a later line changes a
// message already handed on, the read discards them and answers the whole list.

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/rollout_transcript.hpp"
#include "agents/codex/source.hpp"
#include "agents/codex/thread.hpp"
#include "sessions/session_commands.hpp"
#include "support/codex_home.hpp"
#include "support/codex_mixed.hpp"
#include "support/codex_turns.hpp"
#include "support/temp_env.hpp"
#include "types/json.hpp"
#include "util/json_writer.hpp"
#include "watch/digest.hpp"

namespace agents::codex {
namespace {

namespace tc = test_support::codex;
using tc::Json;

constexpr std::string_view kThread = tc::kTurnsThread;

std::string json_of(const types::Msg& msg) {
    std::string out;
    {
        util::json::Writer w(out);
        types::write_json(w, msg);
    }
    return out;
}

// Takes the messages handed on as the command would: their JSON, and the messages moved
// from.
struct Recorder final : EarlyMessages {
    void expect(std::uint64_t bytes) override { expected = bytes; }
    void take(std::span<types::Msg> messages) override {
        for (types::Msg& msg : messages) {
            taken.push_back(json_of(msg));
            msg = types::Msg{};
        }
    }
    void discard() override {
        taken.clear();
        ++discards;
    }
    std::uint64_t expected = 0;
    std::vector<std::string> taken;
    int discards = 0;
};

// How far the reader may read ahead of the taker. At 0 it waits for the taker after each
// publish: what is handed on before a late line does not depend on how the threads are
// scheduled.
struct TextAhead {
    explicit TextAhead(std::uint64_t bytes) { detail::text_ahead_of_taker(bytes); }
    ~TextAhead() { detail::text_ahead_of_taker(std::nullopt); }
    TextAhead(const TextAhead&) = delete;
    TextAhead& operator=(const TextAhead&) = delete;
};

using tc::at_second;
using tc::Insert;
using tc::said;
using tc::stamped;
using tc::thread;
using tc::turn;

class EarlyRead : public ::testing::Test {
  protected:
    // The files here are small: they are read as large ones are.
    void SetUp() override {
        forget_home_snapshots();
        env_.set("CODEX_HOME", home_.root().native());
        detail::read_early_from(0);
    }
    void TearDown() override { detail::read_early_from(std::uint64_t{4} << 20); }

    // The early read's transcript beside the ordinary one: equal message for message.
    // Returns the recorder of what was handed on.
    Recorder check(const std::filesystem::path& path) {
        Recorder early;
        auto rest = source_.read_session_early(path.native(), std::nullopt, early);
        EXPECT_TRUE(rest.has_value()) << rest.error();
        auto whole = source_.read_session(path.native());
        EXPECT_TRUE(whole.has_value()) << whole.error();
        if (!rest || !whole) return early;
        std::vector<std::string> got = early.taken;
        for (const types::Msg& msg : *rest) got.push_back(json_of(msg));
        EXPECT_EQ(got.size(), whole->size()) << path;
        for (std::size_t i = 0; i < std::min(got.size(), whole->size()); ++i) {
            EXPECT_EQ(got[i], json_of((*whole)[i])) << path << " message " << i;
            if (got[i] != json_of((*whole)[i])) break;
        }
        return early;
    }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    tc::CodexHome home_{dir_.path() / "codex"};
    CodexSource source_;
};

TEST_F(EarlyRead, SettledTurnsAreHandedOnAsTheOrdinaryReadGivesThem) {
    // Some thousands of lines: several batches, each publishing the turns that ended.
    const auto lines = thread(1500);
    for (bool compressed : {false, true}) {
        const auto path = compressed ? home_.write_zst("rollout-a.jsonl", lines)
                                     : home_.write_rollout("rollout-a.jsonl", lines);
        const Recorder early = check(path);
        EXPECT_EQ(early.discards, 0);
        EXPECT_GT(early.taken.size(), 1000u) << path;
        EXPECT_GT(early.expected, 0u);
    }
}

TEST_F(EarlyRead, MessagesThatMayStillChangeWaitForTheWholeThread) {
    struct Case {
        std::string_view label;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a question and its answer",
         thread(400, {{200,
                       {tc::response("function_call",
                                     {{"name", "request_user_input_async"},
                                      {"call_id", "call_q1"},
                                      {"arguments", R"({"questions":[{"title":"A?"}]})"}}),
                        tc::user_message("<send_user_message_question_reply>[{\"questionItemId\":"
                                         "\"[\\\"request_user_input_async\\\",\\\"call_q1\\\",0]\","
                                         "\"question\":\"A?\",\"answer\":\"yes\"}]"
                                         "</send_user_message_question_reply>")}}})},
        {"a message between agents without a child",
         thread(400, {{200,
                       {tc::response("agent_message",
                                     {{"id", "am"}, {"author", "sub"}, {"message", "hi"}})}}})},
    };
    for (const Case& c : cases) {
        const auto path = home_.write_rollout("rollout-wait.jsonl", c.lines);
        const Recorder early = check(path);
        EXPECT_EQ(early.discards, 0) << c.label;
        // The turns before the first such message went on early; the rest waited.
        EXPECT_GT(early.taken.size(), 100u) << c.label;
        EXPECT_LT(early.taken.size(), 2000u) << c.label;
    }
}

// When the very first message waits, nothing is handed on, and the list read is finished as
// the ordinary read finishes it.
TEST_F(EarlyRead, NothingHandedOnWhenTheFirstMessageWaits) {
    auto lines = thread(300);
    lines.insert(
        lines.begin() + 1,
        tc::response("agent_message", {{"id", "am"}, {"author", "sub"}, {"message", "first"}}));
    const Recorder early = check(home_.write_rollout("rollout-first.jsonl", lines));
    EXPECT_TRUE(early.taken.empty());
    EXPECT_EQ(early.discards, 0);
}

TEST_F(EarlyRead, ARenameNoteGoesWhereTheOrdinaryReadPutsIt) {
    home_.write_session_index(
        {{{"id", kThread}, {"thread_name", "Renamed"}, {"updated_at", at_second(300)}}});
    const Recorder early = check(home_.write_rollout("rollout-renamed.jsonl", thread(600)));
    EXPECT_EQ(early.discards, 0);
    EXPECT_GT(early.taken.size(), 100u);
    EXPECT_LT(early.taken.size(), 300u * 9);
}

TEST_F(EarlyRead, ALaterLineChangingAMessageHandedOnDiscardsThem) {
    struct Case {
        std::string_view label;
        std::vector<Insert> inserts;
    };
    // Each changing line comes many turns after the message it changes.
    const Case cases[] = {
        {"a completed item for an old call",
         {{1400,
           {tc::item_completed({{"type", "commandExecution"},
                                {"id", "c3"},
                                {"command", "ls"},
                                {"aggregatedOutput", "late"},
                                {"exitCode", 0}})}}}},
        {"an applied patch for an old call",
         {{1400,
           {tc::event("patch_apply_end",
                      {{"call_id", "p4"},
                       {"success", true},
                       {"changes", {{"g.rs", {{"type", "add"}, {"content", "x\n"}}}}}})}}}},
        {"a failed output for an old patch",
         {{5,
           {tc::response(
               "function_call",
               {{"name", "apply_patch"},
                {"call_id", "ap"},
                {"arguments", "*** Begin Patch\n*** Add File: g.rs\n+x\n*** End Patch"}})}},
          {1400,
           {tc::response("function_call_output",
                         {{"call_id", "ap"}, {"output", "patch failed"}})}}}},
        {"the text of reasoning handed on without it",
         {{1400,
           {tc::turn_context("gpt-5", "t3"),
            tc::response(
                "reasoning",
                {{"id", "rs3"}, {"summary", {{{"type", "summary_text"}, {"text", "late"}}}}})}}}},
    };
    // The taker keeps up with the reader, so something was handed on before the change.
    const TextAhead in_step(0);
    for (const Case& c : cases) {
        const auto path = home_.write_rollout("rollout-late.jsonl", thread(1500, c.inserts));
        const Recorder early = check(path);
        EXPECT_TRUE(early.taken.empty()) << c.label;
        EXPECT_EQ(early.discards, 1) << c.label;
    }
}

// Publishing after every line, as the reader of a large file publishes after a batch:
// outputs, completed items, patches and images of the mix reach messages published long
// before, and repeated reasoning crosses what was handed on.
TEST_F(EarlyRead, MixedRolloutsReadAsTheOrdinaryReadGivesThem) {
    struct EveryLine {
        EveryLine() { detail::publish_every_line(true); }
        ~EveryLine() { detail::publish_every_line(false); }
    } every_line;
    int handed = 0;
    int discarded = 0;
    // Short mixes end before their calls meet again, long ones do not.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        auto lines = tc::mixed_rollout(seed, seed <= 30 ? 60 : 3000);
        // Messages between agents would hold everything after the first one back.
        std::erase_if(lines, [](const std::string& line) {
            return line.find("\"author\"") != std::string::npos ||
                   line.find("subAgentActivity") != std::string::npos;
        });
        // Replies without a phase and the assistant's messages that carry it, in either
        // order, paired or not, within a turn or across its end.
        test_support::Lcg pick{seed};
        for (std::size_t i = lines.size(); i-- > 0;) {
            if (pick.next(6) != 0) continue;
            const std::string text = "said " + std::to_string(pick.next(3));
            const std::string reply = tc::event("agent_message", {{"message", text}});
            const std::string item = said(text, pick.next(2) ? "commentary" : "final_answer");
            const auto at = lines.begin() + static_cast<std::ptrdiff_t>(i);
            switch (pick.next(3)) {
                case 0:
                    lines.insert(at, {reply, item});
                    break;
                case 1:
                    lines.insert(at, item);
                    break;
                default:
                    lines.insert(at, reply);
            }
        }
        lines.insert(lines.begin(), tc::session_meta(kThread, "/w/p"));
        // In step, or a few lines ahead of the taker.
        const TextAhead ahead(seed % 2 == 0 ? 0 : 2048);
        for (bool compressed : {false, true}) {
            const Recorder early =
                check(compressed ? home_.write_zst("rollout-mixed.jsonl", lines)
                                 : home_.write_rollout("rollout-mixed.jsonl", lines));
            handed += early.taken.empty() ? 0 : 1;
            discarded += early.discards;
        }
    }
    // Both ways out were taken.
    EXPECT_GT(handed, 0);
    EXPECT_GT(discarded, 0);
}

// The command's answer: the messages handed on and the rest, and the digest of them all.
TEST_F(EarlyRead, TheAnswerHoldsEveryMessageAndTheirDigest) {
    const auto path = home_.write_rollout("rollout-answer.jsonl", thread(1500));
    const auto answer =
        sessions::session::read_session("codex", path.native(), std::nullopt, std::nullopt);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto whole = source_.read_session(path.native());
    ASSERT_TRUE(whole.has_value());
    std::string expected;
    {
        util::json::Writer w(expected);
        w.begin_object();
        w.key("schemaVersion");
        w.unsigned_integer(1);
        w.key("agent");
        w.string("codex");
        w.key("path");
        w.string(path.native());
        w.key("messages");
        w.begin_array();
        for (const types::Msg& msg : *whole) types::write_json(w, msg);
        w.end_array();
        w.key("watchDigest");
        types::write_json(w, *watch::messages_digest(*whole));
        w.end_object();
    }
    EXPECT_EQ(*answer, expected);
}

}  // namespace
}  // namespace agents::codex
