/*
 * Reads whole session files with agents::claude::read_session and checks the messages that come
 * out: which records give one, in what order, which turn each belongs to, which sub-agents a tool
 * result links and what the blocks hold. A test sets up a ClaudeHome, takes a fixture from it or
 * writes JSON lines into it, and reads the file through read_ok; by_uuid then finds a message by
 * its record. The files must lie in that home, because a path outside the session history is
 * refused. Two tests lean on state of the whole process, the allocator's count and the current
 * directory, and so depend on what else runs in it.
 */
#include "agents/claude/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "agents/claude/claude_home.hpp"
#include "agents/json_fields.hpp"
#include "agents/source.hpp"
#include "support/files.hpp"
#include "types/json.hpp"

// Where jemalloc is the allocator, its control interface: what the process holds.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                       std::size_t new_size) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using claude_test::ClaudeHome;

using test_support::write_file;

// A failed read is recorded with its error but does not stop the test: the caller gets an empty
// list and goes on to its own checks.
std::vector<types::Msg> read_ok(const fs::path& p) {
    auto r = agents::claude::read_session(p.string());
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r.value_or(std::vector<types::Msg>{});
}

// The pointers lead into the caller's vector, which must outlive the map and stay unchanged.
// Messages without a uuid are left out, and of several with one uuid the last is kept. Look up
// only uuids that are there: operator[] on the map adds a null pointer for others.
std::map<std::string, const types::Msg*> by_uuid(const std::vector<types::Msg>& msgs) {
    std::map<std::string, const types::Msg*> out;
    for (const auto& m : msgs) {
        if (m.uuid) out[*m.uuid] = &m;
    }
    return out;
}

TEST(ReadSession, FixtureSession) {
    ClaudeHome home;
    fs::path file = home.session("-Users-ann-proj", "sess-main.jsonl");
    auto msgs = read_ok(file);
    std::vector<std::string> uuids;
    // A message without a uuid shows up as "-" in the list, so an unexpected one fails the
    // comparison below where it stands.
    for (const auto& m : msgs) uuids.push_back(m.uuid.value_or("-"));
    // Snapshots, file attachments, image notes, the synthetic reply, broken,
    // blank and cut-off lines, titles and summaries give no message.
    EXPECT_EQ(uuids, (std::vector<std::string>{"u1", "a1", "u2", "a2", "u3", "a3", "s1", "q1", "u4",
                                               "u5", "u6", "u7", "u8", "u9"}));
    auto m = by_uuid(msgs);

    // A turn is named by the uuid of the prompt that starts it, so a prompt carries its own uuid
    // and the replies under it carry the same one.
    EXPECT_EQ(m["u1"]->turn_id, "u1");
    EXPECT_EQ(m["a1"]->turn_id, "u1");
    EXPECT_EQ(m["a1"]->parent_uuid, "u1");
    EXPECT_FALSE(m["a1"]->phase);
    EXPECT_EQ(m["a3"]->phase, "final");
    EXPECT_EQ(std::get<types::JsonlLocator>(*m["a1"]->source_locator),
              (types::JsonlLocator{file.string(), 3}));
    EXPECT_EQ(std::get<types::JsonlLocator>(*m["u5"]->source_locator).line, 16u);
    EXPECT_EQ(m["q1"]->turn_id, "q1");  // a queued prompt starts a turn
    EXPECT_EQ(m["u7"]->turn_id, "u5");  // an interruption does not
    EXPECT_EQ(m["u9"]->turn_id, "u5");

    // The spawning call's result links the sub-agent.
    EXPECT_EQ(m["u3"]->blocks[0].child_thread_ids, (std::vector<std::string>{"abc123"}));
    // The line that is not UTF-8 is read with a replacement character.
    EXPECT_EQ(m["u5"]->blocks[0].text, "caf\xef\xbf\xbd menu is broken");
    // Identities are set and blocks numbered.
    for (const auto& msg : msgs) {
        EXPECT_EQ(msg.msg_id.size(), 65u);
        // Block numbers start again at B1 in each message.
        for (std::size_t i = 0; i < msg.blocks.size(); ++i)
            EXPECT_EQ(msg.blocks[i].block_id, "B" + std::to_string(i + 1));
    }
    // Reading again gives the same transcript.
    EXPECT_EQ(read_ok(file), msgs);
}

