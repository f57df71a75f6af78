#include "agents/codex/summaries.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/rollout_lines.hpp"
#include "support/codex_home.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/time.hpp"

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

// Lines of every record type a rollout holds, in the shapes the quick routes of the count
// must tell apart from what a whole parse reads: odd member orders, escaped names and
// values, duplicates, damage, and lines past the validating parser's length.
std::vector<std::string> varied_lines() {
    const std::string long_text(100'000, 'x');
    const std::string history =
        R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"old ask"}]},)"
        R"({"type":"message","role":"assistant","phase":"final_answer","content":[]}])";
    std::vector<std::string> lines = {
        tc::session_meta("v", "/w"),
        tc::user_message("Fix the build"),
        tc::agent_reply("done"),
        tc::agent_reply("thinking", "commentary"),
        tc::event("agent_message", {{"message", "hm"}}),
        phased_item("hm", "commentary"),
        phased_item("ok", "final_answer"),
        tc::response_message("user", Json::array({tc::text_item("Asked again")})),
        tc::item_completed(user_item("i1")),
        tc::item_completed(user_item(std::nullopt)),
        tc::item_completed(agent_item()),
        tc::item_completed(agent_item("commentary")),
        tc::event("thread_name_updated", {{"thread_name", "Named"}}),
        tc::event("task_started", {{"turn_id", "t"}}),
        tc::event("task_complete", {{"turn_id", "t"}}),
        tc::event("turn_aborted", {{"reason", "interrupted"}}),
        tc::event("token_count", {{"info", {{"total_token_usage", {{"input_tokens", 5}}}}}}),
        tc::response("reasoning", {{"summary", Json::array()}, {"encrypted_content", "AAAA"}}),
        tc::response("function_call", {{"name", "shell"}, {"call_id", "c"}}),
        tc::response("function_call_output", {{"call_id", "c"}, {"output", "a \"user\" said"}}),
        tc::record("turn_context", {{"cwd", "/w"}, {"summary", "auto"}}),
        // A compaction re-embeds messages: it names every word, and counts nothing.
        R"({"type":"compacted","payload":{"message":"s","replacement_history":)" + history + "}}",
        R"({"type":"compacted","payload":{"message":")" + long_text +
            R"(","replacement_history":)" + history + "}}",
        // The payload's own type after everything else, short and long.
        R"({"payload":{"replacement_history":)" + history +
            R"(,"message":"late","type":"agent_message"},"type":"event_msg"})",
        R"({"payload":{"output":")" + long_text +
            R"(","message":"late","phase":"x","type":"agent_message"},"type":"event_msg"})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":")" + long_text +
            R"("}})",
        // Escaped names and values, which a byte test must decode or leave to the parse.
        R"({"type":"event_msg","payload":{"type":"agent\u005fmessage","message":"e","phase":"final_answer"}})",
        R"({"type":"event_msg","pay\u006coad":{"type":"agent_message","message":"k"}})",
        R"({"type":"event_msg","payload":{"typ\u0065":"user_message","message":"q"}})",
        R"({"type":"event_msg","payload":{"type":"task_\u0063omplete","phase":"x"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"\"quoted\" \\","phase":"final_answer"}})",
        // Duplicates: the last one counts.
        R"({"type":"event_msg","payload":{"type":"user_message"},"payload":{"type":"token_count"}})",
        R"({"type":"event_msg","payload":{"type":"token_count"},"payload":{"type":"user_message"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","type":"reasoning","phase":"x"}})",
        R"({"type":"event_msg","payload":{"type":"reasoning","type":"agent_message","phase":"x"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"p","phase":"commentary","phase":"final_answer"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"d","phase":{"nested":1}}})",
        // What only the whole parse takes: a byte-order mark, an integer past 64 bits, a
        // nesting deeper than the validating parser's.
        "\xef\xbb\xbf" + tc::user_message("marked"),
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"b","n":123456789012345678901234567890,"phase":"final_answer"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"deep","phase":"final_answer","d":)" +
            std::string(80, '[') + std::string(80, ']') + "}}",
        // Short lines of every JSON form, which the strict reader of short lines takes or
        // leaves to the validating parser.
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"a\nb \u00e9 \ud83d\ude00 \/","phase":"final_answer"}})",
        R"( { "type" : "event_msg" , "payload" : { "type" : "agent_message" , "message" : "ws" } } )",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"n","n":[-0.25,0,-0,1.5e3,18446744073709551615,{"x":null,"y":true,"z":false},[],{}]}})",
        R"({"type":"response_item","payload":{"type":"reasoning","content":null,"summary":[]}})",
        R"({"type":"event_msg","payload":"agent_message","payload":{"type":"agent_message","message":"twice"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"huge","n":1e400}})",
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"tab\traw\"}"
        "}",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"bad \x escape"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","n":tru}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","n":-}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","n":1.}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","n":[1,]}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","n" 1}})",
        R"({"type":"event_msg","payload":{"type":"agent_message"},})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"\u12"}})",
        // Short lines at the edges of the form read straight from the bytes: numbers of 15 and
        // 16 digits and with an exponent, nesting 32 and 33 deep, members the count reads
        // named twice or holding no string, a tab between members, text past ASCII, and
        // literals whole and cut.
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"d15","n":-123456789012345.123456789012345,"z":-0}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"d16","n":1234567890123456}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"f16","n":0.1234567890123456}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"exp","n":2E-3}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"d32","n":)" +
            std::string(30, '[') + std::string(30, ']') + "}}",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"d33","n":)" +
            std::string(31, '[') + std::string(31, ']') + "}}",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"m1","message":"m2"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"ph","phase":"commentary","phase":null}})",
        R"({"type":"event_msg","payload":{"type":"thread_name_updated","thread_name":"T1","thread_name":"T2"}})",
        R"({"type":"response_item","payload":{"type":"message","role":"user","role":"assistant"}})",
        R"({"type":"event_msg","type":"response_item","payload":{"type":"agent_message","message":"tt"}})",
        R"({"type":5,"payload":{"type":"agent_message","message":"t5"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":null,"phase":["final_answer"]}})",
        R"({"type":"event_msg","payload":{"type":"thread_name_updated","thread_name":{"a":"b"}}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"nested","payload":{"type":"agent_message"},"id":"x"}})",
        R"({"type":"event_msg","payload":{}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","phase":"commentary"},"payload":{"type":"agent_message","message":"second"}})",
        "{\"type\":\"event_msg\",\t\"payload\":{\"type\":\"agent_message\",\"message\":\"tabbed\"}"
        "}",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"héllo ✓ 日本"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"lit","a":true,"b":false,"c":null}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"nul","c":nul}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"open","n":[1,2}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"x"}}})",
        R"({"timestamp":"2025-05-01T10:00:00.000Z","type":"event_msg","payload":{"type":"task_started","turn_id":"t9"}})",
        // Damaged lines: none counts.
        R"({"type":"event_msg","payload":{"type":"user_message","message":"\ud800"}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":"cut)",
        R"({"type":"event_msg","payload":{"type":"user_message"}} trailing)",
        R"({"type":"event_msg","payload":{"type":"user_message","n":01}})",
        R"({"type":"event_msg","payload":{"type":"user_message"}]})",
        R"(["user_message","phase"])",
        R"({"type":"event_msg","payload":"user_message"})",
        R"({"type":"event_msg","payload":{"type":["user_message"]}})",
        "   ",
    };
    return lines;
}

