// What a whole session becomes is bounded, not only its lines: a session of many short,
// ordinary records (each line small, its parts few) made every record a message held by the
// read and by the search alike. Real-shaped sessions read whole, and byte for byte as ever
// just under the budget; past it a transcript ends with the cut marker and the answer says
// it is partial. The hostile shapes are generated here and each command runs over them in a
// child process of this test program (the test "SessionBoundChild.DISABLED_Run") under a
// small budget, which resets its peak memory before each command, so that each reports its
// own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/caches.hpp"
#include "agents/claude/claude_home.hpp"
#include "agents/json_fields.hpp"
#include "agents/search.hpp"
#include "agents/session_cut.hpp"
#include "agents/source.hpp"
#include "engine/session_budget.hpp"
#include "sessions/session_commands.hpp"
#include "support/child_report.hpp"
#include "support/codex_home.hpp"
#include "support/session_budget.hpp"
#include "support/short_records.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;
using engine::SessionBudget;

constexpr bool kBoundMeasured = test_support::kMeasuresMemory;

constexpr std::uint64_t kBoundMiB = std::uint64_t{1} << 20;
// The child's budget: small, so that files of tens of megabytes meet it.
constexpr std::uint64_t kChildBudget = 32 * kBoundMiB;
// What one command may take above where it began: the budget, and the lines in flight that
// the readers convert ahead of what they take (a few regions or batches of them, each line a
// message before it is charged; they no longer cut a read sooner, so a read holds the budget
// and them at once). Without the bound the shapes below cost about a gigabyte each.
constexpr std::uint64_t kGrownBound = 400 * kBoundMiB;
// What a search that matches nothing may take above where it began under the whole budget:
// the lines in flight, as above, and no message kept.
constexpr std::uint64_t kStreamedSearchBound = 200 * kBoundMiB;
// The records of the hostile shapes, as in the files that exhausted memory.
constexpr std::size_t kShortRecords = 300'000;
constexpr std::size_t kEightRecords = 40'000;
constexpr std::string_view kMissing = "checked";  // in every reply, in no prompt

// --- Answers ------------------------------------------------------------------------------

struct ReadOutcome {
    std::size_t messages = 0;
    bool partial = false;
    bool ends_cut = false;
    bool begins_cut = false;
    // A marker that begins the transcript bears the time of the first dated entry after it.
    bool cut_dated = false;
    std::uint64_t left_out = 0;
    // Each message as role, uuid, timestamp and block texts: what stays the same wherever the
    // transcript begins (identities count from its first message).
    std::vector<std::string> shapes;
    std::string text;
};

bool is_cut_message(const nlohmann::json& m) {
    return m.at("msgId") == agents::kCutMessageId && m.at("blocks").size() == 1 &&
           m.at("blocks")[0].at("text") == agents::json::kCutMarker;
}

ReadOutcome read_answer(std::string_view agent, const std::string& path) {
    ReadOutcome out;
    auto answer = sessions::session::read_session(agent, path, std::nullopt, std::nullopt);
    if (!answer) {
        ADD_FAILURE() << answer.error();
        return out;
    }
    const auto doc = nlohmann::json::parse(*answer);
    const auto& messages = doc.at("messages");
    out.messages = messages.size();
    out.partial = doc.contains("partial") && doc.at("partial") == true;
    out.left_out = doc.value("leftOut", std::uint64_t{0});
    if (!messages.empty()) {
        out.ends_cut = is_cut_message(messages.back());
        out.begins_cut = is_cut_message(messages.front());
        if (out.begins_cut) {
            for (std::size_t i = 1; i < messages.size(); ++i) {
                if (messages[i].at("timestamp").is_null()) continue;
                out.cut_dated = messages.front().at("timestamp") == messages[i].at("timestamp");
                break;
            }
        }
    }
    for (const auto& m : messages) {
        std::string shape =
            m.at("role").dump() + "|" + m.at("uuid").dump() + "|" + m.at("timestamp").dump();
        for (const auto& b : m.at("blocks"))
            shape += "|" + (b.contains("text") ? b["text"].dump() : "");
        out.shapes.push_back(std::move(shape));
    }
    out.text = std::move(*answer);
    return out;
}

