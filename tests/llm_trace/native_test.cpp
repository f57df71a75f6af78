/*
 * Covers the reading of recorded model requests from disk, from the choice of the recording folder
 * to finished calls. The first tests take the steps singly: which paths may be opened and parsed,
 * where recordings are looked for, and how request and response bodies turn into evidence and tool
 * selections. The last two write a session history and a recording folder with an index, then run
 * read_claude over both. There the index ties a recorded request to an assistant record through
 * message, session and request ids.
 */
#include "llm_trace/native/native.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "llm_trace/native/claude.hpp"
#include "support/temp_env.hpp"
#include "support/trace_fixture.hpp"
#include "util/io.hpp"

namespace {

namespace fs = std::filesystem;
namespace tf = test_support::trace;
using namespace llm_trace;
using tf::json;

// Sets the length without writing data, so a file at the size limit costs almost no disk space and
// reads back as zero bytes. A failed ASSERT leaves only this helper, not the test that called it.
void sparse(const fs::path& file, std::uint64_t size) {
    util::UniqueFd fd = util::open_fd(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
}

// Recordings are untrusted: none of these may be opened, hang or crash.
TEST(NativeRecordings, HostileFilesYieldNothing) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "rec";
    const fs::path outside = dir.path() / "outside.json";
    tf::write_text(outside, "{}");
    tf::write_text(root / "sub" / "ok.json", "{\"a\":1}");
    // The target exists and holds valid JSON, so a refusal can only come from the link itself and
    // not from a missing or broken file.
    fs::create_symlink(outside, root / "link.json");
    // Opening a FIFO for reading normally blocks until a writer appears, and no writer ever comes
    // here. A plain open would hang the test.
    ASSERT_EQ(::mkfifo((root / "fifo.json").c_str(), 0600), 0);
    fs::create_directories(root / "dir.json");
    // The limit is inclusive: a file of exactly kMaxFileBytes opens, and one byte more is refused.
    // The first still fails to parse, because zero bytes are not JSON.
    sparse(root / "max.json", native::kMaxFileBytes);
    sparse(root / "over.json", native::kMaxFileBytes + 1);
    // Each value is valid alone, but a recording must hold a single JSON value, so the second one
    // makes the parse fail.
    tf::write_text(root / "two.json", "{} {}");
    // The brackets balance, so it is the nesting depth of 100,000 that must make the parser give
    // up, with an error and not a stack overflow.
    tf::write_text(root / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
    struct Case {
        const char* rel;
        // Expected result of bounded_file, which judges the path, the file type and the size but
        // not the content.
        bool opens;
        // Expected result of json_file, which also needs the content to parse; no case has this
        // true while opens is false.
        bool parses;
    };
    // Paths with "." or ".." components are refused even where they lead back to a good file
    // inside the root, as sub/../sub/ok.json does. Absolute and empty paths are refused too.
    const Case cases[] = {
        {"sub/ok.json", true, true},
        {"link.json", false, false},
        {"../outside.json", false, false},
        {"sub/../sub/ok.json", false, false},
        {"./sub/ok.json", false, false},
        {"/etc/passwd", false, false},
        {"fifo.json", false, false},
        {"dir.json", false, false},
        {"max.json", true, false},
        {"over.json", false, false},
        {"two.json", true, false},
        {"deep.json", true, false},
        {"", false, false},
    };
    util::json::Parser parser;
    for (const Case& c : cases) {
        EXPECT_EQ(native::bounded_file(root, c.rel).has_value(), c.opens) << c.rel;
        EXPECT_EQ(native::json_file(parser, root, c.rel).has_value(), c.parses) << c.rel;
    }
}

TEST(NativeRecordings, RecordingRoots) {
    test_support::TempDir dir;
    test_support::ScopedEnv env;
    env.set("CLAUDE_CONFIG_DIR", (dir.path() / "cc").string());
    env.set("CODEX_HOME", (dir.path() / "cx").string());
    env.unset("OTEL_LOG_RAW_API_BODIES");
    // An empty variable counts as unset, so the codex root below still comes from CODEX_HOME.
    env.set("CODEX_ROLLOUT_TRACE_ROOT", "");
    EXPECT_EQ(*native::recording_root("claude"),
              dir.path() / "cc" / "fennelwick" / "request-bodies");
    EXPECT_EQ(*native::recording_root("codex"),
              dir.path() / "cx" / "fennelwick" / "request-traces");
    // A "file:" value with a path takes precedence over the folder under CLAUDE_CONFIG_DIR. With
    // nothing after the prefix, as in the next case, the default folder is used again.
    env.set("OTEL_LOG_RAW_API_BODIES", "file:/x/y");
    EXPECT_EQ(*native::recording_root("claude"), fs::path("/x/y"));
    env.set("OTEL_LOG_RAW_API_BODIES", "file:");
    EXPECT_EQ(*native::recording_root("claude"),
              dir.path() / "cc" / "fennelwick" / "request-bodies");
}

TEST(NativeRecordings, BodyAndOutputItems) {
    util::json::Parser p;
    Trace t;
    Call call{.id = "c", .line = 7};
    // The body mixes several request shapes to fix labels and order. A tool without a name is
    // labelled by its type, and one inside a namespace gets both names, as in fs.read. The tool
    // result "t" has no content and leaves no item.
    auto body = p.parse(R"({"tools":[{"type":"web"},{"function":{"name":"f"}}],
        "system":[" <skills_instructions> x",{"text":"sys"}],"instructions":"",
        "messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"},
                                             {"type":"tool_result","tool_use_id":"t2","content":"out"},
                                             {"type":"rag_result","name":"doc"}]}],
        "input":[{"type":"function_call_output","call_id":"k","output":{"b":1}},
                 {"type":"additional_tools","tools":[{"type":"namespace","name":"fs","tools":[{"name":"read"}]}]}]})");
    ASSERT_TRUE(body);
    native::add_body(t, call, *body);
    std::vector<std::string> labels;
    // The call stores indexes into the evidence of the trace, so each label is looked up there.
    for (auto i : call.evidence) labels.push_back(t.evidence[i].kind + ":" + t.evidence[i].label);
    // Items from input come before those from messages, although the body lists messages first.
    EXPECT_EQ(labels, (std::vector<std::string>{"tools:web", "tools:f", "instruction:system",
                                                "instruction:developer", "toolResult:k",
                                                "tools:fs.read", "toolResult:t2", "rag:doc"}));
    // The blank first part leaves the text set but empty, and the later "x" does not take its
    // place. The function call is found inside the message, its explicit null arguments win over
    // input, and the second item with id c1 is dropped.
    auto out = p.parse(R"([{"type":"text","text":"  "},{"type":"output_text","text":"x"},
        {"type":"message","role":"assistant","content":[{"type":"function_call","call_id":"c1","name":"n","arguments":null,"input":{"a":1}}]},
        {"type":"tool_use","id":"c1","name":"dup"}])");
    const Response r = native::response_items(*out);
    EXPECT_EQ(r.text, "");
    ASSERT_EQ(r.tools.size(), 1u);
    EXPECT_EQ(r.tools[0].arguments, "null");
    // Only the first line of the text is kept, and the carriage return goes with the line break.
    auto line = p.parse(R"([{"type":"output_text","text":"first\r\nsecond"}])");
    EXPECT_EQ(native::response_items(*line).text, "first");
}