// The quick count gives what parsing every named line gives, line by line, for each
// line after each other one, and over long mixes in which pairs are pending.
TEST_F(Summaries, QuickCountEqualsWholeParse) {
    const std::vector<std::string> lines = varied_lines();
    const auto same = [&](const std::vector<std::string>& file, const std::string& what) {
        const fs::path path = home_.write_rollout("q" + std::to_string(n_++) + ".jsonl", file);
        EXPECT_EQ(scan_body_uncached(path), scan_body_parsing_every_line(path)) << what;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        same({lines[i]}, "line " + std::to_string(i));
        for (std::size_t j = 0; j < lines.size(); ++j)
            same({lines[i], lines[j]}, "lines " + std::to_string(i) + ", " + std::to_string(j));
    }
    std::mt19937 rng(76);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> mix;
        for (int k = 0; k < 150; ++k) mix.push_back(lines[rng() % lines.size()]);
        same(mix, "mix " + std::to_string(round));
    }
    // What the whole parse counts of the lines that only it reads, and of a duplicate.
    const auto messages = [&](const std::string& line) {
        return scan_body_uncached(home_.write_rollout("m" + std::to_string(n_++) + ".jsonl",
                                                      {tc::user_message("a"), line}))
            .messages;
    };
    const auto line_with = [&](std::string_view part) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
        EXPECT_NE(found, lines.end()) << part;
        return found == lines.end() ? std::string() : *found;
    };
    const std::vector<std::pair<std::string_view, std::uint64_t>> counted = {
        {"marked", 2},
        {"123456789012345678901234567890", 2},
        {R"("deep")", 2},
        {R"("late","type")", 2},
        {R"("message":"s","replacement_history")", 1},
        {R"("payload":{"type":"user_message"},"payload":{"type":"token_count"})", 1},
        {R"("payload":{"type":"token_count"},"payload":{"type":"user_message"})", 2},
        {R"(\ud800)", 1},
        {R"("huge")", 1},
        {R"("tab)", 1},
        {R"("ws")", 2},
        {R"("twice")", 2},
        {R"(1.5e3)", 2},
        {R"("d16")", 2},
        {R"("second")", 2},
        {R"("d33")", 2},
        {R"("m1","message":"m2")", 2},
        {R"("t5")", 2},
        {R"("nul")", 1},
        {R"("open")", 1},
        {R"("message":"x"}}})", 1},
    };
    for (const auto& [part, count] : counted) EXPECT_EQ(messages(line_with(part)), count) << part;
}