// What the read of `path` needs of its budget at most: what it charges, with what its lines
// converted ahead hold meanwhile (a small file is one batch, converted whole before it is
// taken, so this is the same on every run).
std::uint64_t charged_by(std::string_view agent, const std::string& path) {
    auto source = agents::source(agent);
    EXPECT_TRUE(source);
    const SessionBudget::Read probe(0);
    EXPECT_TRUE((*source)->read_session(path));
    EXPECT_GE(probe.peak(), probe.charged());
    return probe.peak();
}

// A real-shaped session reads whole and byte-identical with the budget just above what it
// charges, and below it shows its newest part, which begins with the marker, flagged partial
// with the number of entries it leaves out.
void reads_whole_just_under_the_budget(std::string_view agent, const std::string& path) {
    const ReadOutcome whole = read_answer(agent, path);
    ASSERT_GT(whole.messages, 2u);
    EXPECT_FALSE(whole.partial);
    EXPECT_FALSE(whole.ends_cut);
    EXPECT_EQ(whole.text.find("\"partial\""), std::string::npos);
    const std::uint64_t charged = charged_by(agent, path);
    ASSERT_GT(charged, 0u);
    {
        const test_support::ScopedSessionBudget budget(charged + 1);
        const ReadOutcome just = read_answer(agent, path);
        EXPECT_EQ(just.text, whole.text);
    }
    {
        const test_support::ScopedSessionBudget budget(charged / 2);
        const ReadOutcome cut = read_answer(agent, path);
        EXPECT_TRUE(cut.partial);
        EXPECT_TRUE(cut.begins_cut);
        EXPECT_TRUE(cut.cut_dated);
        EXPECT_FALSE(cut.ends_cut);
        EXPECT_LT(cut.messages, whole.messages);
        EXPECT_GT(cut.left_out, 0u);
        EXPECT_TRUE(cut.text.ends_with(
            ",\"partial\":true,\"leftOut\":" + std::to_string(cut.left_out) + "}"));
        // The newest entries, as the whole read shows them.
        ASSERT_GT(cut.shapes.size(), 1u);
        EXPECT_TRUE(std::equal(cut.shapes.begin() + 1, cut.shapes.end(),
                               whole.shapes.end() - static_cast<std::ptrdiff_t>(cut.messages - 1)));
    }
}

TEST(SessionBound, RealCodexRolloutReadsWholeJustUnderTheBudget) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.set("CODEX_HOME", dir.path().native());
    tc::CodexHome home(dir.path());
    const fs::path path = home.write_rollout(
        "rollout-2025-10-02T09-14-03-" + std::string(tc::kRepliesThread) + ".jsonl",
        tc::replies_fixture());
    reads_whole_just_under_the_budget("codex", path.native());
}

TEST(SessionBound, RealClaudeSessionReadsWholeJustUnderTheBudget) {
    claude_test::ClaudeHome home;
    reads_whole_just_under_the_budget("claude",
                                      home.session("-Users-ann-proj", "sess-main.jsonl").native());
}

// --- The hostile shapes --------------------------------------------------------------------

std::string short_rollout(std::string_view id, std::size_t records) {
    return test_support::short_records::codex_rollout(id, records);
}

std::string short_claude_session(std::size_t records) {
    return test_support::short_records::claude_session(records);
}

// --- The newest part ------------------------------------------------------------------------