TEST(ReadSession, CompactedSessionsAreOrderedByTime) {
    ClaudeHome home;
    auto msgs = read_ok(home.session("-Users-ann-proj", "sess-compact.jsonl"));
    std::vector<std::string> uuids;
    // Unlike in the test above, each message of this fixture has a uuid, so it is read without a
    // fallback.
    for (const auto& m : msgs) uuids.push_back(*m.uuid);
    EXPECT_EQ(uuids, (std::vector<std::string>{"c-s1", "c-u1", "c-a1", "c-u2"}));
    EXPECT_EQ(msgs[0].meta_kind, "compact");
    // One message without a time keeps the file order.
    fs::path f = home.session("-srv-no-cwd", "c.jsonl");
    write_file(
        f,
        R"({"type":"user","uuid":"x","timestamp":"2025-02-02T00:00:00Z","message":{"content":"later"}})"
        "\n"
        R"({"type":"user","uuid":"y","isCompactSummary":true,"message":{"content":"summary"}})"
        "\n");
    auto kept = read_ok(f);
    ASSERT_EQ(kept.size(), 2u);
    // With two messages in all, the first one settles the order: sorting must not move the
    // summary, which has no time, ahead of x.
    EXPECT_EQ(kept[0].uuid, "x");
}

TEST(ReadSession, SubAgentTranscriptPromptsStartTurns) {
    ClaudeHome home;
    // This is the transcript of agent abc123, the one that u3 links in the main session. Its
    // messages are marked as sidechain, and its prompt must start a turn all the same.
    auto msgs =
        read_ok(home.project("-Users-ann-proj") / "sess-main" / "subagents" / "agent-abc123.jsonl");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_TRUE(msgs[0].sidechain);
    EXPECT_EQ(msgs[1].turn_id, "s-u1");
    // The same lines in a main session file have no anchor.
    fs::path f = home.session("-srv-no-cwd", "side.jsonl");
    // The bytes are the same and only the place differs. In a main session a sidechain prompt
    // starts no turn, so the reply finds none to belong to; the path of the file decides this, not
    // its content.
    fs::copy_file(
        home.project("-Users-ann-proj") / "sess-main" / "subagents" / "agent-abc123.jsonl", f);
    auto main = read_ok(f);
    EXPECT_FALSE(main[1].turn_id);
}

TEST(ReadSession, EmptyBinaryAndRefusedFiles) {
    ClaudeHome home;
    fs::path empty = home.session("-srv-no-cwd", "empty.jsonl");
    // A file with nothing in it is a session without messages, not an error.
    write_file(empty, "");
    EXPECT_TRUE(read_ok(empty).empty());
    fs::path binary = home.session("-srv-no-cwd", "bin.jsonl");
    // The length has to be given because the data begins with a zero byte: built from the bare
    // literal, the string would end there and the file would be empty, which is the case above.
    write_file(binary, std::string("\x00\xff\xfe\x01\n\x89PNG\r\n\x1a\n", 13));
    EXPECT_TRUE(read_ok(binary).empty());

    // The refusal is about where the file lies, not whether it can be opened, hence the fixed
    // message.
    auto outside = agents::claude::read_session("/etc/passwd");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "Only persisted session history can be read");
    // This path lies inside the home, so it passes the check of the place and fails only on
    // opening. The reason after the prefix is left unchecked.
    auto missing = agents::claude::read_session(home.session("-srv-no-cwd", "none.jsonl").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Cannot read session: "));
}

