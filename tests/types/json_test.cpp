/*
 * Pins the exact JSON text that to_json() writes for transcripts, listings and statistics, down to
 * key order and number format, and then checks the readers. Builders such as full_msg(), meta()
 * and small_stats() supply records, and string constants hold their expected text, spliced into
 * larger expectations. Some of those constants are built from others at namespace scope, so they
 * must stay below the ones they use. The read-back tests send written or hand-made text through
 * parse_json_text() and read_messages_json(), then compare messages or error strings.
 */
#include "types/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace types {
namespace {

// Sets just kind and text; the rest keep their defaults, so the expected text shows what the
// writer does with unset fields.
Block text_block(std::string kind, std::string text) {
    Block b;
    b.kind = std::move(kind);
    b.text = std::move(text);
    return b;
}

// Every field of a Block present.
Block full_block() {
    Block b;
    b.block_id = "B2";
    b.kind = "tool_use";
    b.text = "t";
    b.tool_name = "Edit";
    b.tool_input = R"({"a":1})";
    b.tool_id = "call_1";
    b.code_mode_parent_id = "exec_1";
    b.exit_code = -1;
    b.mcp_service = "svc";
    b.mcp_app = "app";
    // Positional: tool name, call id, index, question, answer, linked. Reordering the struct's
    // members would shift values without a compile error wherever the types agree.
    b.question_reply = QuestionReply{"ask", "c9", 2, "Why?", "Because", true};
    b.thinking_unavailable = true;
    b.agent_author = "worker";
    b.agent_activity = "started";
    b.child_thread_ids = {"th1", "th2"};
    b.is_error = true;
    b.file_path = "/p/f.rs";
    b.file_change_type = "update";
    // Set to false, not left unset: isDir is then written as false, whereas an unset one leaves
    // the key out, as in kTextBlockJson.
    b.is_dir = false;
    b.diff = std::vector<DiffHunk>{{3,
                                    4,
                                    {{"ctx", 3, 4, "same"},
                                     {"del", 4, std::nullopt, "old"},
                                     {"add", std::nullopt, 5, "new"}}}};
    b.image_src = "data:image/png;base64,AA==";
    b.image_unavailable = false;
    b.inline_placeholder = "[Image #1]";
    b.pi_todo_summary = PiTodoSummary{1, 2, {{"write", "completed"}, {"test", "pending"}}};
    return b;
}

// The comparison is on text, so a reordered key fails the tests even though the JSON would mean
// the same. toolInput holds JSON as a string, so its quotes are escaped and no object is nested.
const char* const kFullBlockJson =
    R"({"blockId":"B2","kind":"tool_use","text":"t","toolName":"Edit","toolInput":"{\"a\":1}",)"
    R"("toolId":"call_1","codeModeParentId":"exec_1","exitCode":-1,"mcpService":"svc","mcpApp":"app",)"
    R"("questionReply":{"toolName":"ask","callId":"c9","index":2,"question":"Why?","answer":"Because","linked":true},)"
    R"("thinkingUnavailable":true,"agentAuthor":"worker","agentActivity":"started",)"
    R"("childThreadIds":["th1","th2"],"isError":true,"filePath":"/p/f.rs","fileChangeType":"update",)"
    R"("isDir":false,"diff":[{"oldStart":3,"newStart":4,"lines":[{"kind":"ctx","oldNo":3,"newNo":4,"text":"same"},)"
    R"({"kind":"del","oldNo":4,"newNo":null,"text":"old"},{"kind":"add","oldNo":null,"newNo":5,"text":"new"}]}],)"
    R"("imageSrc":"data:image/png;base64,AA==","imageUnavailable":false,"inlinePlaceholder":"[Image #1]",)"
    R"("piTodoSummary":{"completed":1,"total":2,"tasks":[{"subject":"write","status":"completed"},)"
    R"({"subject":"test","status":"pending"}]}})";

Msg full_msg() {
    Msg m;
    m.msg_id = "m01";
    m.uuid = "u1";
    m.role = "assistant";
    m.timestamp = "2025-01-02T03:04:05.678Z";
    m.model = "claude-x";
    m.turn_id = "turn-1";
    m.parent_uuid = "u0";
    m.phase = "final";
    m.source_locator = JsonlLocator{"/h/s.jsonl", 12};
    m.sidechain = true;
    // One filled block and one nearly empty one, so a single message shows optional keys both
    // written and left out.
    m.blocks = {full_block(), text_block("text", "done")};
    m.meta_kind = "compact";
    m.note = Note{"reviewFinished", {{"confidence", "0.78"}, {"verdict", "patch is incorrect"}}};
    return m;
}

// Unset fields fall into two groups: toolName, toolInput, toolId, filePath, diff and imageSrc are
// written as null, while others such as exitCode and isDir are left out altogether.
const std::string kTextBlockJson =
    R"({"blockId":"","kind":"text","text":"done","toolName":null,"toolInput":null,"toolId":null,)"
    R"("isError":false,"filePath":null,"diff":null,"imageSrc":null})";

// The same split at message level: uuid, timestamp and model become null, while turnId,
// parentUuid, phase, sourceLocator, metaKind and note are left out.
TEST(TranscriptJson, MinimalMessageWritesNullRuleKeysAndOmitsTheRest) {
    Msg m;
    m.role = "user";
    m.blocks.push_back(text_block("text", "done"));
    EXPECT_EQ(to_json(m), R"({"msgId":"","uuid":null,"role":"user","timestamp":null,"model":null,)"
                          R"("sidechain":false,"blocks":[)" +
                              kTextBlockJson + "]}");
}

TEST(TranscriptJson, FullMessageWritesEveryKeyInFieldOrder) {
    EXPECT_EQ(
        to_json(full_msg()),
        R"({"msgId":"m01","uuid":"u1","role":"assistant","timestamp":"2025-01-02T03:04:05.678Z",)"
        R"("model":"claude-x","turnId":"turn-1","parentUuid":"u0","phase":"final",)"
        R"("sourceLocator":{"kind":"jsonl","path":"/h/s.jsonl","line":12},"sidechain":true,)"
        R"("blocks":[)" +
            std::string(kFullBlockJson) + "," + kTextBlockJson +
            R"(],"metaKind":"compact",)"
            R"("note":{"kind":"reviewFinished","values":{"confidence":"0.78",)"
            R"("verdict":"patch is incorrect"}}})");
}

// The childThreadIds key depends on the list having entries: one id brings it in, and the empty
// default in kTextBlockJson omits it.
TEST(TranscriptJson, BlockOptionalsByTheirRule) {
    Block one_child = text_block("agent_event", "x");
    one_child.child_thread_ids = {"t1"};
    EXPECT_EQ(
        to_json(one_child),
        R"({"blockId":"","kind":"agent_event","text":"x","toolName":null,"toolInput":null,)"
        R"("toolId":null,"childThreadIds":["t1"],"isError":false,"filePath":null,"diff":null,)"
        R"("imageSrc":null})");

    Block dir;
    dir.kind = "file";
    dir.is_dir = false;
    // An empty list that is set differs from no list: it gives "diff":[] where an unset one gives
    // null.
    dir.diff = std::vector<DiffHunk>{};
    EXPECT_EQ(
        to_json(dir),
        R"({"blockId":"","kind":"file","text":null,"toolName":null,"toolInput":null,"toolId":null,)"
        R"("isError":false,"filePath":null,"isDir":false,"diff":[],"imageSrc":null})");
}

// The largest unsigned 64-bit line number and a negative ordinal must come out digit for digit. An
// unset turnId is left out, not written as null.
TEST(TranscriptJson, LocatorsPutTheTagFirst) {
    struct Case {
        TranscriptLocator loc;
        const char* json;
    };
    const Case cases[] = {
        {JsonlLocator{"/a.jsonl", 1}, R"({"kind":"jsonl","path":"/a.jsonl","line":1})"},
        {ZstdJsonlLocator{"/a.jsonl.zst", 18446744073709551615u},
         R"({"kind":"zstdJsonl","path":"/a.jsonl.zst","line":18446744073709551615})"},
        {CodexProjectionLocator{"/h.sqlite", "th", std::nullopt, "it", -3},
         R"({"kind":"codexProjection","path":"/h.sqlite","threadId":"th","itemId":"it","ordinal":-3})"},
        {CodexProjectionLocator{"/h.sqlite", "th", "tu", "it", 7},
         R"({"kind":"codexProjection","path":"/h.sqlite","threadId":"th","turnId":"tu","itemId":"it","ordinal":7})"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_json(c.loc), c.json);
}

TEST(TranscriptJson, SessionTranscriptEndsAfterMessagesWithoutDigestAndCount) {
    SessionTranscript t;
    t.agent = "claude";
    t.path = "/p/s.jsonl";
    EXPECT_EQ(to_json(t),
              R"({"schemaVersion":1,"agent":"claude","path":"/p/s.jsonl","messages":[]})");

    util::Sha256Digest d{};
    // Fills the 32 bytes with multiples of 8, the last being 31 * 8 = 248, which still fits a
    // byte. The digest is written as an array of numbers, not as hex.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 8);
    t.watch_digest = d;
    // Zero is a set value here, so the key is written; leaving the count unset drops it.
    t.matched_message_count = 0;
    EXPECT_EQ(
        to_json(t),
        R"({"schemaVersion":1,"agent":"claude","path":"/p/s.jsonl","messages":[],"watchDigest":)"
        R"([0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,)"
        R"(192,200,208,216,224,232,240,248],"matchedMessageCount":0})");
}

// Two writers get the same calls, one filling a string and one feeding the hash. The streamed hash
// must equal the hash of the finished string, separators included.
TEST(TranscriptJson, DigestSinkHashesTheAnswerBytes) {
    const std::vector<Msg> msgs = {full_msg(), full_msg()};
    std::string text;
    util::json::Sha256Sink sink;
    {
        util::json::Writer buffer(text);
        util::json::Writer digest(sink);
        for (const Msg& m : msgs) {
            write_json(buffer, m);
            buffer.raw("\n");
            write_json(digest, m);
            digest.raw("\n");
        }
        // flush() comes before finish(), so that text still held in the writer reaches the hash.
        // Its result is checked because writing to a sink can fail.
        ASSERT_TRUE(digest.flush().has_value());
    }
    EXPECT_EQ(text, to_json(msgs[0]) + "\n" + to_json(msgs[1]) + "\n");
    EXPECT_EQ(sink.finish(), util::sha256(text));
}

// ---- Listing, search and statistics ----

SessionMeta meta() {
    SessionMeta s;
    s.id = "s1";
    s.file_name = "s1.jsonl";
    s.path = "/p/s1.jsonl";
    s.title = "(untitled session)";
    s.modified = 1700000000000;
    s.size = 42;
    s.message_count = 3;
    return s;
}

// The x delimiter is needed because the title ends in a parenthesis followed by a quote, which
// would close a plain raw string early. Unset cwd, created and codexAppListRank are null, while
// the pi counts are left out. The page size of 50 is a default, as meta() does not set it.
const std::string kMetaJson =
    R"x({"id":"s1","fileName":"s1.jsonl","path":"/p/s1.jsonl","title":"(untitled session)","cwd":null,)x"
    R"("created":null,"modified":1700000000000,"size":42,"messageCount":3,"codexAppListRank":null,)"
    R"("codexAppListScanned":0,"codexAppFirstPageSize":50,"codexAppFirstPagePosition":0,)"
    R"("codexInternal":false,"codexArchived":false})";

TEST(ListingJson, SessionMeta) {
    EXPECT_EQ(to_json(meta()), kMetaJson);
    SessionMeta s = meta();
    s.cwd = "/w";
    s.created = "2025-01-01T00:00:00Z";
    s.pi_branch_count = 2;
    s.pi_entry_count = 9;
    s.codex_app_list_rank = 4;
    s.codex_internal = true;
    s.codex_archived = true;
    EXPECT_EQ(
        to_json(s),
        R"x({"id":"s1","fileName":"s1.jsonl","path":"/p/s1.jsonl","title":"(untitled session)",)x"
        R"("cwd":"/w","created":"2025-01-01T00:00:00Z","modified":1700000000000,"size":42,)"
        R"("messageCount":3,"piBranchCount":2,"piEntryCount":9,"codexAppListRank":4,)"
        R"("codexAppListScanned":0,"codexAppFirstPageSize":50,"codexAppFirstPagePosition":0,)"
        R"("codexInternal":true,"codexArchived":true})");
}

TEST(ListingJson, ProjectInfoAndPage) {
    // The last two members, parent directory name and worktree name, are unset, so both keys stay
    // out until they are assigned below.
    ProjectInfo p{"-w-app", "/w/app", 2, 17, true, false, std::nullopt, std::nullopt};
    EXPECT_EQ(to_json(p), R"({"dirName":"-w-app","displayPath":"/w/app","sessionCount":2,)"
                          R"("lastModified":17,"exists":true,"bookmarked":false})");
    p.parent_dir_name = "-w-main";
    p.worktree_name = "feature";
    EXPECT_EQ(
        to_json(std::vector<ProjectInfo>{p}),
        R"([{"dirName":"-w-app","displayPath":"/w/app","sessionCount":2,"lastModified":17,)"
        R"("exists":true,"bookmarked":false,"parentDirName":"-w-main","worktreeName":"feature"}])");
    EXPECT_EQ(to_json(std::vector<ProjectInfo>{}), "[]");

    // The total stands apart from the list: 7 with no sessions is written as it is, not corrected
    // to 0.
    EXPECT_EQ(to_json(SessionPage{7, {}}), R"({"total":7,"sessions":[]})");
    EXPECT_EQ(to_json(SessionPage{1, {meta()}}), R"({"total":1,"sessions":[)" + kMetaJson + "]}");
}

TEST(ListingJson, SearchHit) {
    // The three trailing optionals follow two rules: message index and uuid are null when unset,
    // while the pi leaf id is left out. The snippet's angle brackets pass through unescaped.
    SearchHit h{"-w", "/w", meta(), "title", "a <b>", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(to_json(h), R"({"projectKey":"-w","projectDisplay":"/w","session":)" + kMetaJson +
                              R"(,"matchedField":"title","snippet":"a <b>","matchMsgIndex":null,)"
                              R"("matchMsgUuid":null})");
    h.matched_field = "text";
    h.match_msg_index = 5;
    h.match_msg_uuid = "u5";
    h.pi_leaf_id = "leaf";
    EXPECT_EQ(to_json(h), R"({"projectKey":"-w","projectDisplay":"/w","session":)" + kMetaJson +
                              R"(,"matchedField":"text","snippet":"a <b>","matchMsgIndex":5,)"
                              R"("matchMsgUuid":"u5","piLeafId":"leaf"})");
}

const std::string kZeroUsage =
    R"({"inputTokens":0,"outputTokens":0,"cacheCreationInputTokens":0,)"
    R"("cacheCreation1hInputTokens":0,"cacheReadInputTokens":0,"reasoningOutputTokens":0,"total":0})";

TEST(StatsJson, UsageRecords) {
    EXPECT_EQ(to_json(UsageSummary{}), kZeroUsage);
    // Seven different values tie each member to its key. The total is 7 although the other six add
    // up to 21, so it is written as stored and not summed.
    EXPECT_EQ(
        to_json(UsageSummary{1, 2, 3, 4, 5, 6, 7}),
        R"({"inputTokens":1,"outputTokens":2,"cacheCreationInputTokens":3,)"
        R"("cacheCreation1hInputTokens":4,"cacheReadInputTokens":5,"reasoningOutputTokens":6,"total":7})");
    // An unset counter is null, which keeps it apart from a real 0. The one-hour cache member has
    // no key of its own: with 1 to 7 as input, 5 is missing from the text. Cache read also comes
    // before cache creation, the reverse of UsageSummary.
    EXPECT_EQ(to_json(ObservedUsage{}),
              R"({"inputTokens":null,"outputTokens":null,"cacheReadInputTokens":null,)"
              R"("cacheCreationInputTokens":null,"reasoningOutputTokens":null,"total":null})");
    // In-memory order: input, output, cache read, cache creation, 1h, reasoning, total.
    EXPECT_EQ(to_json(ObservedUsage{1, 2, 3, 4, 5, 6, 7}),
              R"({"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,)"
              R"("cacheCreationInputTokens":4,"reasoningOutputTokens":6,"total":7})");
    EXPECT_EQ(to_json(UsageCoverage{1, 2, 3, 4, 5, 6}),
              R"({"reportedCalls":1,"missingCalls":2,"partialCalls":3,"unknownDateCalls":4,)"
              R"("skippedSources":5,"skippedFiles":6})");
}

const std::string kEmptyObserved =
    R"({"inputTokens":null,"outputTokens":null,"cacheReadInputTokens":null,)"
    R"("cacheCreationInputTokens":null,"reasoningOutputTokens":null,"total":null})";
const std::string kZeroCoverage =
    R"({"reportedCalls":0,"missingCalls":0,"partialCalls":0,"unknownDateCalls":0,)"
    R"("skippedSources":0,"skippedFiles":0})";

AgentStats small_stats() {
    AgentStats s;
    s.scope = "all";
    // JSON has no NaN, so the writer turns the rate into null, as kSmallStats expects.
    s.cache_hit_rate = std::numeric_limits<double>::quiet_NaN();
    return s;
}

// Built at program start, in order of definition within the file, so kZeroUsage, kEmptyObserved
// and kZeroCoverage have to come first; placed above them, it would read strings not yet
// constructed. There is no sessionDurationMs key because small_stats() leaves the duration unset.
const std::string kSmallStats =
    R"({"scope":"all","sessionCount":0,"messageCount":0,"callCount":0,"daysActive":0,"usage":)" +
    kZeroUsage + R"(,"observedUsage":)" + kEmptyObserved + R"(,"usageCoverage":)" + kZeroCoverage +
    R"(,"costUsd":0.0,"unpricedCallCount":0,"estimatedCallCount":0,"recordedCallCount":0,)"
    R"("catalogCallCount":0,"cacheHitRate":null,"projects":[],"dailyActivity":[],"topSessions":[],)"
    R"("byModel":[],"byTool":[],"byShell":[],"byMcp":[],"byMcpTool":[],"byActivity":[]})";

TEST(StatsJson, AgentStatsWithoutDurationOrRows) {
    EXPECT_EQ(to_json(small_stats()), kSmallStats);
}

// The figures need not agree with one another, such as 3 calls beside 4 catalog calls: the writer
// copies them and checks no sums.
TEST(StatsJson, AgentStatsWithEveryRow) {
    AgentStats s;
    s.scope = "claude";
    s.session_count = 1;
    s.message_count = 2;
    s.call_count = 3;
    s.days_active = 4;
    // Once set, this key goes between observedUsage and usageCoverage.
    s.session_duration_ms = 5000;
    s.cost_usd = 12.5;
    s.unpriced_call_count = 1;
    s.estimated_call_count = 2;
    s.recorded_call_count = 3;
    s.catalog_call_count = 4;
    s.cache_hit_rate = 0.25;
    // Row values are positional: agent, directory, path, 1 session, 2 messages, 3 calls, usage,
    // cost, unpriced, estimated, last modified. The {} gives the zero usage that kZeroUsage spells
    // out. A whole cost still prints as 1.0.
    s.projects = {{"claude", "-w", "/w", 1, 2, 3, {}, 1.0, 0, 0, 99}};
    s.daily_activity = {{"2025-01-02", 1, 2, 3, 400, 0.1, 0, 1}};
    // A tiny cost prints as 2e-7, with no padding zero in the exponent. The 9 is the last-modified
    // time and the 3 after it the call count; their different values would expose a swap.
    s.top_sessions = {{"codex", "id", "/s", "/w", "T", 9, 3, {}, 2e-7, 1, 0}};
    // A huge cost prints as 1e20 with no plus sign. The closing 1.0 is this model's own cache hit
    // rate.
    s.by_model = {{"m", "M", 3, {}, 1e20, 0, 0, 1.0}};
    s.by_tool = {{"Bash", 2}};
    s.by_shell = {{"git", 1}};
    s.by_mcp = {{"srv", 1}};
    s.by_mcp_tool = {{"srv.t", 1}};
    s.by_activity = {{"coding", 1, 3, 0.0, 0, 0}};
    const std::string z = kZeroUsage;
    EXPECT_EQ(
        to_json(s),
        R"({"scope":"claude","sessionCount":1,"messageCount":2,"callCount":3,"daysActive":4,"usage":)" +
            z + R"(,"observedUsage":)" + kEmptyObserved +
            R"(,"sessionDurationMs":5000,"usageCoverage":)" + kZeroCoverage +
            R"(,"costUsd":12.5,"unpricedCallCount":1,"estimatedCallCount":2,"recordedCallCount":3,)"
            R"("catalogCallCount":4,"cacheHitRate":0.25,)"
            R"("projects":[{"agent":"claude","dirName":"-w","displayPath":"/w","sessionCount":1,)"
            R"("messageCount":2,"callCount":3,"usage":)" +
            z +
            R"(,"costUsd":1.0,"unpricedCallCount":0,"estimatedCallCount":0,"lastModified":99}],)"
            R"("dailyActivity":[{"date":"2025-01-02","sessionCount":1,"messageCount":2,"callCount":3,)"
            R"("tokens":400,"costUsd":0.1,"unpricedCallCount":0,"estimatedCallCount":1}],)"
            R"("topSessions":[{"agent":"codex","sessionId":"id","path":"/s","projectDisplay":"/w",)"
            R"("title":"T","lastModified":9,"callCount":3,"usage":)" +
            z +
            R"(,"costUsd":2e-7,"unpricedCallCount":1,"estimatedCallCount":0}],)"
            R"("byModel":[{"model":"m","label":"M","callCount":3,"usage":)" +
            z +
            R"(,"costUsd":1e20,"unpricedCallCount":0,"estimatedCallCount":0,"cacheHitRate":1.0}],)"
            R"("byTool":[{"name":"Bash","count":2}],"byShell":[{"name":"git","count":1}],)"
            R"("byMcp":[{"name":"srv","count":1}],"byMcpTool":[{"name":"srv.t","count":1}],)"
            R"("byActivity":[{"key":"coding","turnCount":1,"callCount":3,"costUsd":0.0,)"
            R"("unpricedCallCount":0,"estimatedCallCount":0}]})");
}

TEST(StatsJson, EventPayloads) {
    // The partial result is a complete AgentStats, so the same expected text serves both progress
    // and done.
    EXPECT_EQ(to_json(StatsProgress{7, 2, 10, small_stats()}),
              R"({"requestId":7,"processed":2,"total":10,"partial":)" + kSmallStats + "}");
    EXPECT_EQ(to_json(StatsDone{7, small_stats()}),
              R"({"requestId":7,"stats":)" + kSmallStats + "}");
    // The request id must survive at the unsigned 64-bit maximum, and quotes in the message are
    // escaped.
    EXPECT_EQ(to_json(StatsError{18446744073709551615u, "Stats \"failed\""}),
              R"({"requestId":18446744073709551615,"error":"Stats \"failed\""})");
}

// ---- Read-back ----

std::expected<std::vector<Msg>, std::string> read_text(std::string_view text) {
    // Uses parse_json_text() instead of nlohmann::json::parse(), which accepts repeated keys
    // without marking them; the duplicate-key errors below depend on this. Syntax errors and
    // record errors come back through the same string.
    auto doc = parse_json_text(text);
    if (!doc) return std::unexpected(doc.error());
    return read_messages_json(*doc);
}

TEST(TranscriptReadBack, RoundTripsEveryField) {
    Msg projected = full_msg();
    projected.source_locator = CodexProjectionLocator{"/h.sqlite", "th", "tu", "it", -9};
    Msg zstd = full_msg();
    zstd.source_locator = ZstdJsonlLocator{"/r.jsonl.zst", 3};
    Msg minimal;
    minimal.role = "user";
    // Together these cover three locator kinds and none, plus a full and an almost empty message.
    const std::vector<Msg> msgs = {full_msg(), projected, zstd, minimal};
    const auto back = read_text(to_json(msgs));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, msgs);
}

TEST(TranscriptReadBack, DefaultsUnknownKeysAndNulls) {
    // Null counts as absent for optional keys: msgId becomes "", sidechain false and
    // childThreadIds an empty list. The repeated x sits inside the value of an unknown key, so it
    // does no harm, whereas a repeated key of the record itself is an error.
    const auto back = read_text(
        R"([{"role":"user","blocks":[{"kind":"text"}],"msgId":null,"sidechain":null,"uuid":null,)"
        R"("extra":{"x":1,"x":2},"sourceLocator":null},)"
        R"({"role":"assistant","blocks":[{"kind":"image","isError":null,"childThreadIds":null,"diff":null,)"
        R"("text":null,"future":[1,2]}]}])");
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), 2u);
    const Msg& m = (*back)[0];
    EXPECT_EQ(m.msg_id, "");
    EXPECT_FALSE(m.sidechain);
    EXPECT_FALSE(m.uuid.has_value());
    EXPECT_FALSE(m.source_locator.has_value());
    ASSERT_EQ(m.blocks.size(), 1u);
    Block only_kind;
    only_kind.kind = "text";
    EXPECT_EQ(m.blocks[0], only_kind);
    Block image;
    image.kind = "image";
    EXPECT_EQ((*back)[1].blocks[0], image);

    const auto block = read_block_json(nlohmann::json::parse(R"({"kind":"text"})"));
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->block_id, "");
    EXPECT_FALSE(block->is_error);
    EXPECT_FALSE(block->text.has_value());
}