// A rollout of `turns` turns in the order Codex writes them, its text shared among records as
// in the large rollouts reported: compacted histories re-embedding the conversation 46 %, call
// outputs 31 %, reasoning 7.5 %, token counts 3.6 %, turn contexts 2.5 %.
// A segment of a thread continued across files holds the turns from `first` on.
std::string proportioned_rollout(std::string_view id, std::size_t turns, std::size_t first = 0) {
    const auto stamp_of = [](std::size_t t) {
        return "2025-03-01T10:" + std::string(t / 60 % 60 < 10 ? "0" : "") +
               std::to_string(t / 60 % 60) + ":" + std::string(t % 60 < 10 ? "0" : "") +
               std::to_string(t % 60) + ".000Z";
    };
    std::string text = (first == 0 ? tc::session_meta(id, "/w/big")
                                   : tc::session_meta(id, "/w/big", stamp_of(first))) +
                       "\n";
    nlohmann::json history = nlohmann::json::array();
    const auto pad = [](std::size_t bytes, char c) { return std::string(bytes, c); };
    for (std::size_t t = first; t < first + turns; ++t) {
        const std::string turn = "turn-" + std::to_string(t);
        const std::string stamp = stamp_of(t);
        const std::string prompt = "Prompt of turn " + std::to_string(t) + ".";
        const std::string call = "call-" + std::to_string(t);
        text +=
            tc::record("event_msg", {{"type", "task_started"}, {"turn_id", turn}}, stamp) + "\n";
        text += tc::record("turn_context",
                           {{"model", "gpt-5"},
                            {"turn_id", turn},
                            {"cwd", "/w/big"},
                            {"summary", pad(40, 'c')}},
                           stamp) +
                "\n";
        text += tc::record("response_item",
                           {{"type", "message"},
                            {"role", "user"},
                            {"content", {{{"type", "input_text"}, {"text", prompt}}}}},
                           stamp) +
                "\n";
        text +=
            tc::record("event_msg", {{"type", "user_message"}, {"message", prompt}}, stamp) + "\n";
        text += tc::record("response_item",
                           {{"type", "reasoning"},
                            {"summary", {{{"type", "summary_text"}, {"text", "Thinking " + turn}}}},
                            {"encrypted_content", pad(200, 'e')}},
                           stamp) +
                "\n";
        text += tc::record("response_item",
                           {{"type", "function_call"},
                            {"name", "shell"},
                            {"arguments", R"({"command":["ls"]})"},
                            {"call_id", call}},
                           stamp) +
                "\n";
        text += tc::record("response_item",
                           {{"type", "function_call_output"},
                            {"call_id", call},
                            {"output", "Output of " + turn + " " + pad(1000, 'o')}},
                           stamp) +
                "\n";
        text += tc::record("event_msg",
                           {{"type", "token_count"},
                            {"info", {{"total_token_usage", {{"input_tokens", 1000 + t}}}}},
                            {"pad", pad(40, 't')}},
                           stamp) +
                "\n";
        const std::string reply = "Reply of turn " + std::to_string(t) + ".";
        text +=
            tc::record("event_msg", {{"type", "agent_message"}, {"message", reply}}, stamp) + "\n";
        text += tc::record("response_item",
                           {{"type", "message"},
                            {"role", "assistant"},
                            {"phase", "final_answer"},
                            {"content", {{{"type", "output_text"}, {"text", reply}}}}},
                           stamp) +
                "\n";
        text +=
            tc::record("event_msg", {{"type", "task_complete"}, {"turn_id", turn}}, stamp) + "\n";
        history.push_back(
            {{"type", "message"},
             {"role", "user"},
             {"content", {{{"type", "input_text"}, {"text", prompt + pad(80, 'h')}}}}});
        // Every other turn the conversation so far is compacted, and re-embedded whole.
        if (t % 2 == 1) {
            text += tc::record("compacted", {{"message", ""}, {"replacement_history", history}},
                               stamp) +
                    "\n";
        }
    }
    return text;
}