TEST(ReadSession, ReadsOnPastIllFormedLines) {
    ClaudeHome home;
    fs::path f = home.session("-srv-no-cwd", "utf.jsonl");
    // The third record is an ordinary literal because a raw string would write the \x escapes out
    // as text instead of the bytes they stand for.
    write_file(
        f, R"({"type":"user","uuid":"1","message":{"content":"one"}})"
           "\n"
           R"({"type":"user","uuid":"2","message":{"content":"two"}})"
           "\n"
           "{\"type\":\"user\",\"uuid\":\"3\",\"message\":{\"content\":\"bad \xc3\x28 byte\"}}\n"
           R"({"type":"user","uuid":"4","message":{"content":"four"}})"
           "\n");
    auto msgs = read_ok(f);
    ASSERT_EQ(msgs.size(), 4u);
    // The byte c3 announces a two-byte character, but 28 is "(" and cannot continue it. So c3
    // alone becomes the replacement character, ef bf bd in UTF-8, and the "(" is kept.
    EXPECT_EQ(msgs[2].blocks[0].text, "bad \xef\xbf\xbd( byte");
    EXPECT_EQ(msgs[3].uuid, "4");
}

// One line with an assistant record that calls a single tool. The arguments go into the JSON
// unescaped, here and in tool_result, so they must hold no quotes or backslashes.
std::string tool_use(const std::string& uuid, const std::string& parent, const std::string& id,
                     const std::string& name) {
    return R"({"type":"assistant","uuid":")" + uuid + R"(","parentUuid":")" + parent +
           R"(","message":{"content":[{"type":"tool_use","id":")" + id + R"(","name":")" + name +
           R"("}]}})"
           "\n";
}

// One line with the user record that answers a call. The agent's id stands in toolUseResult,
// beside the message, while the message's block names the call by its tool id.
std::string tool_result(const std::string& uuid, const std::string& parent, const std::string& id,
                        const std::string& agent) {
    // An empty parent leaves the parentUuid field out altogether, which is the case r4 needs.
    std::string p = parent.empty() ? "" : R"("parentUuid":")" + parent + R"(",)";
    return R"({"type":"user","uuid":")" + uuid + R"(",)" + p + R"("toolUseResult":{"agentId":")" +
           agent + R"("},"message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
           R"(","content":"done"}]}})"
           "\n";
}

TEST(ReadSession, SubAgentLinks) {
    ClaudeHome home;
    // The two ids sit on either side of the limit: 128 characters are still linked, 129 are not.
    const std::string ok128(128, 'a');
    const std::string bad129(129, 'a');
    fs::path f = home.session("-srv-no-cwd", "links.jsonl");
    // The records form one chain, each call under the result before it, and a result normally
    // finds its call through its parent. Links are made for the tools "Agent" and "Task"; r2 to r5
    // each change one condition of the case that works, r1.
    write_file(f, R"({"type":"user","uuid":"p","message":{"content":"go"}})"
                  "\n" +
                      tool_use("c1", "p", "t1", "Agent") + tool_result("r1", "c1", "t1", ok128) +
                      tool_use("c2", "r1", "t2", "Task") + tool_result("r2", "c2", "t2", bad129) +
                      tool_use("c3", "r2", "t3", "Bash") + tool_result("r3", "c3", "t3", "x") +
                      // No parent: the one spawning call before it decides.
                      tool_use("c4", "r3", "t4", "Task") + tool_result("r4", "", "t4", "y") +
                      // The parent's uuid is on two records.
                      tool_use("c5", "r4", "t5", "Task") + tool_use("c5", "r4", "t5", "Task") +
                      tool_result("r5", "c5", "t5", "z"));
    auto msgs = read_ok(f);
    auto m = by_uuid(msgs);
    EXPECT_EQ(m["r1"]->blocks[0].child_thread_ids, (std::vector<std::string>{ok128}));
    EXPECT_TRUE(m["r2"]->blocks[0].child_thread_ids.empty());
    // "x" would do as an id, as the one-letter "y" does for r4; it is the tool, Bash, that starts
    // no agent.
    EXPECT_TRUE(m["r3"]->blocks[0].child_thread_ids.empty());
    EXPECT_EQ(m["r4"]->blocks[0].child_thread_ids, (std::vector<std::string>{"y"}));
    // Two records answer to the parent's uuid, so the call cannot be told for certain and no link
    // is made, although both hold the same call.
    EXPECT_TRUE(m["r5"]->blocks[0].child_thread_ids.empty());
}