// A short line read straight from its bytes finds each string's end 16 bytes at a time and
// then byte by byte: a string closing on either side of every 16- and 64-byte edge, lines of
// fewer than 16 bytes, lines about the longest read at once, and a line cut after each of its
// bytes (a string left open at every place) count as the whole parse counts them.
TEST_F(Summaries, QuickCountFindsEveryStringEnd) {
    const auto scan = [&](const std::string& line) {
        const fs::path path = home_.write_rollout("e" + std::to_string(n_++) + ".jsonl",
                                                  {tc::user_message("a"), line});
        const ScanBody quick = scan_body_uncached(path);
        EXPECT_EQ(quick, scan_body_parsing_every_line(path)) << line;
        return quick.messages;
    };
    const auto reply = [](std::size_t before, std::size_t text) {
        return R"({"p":")" + std::string(before, 'b') +
               R"(","type":"event_msg","payload":{"type":"agent_message","message":")" +
               std::string(text, 't') + R"("}})";
    };
    const std::size_t edges[] = {0, 1, 13, 14, 15, 16, 17, 47, 48, 63, 64, 65, 127, 128};
    for (const std::size_t length : edges) {
        EXPECT_EQ(scan(reply(length, 1)), 2u) << length;
        EXPECT_EQ(scan(reply(0, length)), 2u) << length;
    }
    for (std::size_t length = 900; length <= 1000; ++length)
        EXPECT_EQ(scan(reply(length, 20)), 2u) << length;
    const std::string line = reply(3, 70);
    for (std::size_t cut = 1; cut < line.size(); ++cut) scan(line.substr(0, cut));
    for (const std::string tiny :
         {R"({})", R"({"a":"b"})", R"({"type":1})", R"({"a":")", R"({")", R"("")", "{\"a\":\"\"}"})
        EXPECT_EQ(scan(tiny), 1u) << tiny;
    // A backslash, a control byte or a letter past ASCII at each position of a reply: the
    // quick count still agrees with the whole parse, taken or refused.
    for (const std::string_view odd : {"\\", "\t", "\x01", "\xc3\xa9"}) {
        for (std::size_t at = 0; at < line.size(); ++at)
            scan(line.substr(0, at) + std::string(odd) + line.substr(at));
    }
}