struct NewestPartHome {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    fs::path plain;
    fs::path zst;
    fs::path bare;  // the same rollout without its compacted records
    NewestPartHome() {
        env.set("CODEX_HOME", dir.path().native());
        tc::CodexHome home(dir.path());
        // Three threads, each of its own id.
        const std::string text = proportioned_rollout("0199a1b2-c3d4-7e5f-8a9b-00000000b16a", 48);
        plain = home.session_path(
            "rollout-2025-03-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-00000000b16a.jsonl");
        tc::write_file(plain, text);
        zst = home.session_path(
            "rollout-2025-03-01T10-00-01-0199a1b2-c3d4-7e5f-8a9b-00000000b16b.jsonl.zst");
        tc::write_file(zst, tc::zstd_compress(
                                proportioned_rollout("0199a1b2-c3d4-7e5f-8a9b-00000000b16b", 48)));
        std::string without = tc::session_meta("0199a1b2-c3d4-7e5f-8a9b-00000000b16c", "/w/big");
        for (std::size_t at = text.find('\n') + 1; at < text.size();) {
            const std::size_t end = text.find('\n', at) + 1;
            const std::string_view line(text.data() + at, end - at);
            if (line.find("\"type\":\"compacted\"") == std::string_view::npos) without += line;
            at = end;
        }
        bare = home.session_path(
            "rollout-2025-03-01T10-00-02-0199a1b2-c3d4-7e5f-8a9b-00000000b16c.jsonl");
        tc::write_file(bare, without);
    }
};

// A record the reader does not show (a compacted history, a token count) costs its read no
// more than its place among the lines, however long it is.
TEST(NewestPart, CompactedHistoriesCostNoMoreThanTheirPlace) {
    const NewestPartHome home;
    const std::uint64_t with = charged_by("codex", home.plain.native());
    const std::uint64_t without = charged_by("codex", home.bare.native());
    // The histories are most of the file, as in the rollouts reported.
    ASSERT_GT(fs::file_size(home.plain), fs::file_size(home.bare) * 17 / 10);
    EXPECT_LT(with - without, 24 * 128u);  // 24 compacted records, a line's place each
}

// A session too large to show whole shows its newest turns: the marker first, then the turns
// from one's start to the session's end as the whole read shows them, with the number of
// entries left out; read alone, again, compressed, or four at once, it is the same part.
TEST(NewestPart, CodexShowsItsNewestTurnsTheSameEveryTime) {
    const NewestPartHome home;
    const ReadOutcome whole = read_answer("codex", home.plain.native());
    const std::uint64_t charged = charged_by("codex", home.plain.native());
    const test_support::ScopedSessionBudget budget(charged / 3);
    const ReadOutcome cut = read_answer("codex", home.plain.native());
    ASSERT_TRUE(cut.partial);
    ASSERT_TRUE(cut.begins_cut) << cut.shapes.front() << "\n"
                                << cut.shapes.back() << "\n"
                                << cut.messages << " of " << whole.messages;
    ASSERT_GT(cut.messages, 10u);
    EXPECT_LT(cut.messages, whole.messages / 2);
    EXPECT_EQ(cut.left_out, whole.messages - (cut.messages - 1));
    EXPECT_TRUE(std::equal(cut.shapes.begin() + 1, cut.shapes.end(),
                           whole.shapes.end() - static_cast<std::ptrdiff_t>(cut.messages - 1)));
    // The part begins with a turn's prompt.
    EXPECT_TRUE(cut.shapes[1].starts_with("\"user\"|")) << cut.shapes[1];
    EXPECT_NE(cut.shapes[1].find("|\"Prompt of turn "), std::string::npos) << cut.shapes[1];

    EXPECT_EQ(read_answer("codex", home.plain.native()).text, cut.text);
    // Compressed, its own part (its locators cost a little more), the same read after read.
    const ReadOutcome zst = read_answer("codex", home.zst.native());
    EXPECT_TRUE(zst.begins_cut);
    EXPECT_NE(zst.shapes.at(1).find("|\"Prompt of turn "), std::string::npos);
    EXPECT_EQ(read_answer("codex", home.zst.native()).text, zst.text);
    std::vector<std::string> beside(4);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < beside.size(); ++i)
        readers.emplace_back(
            [&, i] { beside[i] = read_answer("codex", home.plain.native()).text; });
    for (auto& t : readers) t.join();
    for (const std::string& text : beside) EXPECT_EQ(text, cut.text);
}