// Records of Claude Code 2.1: what each shows, and what it never does (a redacted advice's
// encrypted text, an attached file's bytes).
TEST(ReadSession, ShapesOfClaudeCode21) {
    ClaudeHome home("v2_1");
    struct Case {
        const char* file;
        std::string role, kind, text;
        bool is_error = false;
        // Text that must appear nowhere in the messages; checked only for the cases that give one.
        std::string never = "";
    };
    const std::vector<Case> cases = {
        {"advice.jsonl", "assistant", "tool_result",
         "Move the cart state into one store first, then split the views."},
        {"advice-redacted.jsonl", "assistant", "tool_result", "[advice redacted]", false,
         "RW5jcnlwdGVk"},
        {"advice-failed.jsonl", "assistant", "tool_result",
         "[advisor error: execution_time_exceeded]", true},
        {"pdf.jsonl", "user", "text", "[PDF: invoice-0420.pdf, 1.5 KB]", false, "JVBERi0x"},
        {"tool-search.jsonl", "user", "tool_result",
         "mcp__github__create_issue\nmcp__github__list_issues"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto msgs = read_ok(home.session("-Users-ann-shop", c.file));
        const types::Block* found = nullptr;
        for (const auto& m : msgs) {
            for (const auto& b : m.blocks) {
                // Role, kind and text must match in one block of one message, so the right text
                // under the wrong role is not found. The pointer leads into msgs, which lives
                // until the end of this round.
                if (m.role == c.role && b.kind == c.kind && b.text == c.text) found = &b;
            }
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->is_error, c.is_error);
        if (c.kind == "tool_result") {
            // Its call is there too, under the same identity.
            const auto call = std::find_if(msgs.begin(), msgs.end(), [&](const types::Msg& m) {
                // at(0) throws on a message without blocks, which fails the test, so the plain
                // index after it is in range.
                return m.blocks.at(0).kind == "tool_use" && m.blocks[0].tool_id == found->tool_id;
            });
            EXPECT_NE(call, msgs.end());
        }
        if (!c.never.empty()) {
            // The whole list is searched as JSON rather than the block found, so that the text is
            // noticed in whatever field it turns up.
            EXPECT_EQ(types::to_json(msgs).find(c.never), std::string::npos);
        }
    }
    // The workflow's call links its agents, by their transcripts, in the run it started.
    const auto msgs = read_ok(home.session("-Users-ann-shop", "workflow.jsonl"));
    auto m = by_uuid(msgs);
    EXPECT_EQ(m["u2"]->blocks.at(0).child_thread_ids,
              (std::vector<std::string>{"a41f0c2e9d8b7a615", "a7d2b5e8c1f0936a4"}));
    // A run resumed later is named again: its agents stay linked from the call that started it.
    write_file(
        home.session("-Users-ann-shop", "resumed.jsonl"),
        test_support::slurp(home.session("-Users-ann-shop", "workflow.jsonl")) +
            R"({"parentUuid":"a2","type":"assistant","uuid":"a3","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_02wf","name":"Workflow","input":{"resumeFromRunId":"wf_5c1e9a07-3b2"}}]}})"
            "\n"
            R"({"parentUuid":"a3","type":"user","uuid":"u3","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_02wf","content":"Workflow launched in background."}]},"toolUseResult":{"status":"async_launched","runId":"wf_5c1e9a07-3b2"}})"
            "\n");
    // A session's agents are looked for in a directory beside it that bears its name, so the
    // session written as "resumed" needs its own copy of the one for "workflow".
    fs::copy(home.project("-Users-ann-shop") / "workflow",
             home.project("-Users-ann-shop") / "resumed", fs::copy_options::recursive);
    const auto resumed = read_ok(home.session("-Users-ann-shop", "resumed.jsonl"));
    auto r = by_uuid(resumed);
    EXPECT_EQ(r["u2"]->blocks.at(0).child_thread_ids.size(), 2u);
    EXPECT_TRUE(r["u3"]->blocks.at(0).child_thread_ids.empty());

    // A run of more agents than any workflow starts links the first ones by name.
    const fs::path run = home.project("-Users-ann-shop") / "workflow" / "subagents" / "workflows" /
                         "wf_5c1e9a07-3b2";
    // Each stream is a temporary that creates an empty file and closes it at once. With the two
    // agents already linked the run has at least kMaxParts + 5 transcripts, more than may be
    // linked. Counting from 100000 gives the numbers one width, so that order by name follows
    // order by number.
    for (std::size_t i = 0; i < agents::json::kMaxParts + 3; ++i)
        std::ofstream(run / ("agent-z" + std::to_string(100000 + i) + ".jsonl"));
    const auto crowded = read_ok(home.session("-Users-ann-shop", "workflow.jsonl"));
    // The map is gone after this statement, but its pointers lead into crowded, so the reference
    // to the ids stays valid.
    const auto& ids = by_uuid(crowded).at("u2")->blocks.at(0).child_thread_ids;
    ASSERT_EQ(ids.size(), agents::json::kMaxParts);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    // An agent's prompt starts its turn, as a sub-agent's does.
    const auto agent = read_ok(home.project("-Users-ann-shop") / "workflow" / "subagents" /
                               "workflows" / "wf_5c1e9a07-3b2" / "agent-a41f0c2e9d8b7a615.jsonl");
    ASSERT_EQ(agent.size(), 2u);
    EXPECT_EQ(agent[1].turn_id, "w-u1");
}

TEST(ReadSession, TurnAnchorsWalkThroughSkippedRecordsAndStopAtLoops) {
    ClaudeHome home;
    fs::path f = home.session("-srv-no-cwd", "turns.jsonl");
    // The reply "a" hangs on a progress record, which gives no message but still passes the walk
    // on to the prompt p. l1 and l2 name each other as parent, so a walk from either must notice
    // the loop and end without a turn. The uuid d is used twice, with different parents.
    write_file(f,
               R"({"type":"user","uuid":"p","message":{"content":"prompt"}})"
               "\n"
               R"({"type":"progress","uuid":"g","parentUuid":"p"})"
               "\n"
               R"({"type":"assistant","uuid":"a","parentUuid":"g","message":{"content":"reply"}})"
               "\n"
               R"({"type":"assistant","uuid":"l1","parentUuid":"l2","message":{"content":"loop"}})"
               "\n"
               R"({"type":"assistant","uuid":"l2","parentUuid":"l1","message":{"content":"loop"}})"
               "\n"
               R"({"type":"assistant","uuid":"d","parentUuid":"p","message":{"content":"first"}})"
               "\n"
               R"({"type":"assistant","uuid":"d","parentUuid":"l1","message":{"content":"second"}})"
               "\n");
    auto msgs = read_ok(f);
    // Seven records are written, and the progress record gives no message.
    ASSERT_EQ(msgs.size(), 6u);
    EXPECT_EQ(msgs[1].turn_id, "p");
    EXPECT_FALSE(msgs[2].turn_id);
    EXPECT_FALSE(msgs[3].turn_id);
    // The first record with a uuid decides its parent.
    EXPECT_EQ(msgs[4].turn_id, "p");
    // This record's own parent is l1, which would lead into the loop and give no turn. It gets p
    // because the parent is looked up by uuid and the first d was noted.
    EXPECT_EQ(msgs[5].turn_id, "p");
    // Sharing a uuid must not make two messages share an identity.
    EXPECT_NE(msgs[4].msg_id, msgs[5].msg_id);
}

TEST(ReadSession, LinesOfMegabytes) {
    ClaudeHome home;
    fs::path f = home.session("-srv-no-cwd", "big.jsonl");
    std::string log;
    // The log grows to at least 1.5 MiB, half of 3 MiB. The doubled backslash puts the two
    // characters of a JSON escape into the file, not a line break, so the whole log stays within
    // one record.
    while (log.size() < (3u << 20) / 2)
        log += "2025-06-11 INFO loaded /usr/lib/x/libfoo.so.1 from /home/dev/a/b.js:12\\n";
    write_file(
        f, R"({"type":"user","uuid":"b1","message":{"content":")" + log +
               R"("}})"
               "\n"
               R"({"type":"assistant","uuid":"b2","parentUuid":"b1","message":{"content":"ok"}})"
               "\n");
    auto msgs = read_ok(f);
    ASSERT_EQ(msgs.size(), 2u);
    // The record after the long line is still read, and finds its parent in it.
    EXPECT_EQ(msgs[1].turn_id, "b1");
    EXPECT_GT(msgs[0].blocks.size(), 1u);  // the paths of the log were lifted
}