// A session whose recorded request replaces the history call of the same assistant record,
// with skill context confirmed by the request, a tool status and a start time.
TEST(NativeRecordings, ClaudeRecordingsBecomeCalls) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "rec";
    const std::string skill = "Base directory for this skill: /s/skills/pdf\nUse it.";
    // The position in this list matters: each record is one line of the session file, and the
    // assistant record is the fourth. Its requestRef leads to the first record, which supplies the
    // start time.
    std::vector<json> history = {
        {{"type", "api-request"},
         {"id", "ref1"},
         {"timestamp", "2025-03-01T14:34:56.123456+02:00"}},
        {{"type", "user"},
         {"uuid", "m"},
         {"isMeta", true},
         {"sessionId", "s"},
         {"message", {{"content", skill}}}},
        {{"type", "user"},
         {"uuid", "u"},
         {"parentUuid", "m"},
         {"sessionId", "s"},
         {"message", {{"content", "go"}}}},
        {{"type", "assistant"},
         {"uuid", "a"},
         {"parentUuid", "u"},
         {"sessionId", "s"},
         {"requestId", "R"},
         {"requestRef", "ref1"},
         {"message",
          {{"id", "M"},
           {"model", "claude-x"},
           {"content", json::array({{{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}}})}}}},
        {{"type", "user"},
         {"uuid", "r"},
         {"parentUuid", "a"},
         {"sessionId", "s"},
         {"toolUseResult", {{"type", "permission_denied"}}},
         {"message",
          {{"content",
            json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"is_error", true}}})}}}},
    };
    const fs::path session = dir.path() / "s.jsonl";
    tf::write_lines(session, history);
    json index_ok = {{"message_uuid", "a"},
                     {"session_id", "s"},
                     {"request_id", "R"},
                     {"message_id", "M"},
                     {"request_file", "b/1.request.json"},
                     {"response_file", "b/1.response.json"},
                     {"model", "claude-x"}};
    json bad_file = index_ok;
    bad_file["request_file"] = "b/1.request.json.bak";
    json missing = index_ok;
    missing["request_file"] = "b/none.request.json";
    // The first two entries must be passed over, one for its file name ending and one for its
    // missing file. The repeated good entry must not create a second call.
    tf::write_lines(root / "index.jsonl", {bad_file, missing, index_ok, index_ok});
    tf::write_text(root / "b" / "1.request.json",
                   json({{"messages",
                          {{{"role", "user"},
                            {"content", json::array({{{"type", "text"}, {"text", skill}}})}}}}})
                       .dump());
    tf::write_text(root / "b" / "1.response.json", R"({"id":"OTHER","content":[]})");

    // The reader gets only the raw descriptor, so fd has to stay alive for as long as lines is
    // used.
    util::UniqueFd fd = util::open_fd(session.c_str(), O_RDONLY);
    util::LineReader lines(fd.get());
    auto trace = native::claude::read_claude(root, lines, false);
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->calls.size(), 1u);
    const Call& c = trace->calls[0];
    EXPECT_EQ(c.id, "R");
    EXPECT_EQ(c.line, 4u);
    // Equals the place of the first usable entry in the index, counted from one.
    EXPECT_EQ(c.sequence, 3u);
    // 14:34:56.123456 at +02:00 is 12:34:56.123 UTC; the digits below a millisecond are dropped.
    EXPECT_EQ(c.started_at_ms, 1740832496123u);
    ASSERT_EQ(c.evidence.size(), 1u);
    EXPECT_EQ(trace->evidence[c.evidence[0]].kind, "skill");
    // The label is the last part of the directory named in the skill text, /s/skills/pdf.
    EXPECT_EQ(trace->evidence[c.evidence[0]].label, "pdf");
    // The response file names another message: the history record answers instead.
    ASSERT_EQ(c.response->tools.size(), 1u);
    // The denial comes from toolUseResult in the fifth record, which is more specific than its
    // is_error flag.
    EXPECT_EQ(c.response->tools[0].status, "denied");
}