// The turn whose prompt a message shape shows, if it shows one.
std::optional<std::size_t> prompt_turn(const std::string& shape) {
    constexpr std::string_view kPrompt = "|\"Prompt of turn ";
    const std::size_t at = shape.find(kPrompt);
    if (!shape.starts_with("\"user\"|") || at == std::string::npos) return std::nullopt;
    return std::stoul(shape.substr(at + kPrompt.size()));
}

// A thread continued across three rollouts (turns 0-15, 16-31, 32-47), too large to show whole,
// shows its newest part exactly as one rollout does: the newest segments kept whole while
// they fit, and of the one before them its newest turns; the entries left out are counted over
// the whole thread. Read again, compressed, or beside other reads, it is the same part.
TEST(NewestPart, CodexThreadOfSeveralRolloutsShowsItsNewestPart) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.set("CODEX_HOME", dir.path().native());
    tc::CodexHome home(dir.path());
    constexpr std::size_t kTurns = 16;
    const auto write_thread = [&](std::string_view id, bool zst) {
        std::vector<fs::path> paths;
        for (std::size_t s = 0; s < 3; ++s) {
            const std::string text = proportioned_rollout(id, kTurns, s * kTurns);
            const std::string name =
                "rollout-2025-03-01T10-0" + std::to_string(s) + "-00-" + std::string(id) + ".jsonl";
            paths.push_back(home.session_path(zst ? name + ".zst" : name));
            tc::write_file(paths.back(), zst ? tc::zstd_compress(text) : text);
        }
        return paths;
    };
    const auto plain = write_thread("0199a1b2-c3d4-7e5f-8a9b-0000000071a1", false);
    const auto zst = write_thread("0199a1b2-c3d4-7e5f-8a9b-0000000071a2", true);

    const ReadOutcome whole = read_answer("codex", plain[0].native());
    const ReadOutcome whole_zst = read_answer("codex", zst[0].native());
    ASSERT_TRUE(read_answer("codex", plain[2].native()).shapes == whole.shapes);  // one thread
    ASSERT_EQ(prompt_turn(whole.shapes.front()), 0u);
    ASSERT_EQ(prompt_turn(whole_zst.shapes.front()), 0u);
    const std::uint64_t charged = charged_by("codex", plain[1].native());
    struct Case {
        std::uint64_t budget;
        // The turns the newest part may begin with: in the middle segment, the last kept
        // whole; or in the last segment, the one that does not fit alone.
        std::size_t from_turn;
        std::size_t to_turn;
    };
    for (const Case& c : {Case{charged * 2 / 3, kTurns + 1, 2 * kTurns - 1},
                          Case{charged / 4, 2 * kTurns + 1, 3 * kTurns - 2}}) {
        SCOPED_TRACE(c.budget);
        const test_support::ScopedSessionBudget budget(c.budget);
        // The whole read's newest entries, from a turn's prompt in the range expected, with
        // what it leaves out counted over the thread; read from another of its files, again.
        const auto newest_part = [&](const std::vector<fs::path>& paths, const ReadOutcome& all) {
            ReadOutcome cut = read_answer("codex", paths[0].native());
            EXPECT_TRUE(cut.partial);
            EXPECT_TRUE(cut.begins_cut);
            EXPECT_FALSE(cut.ends_cut);
            if (cut.messages <= 10) {
                ADD_FAILURE() << cut.messages << " messages";
                return cut;
            }
            EXPECT_EQ(cut.left_out, all.messages - (cut.messages - 1));
            EXPECT_TRUE(
                std::equal(cut.shapes.begin() + 1, cut.shapes.end(),
                           all.shapes.end() - static_cast<std::ptrdiff_t>(cut.messages - 1)));
            const std::optional<std::size_t> first = prompt_turn(cut.shapes[1]);
            EXPECT_TRUE(first) << cut.shapes[1];
            EXPECT_GE(first.value_or(0), c.from_turn);
            EXPECT_LE(first.value_or(0), c.to_turn);
            const ReadOutcome other = read_answer("codex", paths[2].native());
            EXPECT_EQ(other.shapes, cut.shapes);
            EXPECT_EQ(other.left_out, cut.left_out);
            EXPECT_TRUE(read_answer("codex", paths[0].native()).text == cut.text);
            return cut;
        };
        const ReadOutcome cut = newest_part(plain, whole);
        const ReadOutcome packed = newest_part(zst, whole_zst);
        // Beside each other: the same answers.
        std::vector<std::string> beside(4);
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < beside.size(); ++i) {
            readers.emplace_back([&, i] {
                const fs::path& path = i % 2 == 0 ? plain[0] : zst[0];
                beside[i] = read_answer("codex", path.native()).text;
            });
        }
        for (auto& t : readers) t.join();
        for (std::size_t i = 0; i < beside.size(); ++i)
            EXPECT_TRUE(beside[i] == (i % 2 == 0 ? cut.text : packed.text)) << i;
    }
}