// The bytes the program holds from jemalloc at this moment, or 0 if they cannot be read. Call it
// only where mallctl is known to be there: the symbol is weak, and its address is null under
// another allocator.
std::uint64_t allocated_bytes() {
    // jemalloc answers from statistics it keeps cached, and writing to "epoch" renews them.
    // Without that, two calls could give the same old number whatever was allocated between them.
    std::uint64_t epoch = 1;
    std::size_t size = sizeof epoch;
    (void)mallctl("epoch", &epoch, &size, &epoch, sizeof epoch);
    std::size_t bytes = 0;
    size = sizeof bytes;
    return mallctl("stats.allocated", &bytes, &size, nullptr, 0) == 0 ? bytes : 0;
}

// The pool's threads keep their parsers from read to read: a long line's parser (several
// times the line) must go back when the line is read, not stay on whichever thread read it
// until that thread parses again. Reads of long lines on different threads each left one.
TEST(ReadSession, ALongLineLeavesNoParserBehind) {
    if (mallctl == nullptr) GTEST_SKIP() << "jemalloc is not the allocator in this build";
    ClaudeHome home;
    // Writes two sessions that differ only in the length of the prompt, so that a difference in
    // memory comes from the long line.
    const auto session = [&](const char* name, std::size_t prompt_bytes) {
        fs::path f = home.session("-srv-no-cwd", name);
        write_file(
            f,
            R"({"type":"user","uuid":"b1","message":{"content":")" +
                std::string(prompt_bytes, 'a') +
                R"("}})"
                "\n"
                R"({"type":"assistant","uuid":"b2","parentUuid":"b1","message":{"content":"ok"}})"
                "\n");
        return f;
    };
    const fs::path small = session("small.jsonl", 100);
    const fs::path large = session("large.jsonl", 12u << 20);
    (void)read_ok(small);  // what every read sets up once
    // Taken after a small read, so that what the first read sets up for good is not counted
    // against the large one.
    const std::uint64_t before = allocated_bytes();
    // The messages are a temporary that is freed at the end of this statement, so their 12 MiB of
    // text is not in the next count. What may remain is 16 MiB, far below what a kept parser would
    // hold.
    EXPECT_EQ(read_ok(large).size(), 2u);
    // The parser of a 12 MiB line holds some 70 MB.
    EXPECT_LT(allocated_bytes(), before + (16u << 20));
}