// What the line reader says of a short line's bytes in its one pass (ASCII, and free of
// backslashes and control bytes) matches a byte-by-byte look, whatever the line's length
// against the blocks it is read in and wherever the telling byte stands; a longer line is
// left to the full check and its bytes unknown.
TEST_F(Summaries, LinesTellTheirBytesAtEveryPosition) {
    using Plain = storage::RolloutLine::Plain;
    std::vector<std::string> lines;
    const auto add = [&](std::size_t length, std::size_t at, std::string_view odd) {
        std::string line(length, 'a');
        line.replace(at, odd.size(), odd);
        lines.push_back(std::move(line));
    };
    // A backslash, control bytes (a tab among them), a byte past ASCII that is no UTF-8, the
    // two bytes of an accented letter, and the highest byte that is neither.
    const std::string_view odd[] = {"\\", "\x01", "\x1f", "\t", "\xff", "\xc3\xa9", "\x7f"};
    for (std::size_t length = 1; length <= 80; ++length) {
        lines.emplace_back(length, 'a');
        for (std::size_t at = 0; at < length; ++at)
            for (const std::string_view o : odd)
                if (at + o.size() <= length) add(length, at, o);
    }
    for (const std::size_t length : {4095u, 4096u, 4097u}) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, length - 17,
                                     length - 16, length - 2})
            for (const std::string_view o : odd) add(length, at, o);
    }
    const fs::path path = home_.write_rollout("bytes.jsonl", lines);
    auto read = RolloutLines::open(path);
    ASSERT_TRUE(read) << read.error();
    std::size_t seen = 0;
    while (auto line = (*read)->next()) {
        ASSERT_LT(seen, lines.size());
        const std::string& want = lines[seen++];
        ASSERT_EQ(line->text, want);
        bool escaped = false;
        for (const char c : want)
            escaped = escaped || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        const std::string label = std::to_string(want.size()) + " bytes, first odd at " +
                                  std::to_string(want.find_first_not_of('a'));
        EXPECT_EQ(line->valid_utf8, want.find('\xff') == std::string::npos) << label;
        if (want.size() > 4096) {
            EXPECT_EQ(line->plain, Plain::unknown) << label;
        } else {
            EXPECT_EQ(line->plain, escaped ? Plain::no : Plain::yes) << label;
        }
    }
    EXPECT_EQ(seen, lines.size());
}

// The count stops at the first line that is not UTF-8, wherever the bad byte stands in a
// short or a long line, and reads on past text that is.
TEST_F(Summaries, TheCountStopsAtTheFirstLineThatIsNotUtf8) {
    const std::string pad(40, 'p'), long_pad(5000, 'q');
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"x\xff", 1},
        {pad + "\xc3\x28" + pad, 1},
        {pad + "\xe2\x82", 1},
        {long_pad + "\xff", 1},
        {"\xff" + long_pad, 1},
        {pad + "\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80" + pad, 2},
        {long_pad + "\xc3\xa9", 2},
        {pad, 2},
    };
    for (const auto& [text, messages] : cases) {
        const std::string middle =
            R"({"type":"event_msg","payload":{"type":"token_count","note":")" + text + "\"}}";
        const fs::path path =
            home_.write_rollout("u" + std::to_string(n_++) + ".jsonl",
                                {tc::user_message("a"), middle, tc::user_message("b")});
        EXPECT_EQ(scan_body_uncached(path).messages, messages) << text.substr(0, 60);
        EXPECT_EQ(scan_body_parsing_every_line(path).messages, messages) << text.substr(0, 60);
    }
}

// Every JSONL file among the fixtures, of either agent, read as a rollout.
TEST_F(Summaries, QuickCountEqualsWholeParseOnFixtures) {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(test_paths::fixtures())) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        ++files;
        EXPECT_EQ(scan_body_uncached(entry.path()), scan_body_parsing_every_line(entry.path()))
            << entry.path();
    }
    EXPECT_GT(files, 5u);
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