// A rollout that never says where its turns begin shows its newest entries all the same.
TEST(NewestPart, CodexWithoutTurnsShowsItsNewestEntries) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.set("CODEX_HOME", dir.path().native());
    tc::CodexHome home(dir.path());
    const fs::path path =
        home.session_path("rollout-2025-03-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-00000000b16d.jsonl");
    tc::write_file(path, short_rollout("0199a1b2-c3d4-7e5f-8a9b-00000000b16d", 40000));
    const ReadOutcome whole = read_answer("codex", path.native());
    const test_support::ScopedSessionBudget budget(charged_by("codex", path.native()) / 4);
    const ReadOutcome cut = read_answer("codex", path.native());
    ASSERT_TRUE(cut.begins_cut);
    ASSERT_GT(cut.messages, 1000u);
    EXPECT_EQ(cut.left_out, whole.messages - (cut.messages - 1));
    EXPECT_EQ(cut.shapes.back(), whole.shapes.back());
}

// The same for Claude Code: the part begins at a prompt the user typed.
TEST(NewestPart, ClaudeShowsItsNewestPromptsTheSameEveryTime) {
    claude_test::ClaudeHome home;
    const fs::path path = home.root() / "projects" / "-w-short" / "short.jsonl";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << short_claude_session(3001);
    const ReadOutcome whole = read_answer("claude", path.native());
    const test_support::ScopedSessionBudget budget(charged_by("claude", path.native()) / 4);
    const ReadOutcome cut = read_answer("claude", path.native());
    ASSERT_TRUE(cut.partial);
    ASSERT_TRUE(cut.begins_cut);
    EXPECT_EQ(cut.left_out, whole.messages - (cut.messages - 1));
    EXPECT_TRUE(std::equal(cut.shapes.begin() + 1, cut.shapes.end(),
                           whole.shapes.end() - static_cast<std::ptrdiff_t>(cut.messages - 1)));
    EXPECT_TRUE(cut.shapes[1].starts_with("\"user\"|")) << cut.shapes[1];
    std::vector<std::string> beside(4);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < beside.size(); ++i)
        readers.emplace_back([&, i] { beside[i] = read_answer("claude", path.native()).text; });
    for (auto& t : readers) t.join();
    for (const std::string& text : beside) EXPECT_EQ(text, cut.text);
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

void make_hostile_homes(const fs::path& dir) {
    tc::CodexHome codex(dir / "codex");
    write_text(codex.session_path("rollout-2025-03-01T10-00-00-short-plain.jsonl"),
               short_rollout("short-plain", kShortRecords));
    tc::write_file(codex.session_path("rollout-2025-03-01T10-00-01-short-zst.jsonl.zst"),
                   tc::zstd_compress(short_rollout("short-zst", kShortRecords)));
    tc::CodexHome eight(dir / "eight");
    for (int i = 0; i < 8; ++i) {
        const std::string id = "short-eight-" + std::to_string(i);
        write_text(eight.session_path("rollout-2025-03-01T10-00-0" + std::to_string(i) + "-" + id +
                                      ".jsonl"),
                   short_rollout(id, kEightRecords));
    }
    write_text(dir / "claude" / "projects" / "-w-short" / "short.jsonl",
               short_claude_session(kShortRecords));
}