// A one-word prompt line becomes a file chip when the record's own working
// directory holds that name, whatever directory this program runs in.
TEST(ReadSession, PromptLinesResolveAgainstTheRecordsCwd) {
    ClaudeHome home;
    const fs::path base = home.root() / "work";
    const fs::path elsewhere = home.root() / "elsewhere";
    // Each name exists in one directory only: "snap" in the record's working directory, "go" in
    // the one the program is moved to. A lookup in the wrong place would swap the results.
    write_file(base / "snap", "x");
    write_file(elsewhere / "go", "x");
    fs::path f = home.session("-srv-no-cwd", "cwd.jsonl");
    write_file(
        f,
        R"({"type":"user","uuid":"c1","cwd":")" + base.string() +
            R"(","message":{"role":"user","content":"snap\ngo"}})"
            "\n"
            R"({"type":"user","uuid":"c2","parentUuid":"c1","message":{"role":"user","content":"go"}})"
            "\n");
    // The current directory belongs to the whole process. It is put back right after the read and
    // before the checks, because a failing ASSERT would leave the test with the directory still
    // changed.
    const fs::path old = fs::current_path();
    fs::current_path(elsewhere);
    auto msgs = read_ok(f);
    fs::current_path(old);
    ASSERT_EQ(msgs.size(), 2u);
    ASSERT_EQ(msgs[0].blocks.size(), 2u);
    // "snap" is found under the record's cwd and becomes a file block; "go" is not there and stays
    // text, although the program's own directory has it.
    EXPECT_EQ(msgs[0].blocks[0].file_path, "snap");
    EXPECT_EQ(msgs[0].blocks[1].text, "go");
    // The second record names no cwd. Its "go" must stay text too, rather than be looked up where
    // the program runs.
    ASSERT_EQ(msgs[1].blocks.size(), 1u);
    EXPECT_EQ(msgs[1].blocks[0].text, "go");
}