// A recorded request carries the conversation so far: what an earlier request sent is the
// item that request made, named by both calls and keeping the first one's line.
TEST(NativeRecordings, ClaudeInputsSentAgainAreHeldOnce) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "rec";
    const auto assistant = [](const std::string& uuid, const std::string& parent,
                              const std::string& request) {
        // The message id is "M" plus the request id, giving MR1 for R1. The index entries below
        // must spell it the same way to match.
        return json{{"type", "assistant"},
                    {"uuid", uuid},
                    {"parentUuid", parent},
                    {"sessionId", "s"},
                    {"requestId", request},
                    {"message", {{"id", "M" + request}, {"content", json::array()}}}};
    };
    const auto user = [](const std::string& uuid, const std::string& parent) {
        return json{{"type", "user"},
                    {"uuid", uuid},
                    {"parentUuid", parent},
                    {"sessionId", "s"},
                    {"message", {{"content", "go"}}}};
    };
    const fs::path session = dir.path() / "s.jsonl";
    tf::write_lines(session,
                    {user("u1", ""), assistant("a1", "u1", "R1"), user("u2", "a1"),
                     assistant("a2", "u2", "R2"), user("u3", "a2"), assistant("a3", "u3", "R3")});
    std::vector<json> index;
    // Declared outside the loop so that it grows: request 1 sends one tool result, request 3 sends
    // all three.
    json messages = json::array();
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        index.push_back({{"message_uuid", "a" + n},
                         {"session_id", "s"},
                         {"request_id", "R" + n},
                         {"message_id", "MR" + n},
                         {"request_file", "b/" + n + ".request.json"}});
        const json result = {
            {"type", "tool_result"}, {"tool_use_id", "t" + n}, {"content", "output " + n}};
        messages.push_back({{"role", "user"}, {"content", json::array({result})}});
        tf::write_text(root / "b" / (n + ".request.json"),
                       json({{"system", "Be brief."}, {"messages", messages}}).dump());
    }
    tf::write_lines(root / "index.jsonl", index);

    util::UniqueFd fd = util::open_fd(session.c_str(), O_RDONLY);
    util::LineReader lines(fd.get());
    auto trace = native::claude::read_claude(root, lines, false);
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->calls.size(), 3u);
    // The system prompt and three tool results, each once.
    ASSERT_EQ(trace->evidence.size(), 4u);
    const auto& last = trace->calls[2].evidence;
    // Also guards the std::equal below, which reads from last as many items as mine holds.
    ASSERT_EQ(last.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& mine = trace->calls[i].evidence;
        // The system prompt plus i + 1 results: 2, 3 and 4 items. Held separately they would be
        // nine, not four.
        ASSERT_EQ(mine.size(), i + 2);
        EXPECT_TRUE(std::equal(mine.begin(), mine.end(), last.begin())) << i;
        // The newest result comes last in each call, and its line shows that the request which
        // first sent it still owns it.
        const llm_trace::Evidence& own = trace->evidence[mine.back()];
        EXPECT_EQ(own.label, "t" + std::to_string(i + 1));
        EXPECT_EQ(own.line, trace->calls[i].line);
    }
}

}  // namespace