// --- The child -------------------------------------------------------------------------------

void bound_say(const std::string& key, const std::string& value) {
    test_support::child_say("BOUND ", key, value);
}

// Runs one command as a step, from a peak reset to what the process holds now: how far its
// peak rose above that.
template <class Command>
void bound_step(const std::string& name, Command&& command) {
    test_support::measured_step("BOUND ", name, std::forward<Command>(command));
}

// The answer looked at as text: a DOM of it would cost the child more than the read.
std::string read_summary(std::string_view agent, const std::string& path) {
    auto answer = sessions::session::read_session(agent, path, std::nullopt, std::nullopt);
    if (!answer) return answer.error();
    const std::string_view text = *answer;
    std::size_t messages = 0;
    for (std::size_t at = text.find("{\"msgId\":"); at != std::string_view::npos;
         at = text.find("{\"msgId\":", at + 1))
        ++messages;
    // The marker begins the newest part of a session shown in part.
    const std::string first_id = "{\"msgId\":\"" + std::string(agents::kCutMessageId) + "\"";
    const std::size_t first = text.find("{\"msgId\":");
    const bool cut = first != std::string_view::npos && text.substr(first).starts_with(first_id) &&
                     text.find("\"text\":\"" + std::string(agents::json::kCutMarker) + "\"",
                               first) != std::string_view::npos;
    const std::size_t partial_at = text.rfind(",\"partial\":true");
    const bool partial = partial_at != std::string_view::npos &&
                         text.find(']', partial_at) == std::string_view::npos;
    // Where the part begins, and a hash of the answer: the same file gives the same answer.
    const std::size_t left_at = text.rfind(",\"leftOut\":");
    const std::string left =
        left_at == std::string_view::npos
            ? "0"
            : std::string(text.substr(left_at + 11, text.size() - left_at - 12));
    return std::to_string(messages) + " left " + left + " #" +
           std::to_string(std::hash<std::string_view>{}(text)) + (partial ? " partial" : " whole") +
           (cut ? " cut" : "");
}

std::string search_summary(std::string_view agent) {
    auto source = agents::source(agent);
    std::atomic<std::uint64_t> generation{1};
    auto hits = agents::search(std::shared_ptr<const agents::SessionSource>(std::move(*source)),
                               kMissing, std::nullopt, agents::SearchScope::keyword, generation, 1);
    agents::test_seam::wait_search_idle();
    return hits ? std::to_string(hits->size()) : hits.error();
}

void bound_child(const fs::path& dir) {
    SessionBudget::set_bytes_for_tests(kChildBudget);
    ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (dir / "claude").c_str(), 1);
    const tc::CodexHome codex(dir / "codex");
    bound_step("codex.plain", [&] {
        bound_say("codex.plain",
                  read_summary("codex", codex.session_path(
                                            "rollout-2025-03-01T10-00-00-short-plain.jsonl")));
    });
    // The same file gives the same cut read after read, and beside another read.
    const std::string plain_path =
        codex.session_path("rollout-2025-03-01T10-00-00-short-plain.jsonl");
    bound_say("codex.plain.again", read_summary("codex", plain_path));
    {
        std::thread beside([&] { (void)read_summary("codex", plain_path); });
        bound_say("codex.plain.beside", read_summary("codex", plain_path));
        beside.join();
    }
    bound_step("codex.zst", [&] {
        bound_say("codex.zst",
                  read_summary("codex", codex.session_path(
                                            "rollout-2025-03-01T10-00-01-short-zst.jsonl.zst")));
    });
    bound_step("codex.search", [&] { bound_say("codex.search", search_summary("codex")); });
    const std::string claude_path = (dir / "claude" / "projects" / "-w-short" / "short.jsonl");
    bound_step("claude.read",
               [&] { bound_say("claude.read", read_summary("claude", claude_path)); });
    bound_step("claude.search", [&] { bound_say("claude.search", search_summary("claude")); });
    // Under the whole budget the sessions' full reads would build every message; the search
    // tests their texts as they are read instead, and holds none of them.
    SessionBudget::set_bytes_for_tests(0);
    bound_step("claude.search.whole",
               [&] { bound_say("claude.search.whole", search_summary("claude")); });
    agents::test_seam::forget_caches();
    bound_step("codex.search.whole",
               [&] { bound_say("codex.search.whole", search_summary("codex")); });
    SessionBudget::set_bytes_for_tests(kChildBudget);
    ::setenv("CODEX_HOME", (dir / "eight").c_str(), 1);
    const tc::CodexHome eight(dir / "eight");
    bound_step("eight.reads", [&] {
        std::vector<std::string> answers(8);
        std::vector<std::thread> readers;
        for (int i = 0; i < 8; ++i) {
            readers.emplace_back([&, i] {
                const std::string id = "short-eight-" + std::to_string(i);
                answers[static_cast<std::size_t>(i)] = read_summary(
                    "codex", eight.session_path("rollout-2025-03-01T10-00-0" + std::to_string(i) +
                                                "-" + id + ".jsonl"));
            });
        }
        for (auto& t : readers) t.join();
        std::string all;
        for (const auto& a : answers) all += (all.empty() ? "" : "|") + a;
        bound_say("eight.reads", all);
    });
}