// A prompt of "[a](" with no ")" used to take half a minute to read.
TEST(ReadSession, UnclosedMarkdownLinksInAPrompt) {
    ClaudeHome home;
    fs::path f = home.session("-srv-no-cwd", "links.jsonl");
    // The loop ends at exactly 600,000 characters, or 150,000 openings. If each one searched the
    // rest of the text for its ")", the work would grow with the square of the length.
    std::string prompt;
    while (prompt.size() < 600'000) prompt += "[a](";
    write_file(f, R"({"type":"user","uuid":"l1","message":{"role":"user","content":")" + prompt +
                      R"("}})"
                      "\n");
    auto msgs = read_ok(f);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].blocks.size(), 1u);
    // With no link ever closed, the prompt must come back whole, as one block of text.
    EXPECT_EQ(msgs[0].blocks[0].text, prompt);
}

TEST(ReadSession, FinalPhase) {
    ClaudeHome home;
    fs::path f = home.session("-srv-no-cwd", "phase.jsonl");
    // The three replies all end with end_turn, so the blocks decide. The first has a tool call
    // beside its text, the second text alone, and the third only thinking; just the second is a
    // final answer. The records have no uuid, so the checks go by position.
    write_file(
        f,
        R"({"type":"assistant","message":{"stop_reason":"end_turn","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"}]}})"
        "\n"
        R"({"type":"assistant","message":{"stop_reason":"end_turn","content":[{"type":"text","text":"b"}]}})"
        "\n"
        R"({"type":"assistant","message":{"stop_reason":"end_turn","content":[{"type":"thinking","thinking":"c"}]}})"
        "\n");
    auto msgs = read_ok(f);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_FALSE(msgs[0].phase);
    EXPECT_EQ(msgs[1].phase, "final");
    EXPECT_FALSE(msgs[2].phase);
}

TEST(ReadSession, ThroughTheSource) {
    ClaudeHome home;
    auto source = std::move(*agents::source("claude"));
    // The session that CompactedSessionsAreOrderedByTime reads directly, now through the general
    // source interface: it must give the same number of messages.
    auto msgs = source->read_session_at(
        home.session("-Users-ann-proj", "sess-compact.jsonl").string(), std::nullopt);
    ASSERT_TRUE(msgs);
    EXPECT_EQ(msgs->size(), 4u);
    // The part names no media type, and the source is expected to take image/png for it when it
    // builds the data URL.
    nlohmann::json part = {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "AA"}}}};
    EXPECT_EQ(source->image_src(part), "data:image/png;base64,AA");
}

}  // namespace