TEST(TranscriptReadBack, FailuresFailTheWholeList) {
    // Each text is one list; the good message before the bad one does not
    // survive.
    const std::string good = R"({"role":"user","blocks":[]},)";
    struct Case {
        std::string bad_message;
        std::string error;
    };
    // The good message is at index 0, so errors name messages[1] and follow the nesting down, as
    // far as blocks[0].diff[0].lines[0]. A null role counts as missing. Repeats fail even with
    // equal values or an unknown key. Integers are tried one past the limit: 4294967296 for
    // unsigned 32-bit, 9223372036854775808 for signed and 18446744073709551616 for unsigned
    // 64-bit. An exit code of 1.0 is refused although it is whole.
    const Case cases[] = {
        {R"({"blocks":[]})", R"(messages[1]: missing key "role")"},
        {R"({"role":"user"})", R"(messages[1]: missing key "blocks")"},
        {R"({"role":null,"blocks":[]})", R"(messages[1]: missing key "role")"},
        {R"({"role":"user","role":"assistant","blocks":[]})",
         R"(messages[1]: duplicate key "role")"},
        {R"({"role":"user","blocks":[],"model":"a","model":"a"})",
         R"(messages[1]: duplicate key "model")"},
        {R"({"role":"user","blocks":[],"foo":1,"foo":2})", R"(messages[1]: duplicate key "foo")"},
        {R"({"role":1,"blocks":[]})", R"(messages[1]: "role" must be a string)"},
        {R"({"role":"user","blocks":{}})", R"(messages[1]: "blocks" must be an array)"},
        {R"({"role":"user","blocks":[],"sidechain":"yes"})",
         R"(messages[1]: "sidechain" must be a boolean)"},
        {R"({"role":"user","blocks":[{"text":"no kind"}]})",
         R"(messages[1].blocks[0]: missing key "kind")"},
        {R"({"role":"user","blocks":[],"note":{"kind":"renamed","values":{"name":1}}})",
         R"(messages[1].note: "name" must be a string)"},
        {R"({"role":"user","blocks":[],"note":{"kind":"renamed","values":[]}})",
         R"(messages[1].note: "values" must be an object)"},
        {R"({"role":"user","blocks":[{"kind":"text"},{"kind":"text","kind":"x"}]})",
         R"(messages[1].blocks[1]: duplicate key "kind")"},
        {R"({"role":"user","blocks":[{"kind":"x","childThreadIds":["a",2]}]})",
         R"(messages[1].blocks[0].childThreadIds[1]: expected a string)"},
        {R"({"role":"user","blocks":[{"kind":"x","exitCode":1.0}]})",
         R"(messages[1].blocks[0]: "exitCode" must be a signed 64-bit integer)"},
        {R"({"role":"user","blocks":[{"kind":"x","exitCode":9223372036854775808}]})",
         R"(messages[1].blocks[0]: "exitCode" must be a signed 64-bit integer)"},
        {R"({"role":"user","blocks":[{"kind":"x","diff":[{"oldStart":4294967296,"newStart":1,"lines":[]}]}]})",
         R"(messages[1].blocks[0].diff[0]: "oldStart" must be an unsigned 32-bit integer)"},
        {R"({"role":"user","blocks":[{"kind":"x","diff":[{"oldStart":1,"newStart":1,"lines":[{"kind":"add","text":"t","newNo":-1}]}]}]})",
         R"(messages[1].blocks[0].diff[0].lines[0]: "newNo" must be an unsigned 32-bit integer)"},
        {R"({"role":"user","blocks":[{"kind":"x","diff":[{"oldStart":1,"lines":[]}]}]})",
         R"(messages[1].blocks[0].diff[0]: missing key "newStart")"},
        {R"({"role":"user","blocks":[{"kind":"x","questionReply":{"toolName":"a","callId":"b","index":0,"question":"q","answer":"a"}}]})",
         R"(messages[1].blocks[0].questionReply: missing key "linked")"},
        {R"({"role":"user","blocks":[{"kind":"x","piTodoSummary":{"completed":0,"total":1,"tasks":[{"subject":"s"}]}}]})",
         R"(messages[1].blocks[0].piTodoSummary.tasks[0]: missing key "status")"},
        {R"({"role":"user","blocks":[],"sourceLocator":{"kind":"file","path":"/a","line":1}})",
         R"(messages[1].sourceLocator: unknown locator kind "file")"},
        {R"({"role":"user","blocks":[],"sourceLocator":{"kind":"jsonl","path":"/a","line":"1"}})",
         R"(messages[1].sourceLocator: "line" must be an unsigned 64-bit integer)"},
        {R"({"role":"user","blocks":[],"sourceLocator":{"kind":"jsonl","path":"/a","line":-1}})",
         R"(messages[1].sourceLocator: "line" must be an unsigned 64-bit integer)"},
        {R"({"role":"user","blocks":[],"sourceLocator":{"kind":"jsonl","path":"/a","line":18446744073709551616}})",
         R"(messages[1].sourceLocator: "line" must be an unsigned 64-bit integer)"},
        {R"({"role":"user","blocks":[],"sourceLocator":{"kind":"codexProjection","path":"/a","threadId":"t","ordinal":1}})",
         R"(messages[1].sourceLocator: missing key "itemId")"},
        {R"("not an object")", R"(messages[1]: expected an object)"},
    };
    for (const Case& c : cases) {
        const auto r = read_text("[" + good + c.bad_message + "]");
        // Has to be an ASSERT: calling error() on a result that holds a value is undefined
        // behaviour.
        ASSERT_FALSE(r.has_value()) << c.bad_message;
        EXPECT_EQ(r.error(), c.error) << c.bad_message;
    }
    // These three check failure alone, not its wording: an object where a list is needed, an array
    // that is not closed, and a single message without its role.
    EXPECT_FALSE(read_text(R"({"role":"user","blocks":[]})").has_value());
    EXPECT_FALSE(read_text(R"([{"role":"user","blocks":[]})").has_value());
    EXPECT_FALSE(read_msg_json(nlohmann::json::parse(R"({"blocks":[]})")).has_value());
}

TEST(TranscriptReadBack, ParserKeepsOtherDuplicatesHarmless) {
    // A repeated key outside any record is not the records' business.
    const auto doc = parse_json_text(R"({"kind":"a","kind":"b","messages":[]})");
    ASSERT_TRUE(doc.has_value());
    // A repeated key does not fail the parse. Its place is taken by a discarded value, not by "a"
    // or "b", which lets a record reader notice the repeat later.
    EXPECT_TRUE((*doc)["kind"].is_discarded());
    EXPECT_TRUE(read_messages_json((*doc)["messages"]).has_value());
    // Broken syntax, unlike a repeated key, is an error at once.
    EXPECT_FALSE(parse_json_text(R"({"a":)").has_value());
}

}  // namespace
}  // namespace types