using BoundReport = test_support::ChildReport;

BoundReport run_bound_child(const fs::path& dir) {
    return test_support::run_test_child("SessionBoundChild.DISABLED_Run",
                                        {"FW_BOUND_DIR=" + dir.native()}, "BOUND ");
}

}  // namespace

TEST(SessionBoundChild, DISABLED_Run) {
    const char* dir = std::getenv("FW_BOUND_DIR");
    if (dir == nullptr) GTEST_SKIP() << "run by SessionBound only";
    bound_child(dir);
}

// Sessions of hundreds of thousands of short records, plain and compressed, Codex and Claude
// Code, and eight read at once: every read shows the newest part, begun by the marker and
// flagged partial, the same part whether read alone, again or beside another read; a
// search that matches nothing stays bounded too, and no command's peak rises far above the
// budget.
TEST(SessionBound, ShortRecordsAreCutWithinTheBudget) {
    test_support::TempDir dir;
    make_hostile_homes(dir.path());
    const BoundReport r = run_bound_child(dir.path());
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    r.print();
    for (const char* read : {"codex.plain", "codex.zst", "claude.read"}) {
        const std::string summary = r[read];
        EXPECT_TRUE(summary.ends_with(" partial cut")) << read << ": " << summary;
        EXPECT_EQ(summary.find(" left 0 "), std::string::npos) << read << ": " << summary;
        EXPECT_LT(std::strtoull(summary.c_str(), nullptr, 10), kShortRecords) << read;
    }
    EXPECT_EQ(r["codex.plain.again"], r["codex.plain"]);
    EXPECT_EQ(r["codex.plain.beside"], r["codex.plain"]);
    EXPECT_EQ(r["codex.search"], "0");
    EXPECT_EQ(r["claude.search"], "0");
    EXPECT_EQ(r["claude.search.whole"], "0");
    EXPECT_EQ(r["codex.search.whole"], "0");
    // Eight reads of a budget's worth each: they take turns, and each ends marked where it
    // was cut, or whole.
    const std::string eight = r["eight.reads"];
    EXPECT_EQ(std::count(eight.begin(), eight.end(), '|'), 7) << eight;
    if (kBoundMeasured) {
        for (const char* step : {"codex.plain", "codex.zst", "codex.search", "claude.read",
                                 "claude.search", "eight.reads"}) {
            EXPECT_LT(r.grown(step), kGrownBound) << step << "\n" << r.output;
        }
        // The full reads of these sessions under the whole budget grow by most of a gigabyte.
        for (const char* step : {"claude.search.whole", "codex.search.whole"})
            EXPECT_LT(r.grown(step), kStreamedSearchBound) << step << "\n" << r.output;
    }
}