// A legacy fork copies its parent's lines before its own: it is titled by its own first prompt
// and marked as a fork, and a fork without a prompt of its own keeps the copied title.
TEST_F(Summaries, LegacyForksAreTitledByTheirOwnPrompt) {
    const auto fork_meta = [](std::string_view id) {
        return tc::record("session_meta", {{"id", id}, {"cwd", "/p"}, {"forked_from_id", "P"}});
    };
    const std::vector<std::string> copied = {
        tc::user_message("Parent first"), tc::agent_reply("ok"), tc::user_message("Parent second")};
    home_.write_rollout("rollout-2025-03-01T10-00-00-P.jsonl",
                        {tc::session_meta("P", "/p"), copied[0], copied[1], copied[2]});
    const auto fork = [&](std::string_view id, std::vector<std::string> own) {
        std::vector<std::string> lines = {fork_meta(id)};
        lines.insert(lines.end(), copied.begin(), copied.end());
        lines.insert(lines.end(), own.begin(), own.end());
        home_.write_rollout("rollout-2025-03-01T10-01-00-" + std::string(id) + ".jsonl", lines);
    };
    // Its own first prompt says what the parent said first: it is still its own.
    fork("F1", {tc::user_message("Parent first"), tc::user_message("later")});
    fork("F2", {tc::user_message("   "), tc::user_message("Try the other parser")});
    fork("F3", {tc::agent_reply("nothing asked")});
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> rows;
    for (const auto& meta : page("/p")) rows[meta.id] = {meta.title, meta.codex_forked_from};
    using Row = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(rows["P"], Row("Parent first", std::nullopt));
    EXPECT_EQ(rows["F1"], Row("Parent first", "P"));
    EXPECT_EQ(rows["F2"], Row("Try the other parser", "P"));
    EXPECT_EQ(rows["F3"], Row("Parent first", "P"));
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

namespace agents::codex {
namespace {

// A rollout that grows, is written anew or cut: each scan goes on from the one before when the
// file only grew, and always gives what a scan from the start gives. The lines carry what the
// count holds between them: an answer's phase paired with its reply in a later append, a
// completed prompt's id seen again, a title that comes late.
class GrownScans : public Summaries {
  protected:
    struct Step {
        const char* name;
        // Appended (one frame when compressed); the whole new text; the file's own bytes
        // again, "aaaa" made "bbbb" in a plain one; that edit with the bytes appended.
        enum Kind { append, rewrite, same_size, raw, edited_and_grown } kind;
        std::string bytes;
        bool resumed;
    };

    void run(bool compressed, const std::vector<Step>& steps) {
        // A prompt that gives no title, and a reply whose phase comes later.
        const std::string first = tc::joined({tc::user_message("<environment_context>"),
                                              tc::event("agent_message", {{"message", "r1"}})});
        const fs::path path = home_.session_path(compressed ? "grown.jsonl.zst" : "grow.jsonl");
        fs::create_directories(path.parent_path());
        write(path, compressed ? tc::zstd_compress(first) : first, std::ios::trunc);
        ScanEntry entry = scan_body_after(path, fs::file_size(path), nullptr);
        EXPECT_EQ(entry.body, scan_body_uncached(path));
        for (const Step& step : steps) {
            std::string bytes =
                compressed && step.kind != Step::raw ? tc::zstd_compress(step.bytes) : step.bytes;
            if (step.kind == Step::same_size || step.kind == Step::edited_and_grown) {
                const std::string added = step.kind == Step::same_size ? "" : bytes;
                bytes = test_support::slurp(path);
                if (const auto at = bytes.find("aaaa"); !compressed && at != std::string::npos)
                    bytes.replace(at, 4, "bbbb");
                bytes += added;
            }
            const bool append = step.kind == Step::append || step.kind == Step::raw;
            write(path, bytes, append ? std::ios::app : std::ios::trunc);
            entry = scan_body_after(path, fs::file_size(path), entry.resume.get());
            const ScanBody whole = scan_body_uncached(path);
            EXPECT_EQ(entry.body, whole) << step.name << ": " << entry.body.title;
            EXPECT_EQ(entry.body, scan_body_parsing_every_line(path)) << step.name;
            EXPECT_EQ(entry.resumed, step.resumed)
                << step.name << (compressed ? " (zst)" : " (plain)") << (entry.resume != nullptr);
        }
    }

    static void write(const fs::path& path, const std::string& bytes, std::ios::openmode mode) {
        std::ofstream out(path, std::ios::binary | mode);
        out << bytes;
    }
};

TEST_F(GrownScans, GoOnFromTheLastScanAndCountAsAScanFromTheStart) {
    const std::string answer = phased_item("r1", "commentary");
    const std::string prompt = tc::user_message("late title");
    const std::string again = tc::item_completed(user_item("u1"));
    const std::string rewritten = tc::joined({tc::user_message("anew"), tc::agent_reply("a")});
    std::string longer;
    for (int i = 0; i < 60; ++i)
        longer += tc::joined({tc::user_message("anew " + std::to_string(i * 7919 % 1000))});
    using S = Step;
    // The same steps for both forms: an append of a plain file ending inside a line is, of a
    // compressed one, a frame ending inside a line.
    const std::vector<Step> growth = {
        {"on a line's end", S::append, tc::joined({tc::agent_reply("counted")}), true},
        {"inside a line", S::append, answer.substr(0, answer.size() / 2), true},
        {"the line's rest", S::append, answer.substr(answer.size() / 2) + "\n", true},
        {"inside the next", S::append, again + "\n" + prompt.substr(0, 9), true},
        {"the title's rest", S::append,
         prompt.substr(9) + "\n" + again + "\n" + tc::item_completed(user_item("u2")) + "\n", true},
        {"nothing counted", S::append, tc::event("token_count") + "\n", true},
        {"written anew, longer", S::rewrite, longer, false},
        {"grown after that", S::append, tc::joined({tc::user_message("more")}), true},
        {"cut shorter", S::rewrite, rewritten, false},
    };
    run(false, growth);
    run(true, growth);
}

// A rewrite of the same size is no growth; a line that is not UTF-8 ends the count, grown or not.
TEST_F(GrownScans, ASameSizeRewriteAndADamagedLine) {
    const std::string a = tc::joined({tc::user_message("aaaa")});
    for (const bool compressed : {false, true}) {
        run(compressed, {
                            {"grown", Step::append, a, true},
                            {"same size", Step::same_size, "", false},
                            {"damaged", Step::append, "{\"bad\xff\"}\n" + a, true},
                            {"grown past it", Step::append, a, true},
                        });
    }
}

// A prompt starred out in place, as an editor that saves in place leaves it, then the file
// grown by a line: far from both ends of what the last scan read, the edit still makes the
// next scan start over, and the row shows the prompt as it now reads.
TEST_F(GrownScans, AnEditInPlaceBeforeAGrowth) {
    std::string padding;
    for (int i = 0; i < 40; ++i) padding += tc::event("token_count") + "\n";
    run(false, {
                   {"the prompt", Step::append,
                    tc::joined({tc::user_message("secret-token-aaaa and more")}) + padding, true},
                   {"starred out and grown", Step::edited_and_grown,
                    tc::joined({tc::agent_reply("after")}), false},
                   {"grown again", Step::append, tc::joined({tc::agent_reply("later")}), true},
               });
}

// A compressed rollout read while its last frame is being written: the lines before that
// frame count, and the frame is read whole once it is.
TEST_F(GrownScans, AFrameWrittenInTwoParts) {
    const std::string frame = tc::zstd_compress(
        tc::joined({tc::user_message("in the frame"), tc::agent_reply("b"), tc::agent_reply("c")}));
    run(true, {
                  {"before it", Step::append, tc::joined({tc::agent_reply("a")}), true},
                  {"its first half", Step::raw, frame.substr(0, frame.size() / 2), true},
                  {"its rest", Step::raw, frame.substr(frame.size() / 2), true},
                  {"after it", Step::append, tc::joined({tc::agent_reply("d")}), true},
              });
}

// The cached listing goes on from the entry of the file before its growth; what a scan keeps
// to go on from is bounded, and counted in the cache's bytes.
TEST_F(GrownScans, TheCacheKeepsABoundedPlaceToGoOnFrom) {
    const fs::path path = home_.write_rollout("cached.jsonl", {tc::user_message("one")});
    const auto stamp = [&] {
        return std::pair(util::mtime_millis(path), static_cast<std::uint64_t>(fs::file_size(path)));
    };
    auto [t0, s0] = stamp();
    EXPECT_EQ(scan_body(path, t0, s0).messages, 1u);
    write(path, tc::joined({tc::user_message("two")}), std::ios::app);
    auto [t1, s1] = stamp();
    EXPECT_EQ(scan_body(path, t1, s1), scan_body_uncached(path));
    EXPECT_GT(scan_body_cache().shed_total(), 0u);

    // Thousands of distinct completed prompts: too many ids to keep.
    std::vector<std::string> many;
    for (int i = 0; i < 4000; ++i)
        many.push_back(tc::item_completed(user_item("id-" + std::to_string(i))));
    const fs::path big = home_.write_rollout("many.jsonl", many);
    const ScanEntry entry = scan_body_after(big, fs::file_size(big), nullptr);
    EXPECT_EQ(entry.body.messages, 4000u);
    EXPECT_EQ(entry.resume, nullptr);
    EXPECT_EQ(entry.shed_bytes(), 0u);
}

}  // namespace
}  // namespace agents::codex
