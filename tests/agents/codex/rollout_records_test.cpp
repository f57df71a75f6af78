// The records of the newer Codex CLI that carry what a model or an agent did or said: each
// real-shaped rollout in tests/fixtures/codex/records, read as the transcript and as the
// listing sees it, and the builders the history database shares, on the shapes the files
// leave out.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/codex/child.hpp"
#include "agents/codex/discovery.hpp"
#include "agents/codex/rollout_builders.hpp"
#include "agents/codex/rollout_transcript.hpp"
#include "agents/codex/summaries.hpp"
#include "agents/codex/thread.hpp"
#include "agents/codex/turns.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;

fs::path fixture(std::string_view thread_id) {
    for (const auto& entry : fs::directory_iterator(test_paths::fixtures() / "codex" / "records")) {
        if (entry.path().filename().native().find(thread_id) != std::string::npos) {
            return entry.path();
        }
    }
    ADD_FAILURE() << "no fixture for " << thread_id;
    return {};
}

std::vector<types::Msg> read(std::string_view thread_id) {
    auto parsed = parse_rollout(fixture(thread_id));
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    return parsed ? std::move(parsed->messages) : std::vector<types::Msg>{};
}

// The messages holding a block of `kind` (and of `tool`, when given).
std::vector<const types::Msg*> with_block(const std::vector<types::Msg>& msgs,
                                          std::string_view kind, std::string_view tool = {}) {
    std::vector<const types::Msg*> out;
    for (const auto& msg : msgs) {
        for (const auto& block : msg.blocks) {
            if (block.kind == kind && (tool.empty() || block.tool_name == tool)) {
                out.push_back(&msg);
                break;
            }
        }
    }
    return out;
}

// The message right after `msg` in `msgs`.
const types::Msg* after(const std::vector<types::Msg>& msgs, const types::Msg* msg) {
    const auto index = static_cast<std::size_t>(msg - msgs.data());
    return index + 1 < msgs.size() ? &msgs[index + 1] : nullptr;
}

Json parsed(std::string_view text) {
    auto json = parse_json_lossy(text);
    EXPECT_TRUE(json) << text;
    return json ? std::move(*json) : Json();
}

bool contains(const std::optional<std::string>& text, std::string_view part) {
    return text && text->find(part) != std::string::npos;
}

// The messages with a block whose text starts with `marker`.
std::vector<const types::Msg*> saying(const std::vector<types::Msg>& msgs,
                                      std::string_view marker) {
    std::vector<const types::Msg*> out;
    for (const auto& msg : msgs) {
        for (const auto& block : msg.blocks) {
            if (block.text && block.text->starts_with(marker)) {
                out.push_back(&msg);
                break;
            }
        }
    }
    return out;
}

// The input and output tokens of the calls the statistics read of a rollout.
std::uint64_t token_total(const fs::path& path) {
    auto stats = read_thread_stats({path}, false, std::nullopt);
    EXPECT_TRUE(stats.has_value()) << (stats ? "" : stats.error());
    std::uint64_t total = 0;
    if (stats) {
        for (const auto& turn : stats->turns) {
            for (const auto& call : turn.calls) {
                total += call.usage.total;
            }
        }
    }
    return total;
}

TEST(RolloutRecords, LocalShellCallIsAShellCallPairedWithItsOutput) {
    const auto msgs = read("019c2a10-4b7e-7d21-9f3a-6c1e2b8d4a01");
    const auto calls = with_block(msgs, "tool_use", "shell");
    ASSERT_EQ(calls.size(), 1u);
    const types::Block& use = calls[0]->blocks.front();
    EXPECT_EQ(calls[0]->role, "assistant");
    EXPECT_EQ(use.tool_id, "call_Ls8QmV2xT4nB7kR1");
    EXPECT_EQ(use.tool_input,
              "{\n  \"command\": [\n    \"bash\",\n    \"-lc\",\n    \"ls src\"\n  ],\n"
              "  \"timeout_ms\": 10000,\n  \"workdir\": \"/home/dev/parser\"\n}");
    // The environment may hold secrets and is not shown.
    EXPECT_FALSE(contains(use.tool_input, "PARSER_TOKEN"));
    EXPECT_EQ(calls[0]->turn_id, "019c2a10-52a0-7e44-8b10-3f6d9a2c7e11");

    const types::Msg* output = after(msgs, calls[0]);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->role, "user");
    ASSERT_EQ(output->blocks.size(), 1u);
    EXPECT_EQ(output->blocks[0].kind, "tool_result");
    EXPECT_EQ(output->blocks[0].tool_id, use.tool_id);
    // The output the CLI wrapped with its exit code, as a command's result.
    EXPECT_EQ(output->blocks[0].text, "lib.rs\nparse.rs\nread.rs\n");
    EXPECT_EQ(output->blocks[0].exit_code, 0);
    EXPECT_FALSE(output->blocks[0].is_error);
}

// A call's output text: the CLI's record of a command's output (a local shell call's, an
// older shell call's, an applied patch's) as its output and exit code, and the exit code the
// head of a command's output text names; a failure is an error.
TEST(RolloutRecords, CommandOutputsShowTheirTextAndExitCode) {
    struct Case {
        std::string_view output;
        std::string_view text;
        std::optional<std::int64_t> code;
        bool error;
    };
    const Case cases[] = {
        {R"({"output":"ls: src: No such file\n","metadata":{"exit_code":2,"duration_seconds":0.1}})",
         "ls: src: No such file\n", 2, true},
        {R"({"output":"Success. Updated the following files:\nM a.rs\n","metadata":{"exit_code":0}})",
         "Success. Updated the following files:\nM a.rs\n", 0, false},
        // Exit code 0 with nothing written still shows the call's result.
        {R"({"output":"","metadata":{"exit_code":0}})", "", 0, false},
        // Without an exit code the words still tell a failed patch.
        {R"({"output":"patch failed","metadata":{}})", "patch failed", std::nullopt, true},
        {R"({"output":"x","metadata":{"exit_code":1.5}})", "x", std::nullopt, false},
        {R"({"output":"x","metadata":{"exit_code":9223372036854775808,"exit_code":null}})", "x",
         std::nullopt, false},
        {R"({"output":"a\u00e9\n","metadata":{"exit\u005fcode":-1,"duration_seconds":0.1}})",
         "a\u00e9\n", -1, true},
        // Any other JSON is the tool's own output, shown as it is.
        {R"({"output":"x","metadata":{"exit_code":1},"more":1})",
         R"({"output":"x","metadata":{"exit_code":1},"more":1})", std::nullopt, false},
        {R"({"output":"x"})", R"({"output":"x"})", std::nullopt, false},
        {R"({"output":"x","output":"y","metadata":{}})",
         R"({"output":"x","output":"y","metadata":{}})", std::nullopt, false},
        {R"({"output":"x","metadata":{"exit_code":1}}})",
         R"({"output":"x","metadata":{"exit_code":1}}})", std::nullopt, false},
        {R"({"output":"x","metadata":{"exit_code":1})",
         R"({"output":"x","metadata":{"exit_code":1})", std::nullopt, false},
        {R"({"output":"x","metadata":{"exit_code":1}} and more)",
         R"({"output":"x","metadata":{"exit_code":1}} and more)", std::nullopt, false},
        {"Exit code: 2\nWall time: 0.1 seconds\nOutput:\nno\n",
         "Exit code: 2\nWall time: 0.1 seconds\nOutput:\nno\n", 2, true},
        {"Exit code: 0\nOutput:\n", "Exit code: 0\nOutput:\n", 0, false},
        {"Chunk ID: 1\nWall time: 0.1 seconds\nProcess exited with code 1\nOutput:\nno\n",
         "Chunk ID: 1\nWall time: 0.1 seconds\nProcess exited with code 1\nOutput:\nno\n", 1, true},
        {"Chunk ID: 1\nOutput:\nProcess exited with code 1\n",
         "Chunk ID: 1\nOutput:\nProcess exited with code 1\n", std::nullopt, false},
        {"Exit code: two\n", "Exit code: two\n", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        rollout::Prebuilt pre;
        rollout::build_call_output("c1", nullptr, std::string(c.output), pre);
        ASSERT_EQ(pre.blocks.size(), 1u);
        EXPECT_EQ(pre.blocks[0].kind, "tool_result");
        EXPECT_EQ(pre.blocks[0].text, std::string(c.text));
        EXPECT_EQ(pre.blocks[0].exit_code, c.code);
        EXPECT_EQ(pre.blocks[0].is_error, c.error);
        // The flag that marks a failed patch's call too.
        EXPECT_EQ(pre.flag, c.error);
    }
}

TEST(RolloutRecords, WebSearchShowsEachActionsInput) {
    const auto msgs = read("019c2a31-08c4-7a65-b2e7-94d0f1c3a502");
    const auto calls = with_block(msgs, "tool_use", "web_search");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]->blocks[0].tool_input, "serde_json preserve_order");
    EXPECT_EQ(calls[1]->blocks[0].tool_input, "https://docs.rs/serde_json/latest/serde_json/");
    EXPECT_EQ(calls[2]->blocks[0].tool_input,
              "{\n  \"pattern\": \"preserve_order\",\n"
              "  \"url\": \"https://docs.rs/serde_json/latest/serde_json/\"\n}");
}

TEST(RolloutRecords, ToolSearchIsACallWithTheToolsItFound) {
    const auto msgs = read("019e8b42-7f10-7c33-8d21-5a9e0b6c2f03");
    const auto calls = with_block(msgs, "tool_use", "tool_search");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]->blocks[0].tool_input, "{\n  \"query\": \"calendar events\"\n}");
    EXPECT_EQ(calls[0]->blocks[0].tool_id, "call_Ts5nK8wQ2vM1");
    const types::Msg* output = after(msgs, calls[0]);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->blocks.size(), 1u);
    EXPECT_EQ(output->blocks[0].kind, "tool_result");
    EXPECT_EQ(output->blocks[0].tool_id, "call_Ts5nK8wQ2vM1");
    EXPECT_EQ(output->blocks[0].text, "mcp__calendar__create_event\nmcp__calendar__list_events");
}

TEST(RolloutRecords, GeneratedImageShownOnceWithItsRevisedPrompt) {
    const auto msgs = read("019c3d07-2e95-7f18-a6b4-0c8d3e5f7a04");
    // Written as an event and as a response item with the same id.
    const auto calls = with_block(msgs, "tool_use", "image_generation");
    const auto images = with_block(msgs, "image");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(calls[0]->blocks[0].tool_input, "A flat icon of a parser tree, teal on white");
    EXPECT_EQ(calls[0]->blocks[0].tool_id, "ig_08c1f3a9d2");
    EXPECT_EQ(after(msgs, calls[0]), images[0]);
    EXPECT_EQ(images[0]->role, "user");
    const types::Block& image = images[0]->blocks[0];
    EXPECT_EQ(image.tool_id, "ig_08c1f3a9d2");
    ASSERT_TRUE(image.image_src);
    EXPECT_TRUE(image.image_src->starts_with("data:image/png;base64,iVBORw0KGgo"));
    EXPECT_TRUE(calls[0]->source_locator);
}

TEST(RolloutRecords, ReviewModeShowsWhatIsReviewedAndTheFindings) {
    const auto msgs = read("019c4f55-9a31-7b46-b0d2-3f7e8c1a6d05");
    // Notes the page words: the target in its words, then the model's verdict and findings.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].role, "assistant");
    EXPECT_EQ(msgs[0].note, (types::Note{"reviewStarted", {{"target", "uncommitted"}}}));
    EXPECT_TRUE(msgs[0].blocks.empty());
    EXPECT_EQ(msgs[1].role, "assistant");
    EXPECT_EQ(msgs[1].note,
              (types::Note{"reviewFinished",
                           {{"confidence", "0.78"}, {"verdict", "patch is incorrect"}}}));
    ASSERT_EQ(msgs[1].blocks.size(), 1u);
    EXPECT_EQ(msgs[1].blocks[0].text,
              "The change loses data on files without a final newline.\n\n"
              "- **[P1] Final line dropped when the file lacks a trailing newline** — "
              "`/home/dev/parser/src/read.rs:4-6`\n"
              "  `read_lines` trims the last line feed twice,\n"
              "  so a last line without one is lost.\n"
              "- [P3] **Unused import** — `/home/dev/parser/src/lib.rs:2`\n"
              "  `std::io::Seek` is never used.");
    // Listed with both, beside the review's result the CLI records in the user's name.
    EXPECT_EQ(scan_body_uncached(fixture("019c4f55-9a31-7b46-b0d2-3f7e8c1a6d05")).messages, 3u);
}

TEST(RolloutRecords, MessagesBetweenAgentsInParentAndChild) {
    const std::string task =
        "Find where the parser drops the last line of a file and report the function.";
    const std::string report = "`read_lines` in src/read.rs trims the final line feed twice.";
    struct Case {
        std::string_view thread_id;
        std::string_view author;
        const std::string& text;
        std::uint64_t listed;
        std::string title;
    };
    const Case cases[] = {
        // The sub-agent's report in its parent: a prompt, the report and a reply.
        {"019e9c11-3d42-7e80-9b15-7a2c4e6f8d06", "/root/explorer", report, 3,
         "Ask an explorer why the last line is lost."},
        // The task in the child, which titles it: the task and the child's reply.
        {"019e9c11-5f73-7a91-8c26-8b3d5f7a9e07", "/root", task, 2, task},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread_id);
        const auto msgs = read(c.thread_id);
        const auto events = with_block(msgs, "agent_event");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->role, "assistant");
        EXPECT_EQ(events[0]->blocks[0].agent_author, std::string(c.author));
        EXPECT_EQ(events[0]->blocks[0].text, c.text);

        const ScanBody body = scan_body_uncached(fixture(c.thread_id));
        EXPECT_EQ(body.messages, c.listed);
        EXPECT_EQ(body.title, c.title);
    }
}

// Messages between agents and reviews' findings long enough to be ruled in from their bytes,
// with escapes, and those the transcript does not show (no author and blank content; a review
// interrupted): the listing's quick reading counts what parsing every line counts, and what
// the transcript shows.
TEST(RolloutRecords, ListingCountsNewerMessagesOfEveryShape) {
    const fs::path seed = test_paths::fixtures().parent_path().parent_path() / "fuzz" / "corpus" /
                          "codex_listing" / "newer_record_shapes.jsonl";
    const ScanBody quick = scan_body_uncached(seed);
    EXPECT_EQ(quick, scan_body_parsing_every_line(seed));
    // Two messages between agents, one reply, a review started and one finished.
    EXPECT_EQ(quick.messages, 5u);
    EXPECT_TRUE(quick.title.starts_with("Look at the reader. Look at the reader."));

    auto parsed = parse_rollout(seed);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(with_block(parsed->messages, "agent_event").size(), 2u);
    // The reply and the findings; the review started is a note of the target alone.
    EXPECT_EQ(with_block(parsed->messages, "text").size(), 2u);
}

// Paginated rollouts keep each of their items once, as a completed item, and no event beside
// it; the legacy form keeps events. Each marker is shown once, by the role that said it.
TEST(RolloutRecords, PaginatedItemsAndNewerEventsShowWhatWasSaidOrDone) {
    struct Marker {
        std::string_view role;
        std::string_view text;
    };
    struct Case {
        std::string_view thread_id;
        std::vector<Marker> markers;
        std::uint64_t listed;
        std::uint64_t tokens;
    };
    const Case cases[] = {
        // A review as items: its start and its findings (the notes are checked below).
        {"019f1a20-0b31-7c42-8d53-1e2f3a4b5c01",
         {{"assistant",
           "Only an edge case on empty input.\n\n- **[P2] Empty input reads as one blank line"}},
         3,
         20300},
        // Words spoken; the voice session's start, its close and a promoted item only steer.
        {"019f1a20-1c42-7d53-9e64-2f3a4b5c6d02",
         {{"user", "Which function drops the last line?"},
          {"assistant", "It is read_lines, in src/read.rs."}},
         2,
         5780},
        // A function's output that is one text part shows its text.
        {"019f1a20-2d53-7e64-af75-3a4b5c6d7e03",
         {{"user", "serde_json = { version = \"1\", features = [\"preserve_order\"] }"},
          {"assistant", "Yes, with the preserve_order feature"}},
         2,
         9740},
        // A hook's prompt, written as a user message and as an item: one note.
        {"019f1a20-72a8-73b9-b4ca-8f901a2b3c08",
         {{"user", "Run cargo test before you stop & say what failed."},
          {"user", "Fix the empty input case."}},
         2,
         9000},
        // The same note from a legacy rollout, which writes only the user message.
        {"019f1a20-5086-7197-92a8-6d7e8f901a06",
         {{"user", "Run cargo test before you stop & say what failed."},
          {"assistant", "src/read.rs offers read_lines and read_all."}},
         2,
         6510},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread_id);
        const auto msgs = read(c.thread_id);
        for (const Marker& marker : c.markers) {
            SCOPED_TRACE(marker.text);
            const auto found = saying(msgs, marker.text);
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0]->role, marker.role);
        }
        EXPECT_EQ(scan_body_uncached(fixture(c.thread_id)).messages, c.listed);
        EXPECT_EQ(scan_body_uncached(fixture(c.thread_id)),
                  scan_body_parsing_every_line(fixture(c.thread_id)));
        EXPECT_EQ(token_total(fixture(c.thread_id)), c.tokens);
    }

    // The review's start and its verdict, each once, as notes the page words.
    const auto reviewed = read("019f1a20-0b31-7c42-8d53-1e2f3a4b5c01");
    const auto noted = [&](std::string_view kind) {
        std::vector<const types::Msg*> out;
        for (const auto& msg : reviewed)
            if (msg.note && msg.note->kind == kind) out.push_back(&msg);
        return out;
    };
    ASSERT_EQ(noted("reviewStarted").size(), 1u);
    ASSERT_EQ(noted("reviewFinished").size(), 1u);
    EXPECT_EQ(
        noted("reviewFinished")[0]->note->values,
        (std::vector<types::NoteValue>{{"confidence", "0.66"}, {"verdict", "patch is correct"}}));

    // Nothing of the voice session but its words.
    EXPECT_EQ(read("019f1a20-1c42-7d53-9e64-2f3a4b5c6d02").size(), 2u);
    // The hook's note is marked as the history database marks it.
    const auto hooks = read("019f1a20-72a8-73b9-b4ca-8f901a2b3c08");
    EXPECT_EQ(saying(hooks, "Run cargo test")[0]->meta_kind, "meta");
    // A search kept only as an extension item is shown as the call it stands for; a hosted
    // one, kept as a response item and as an item, once.
    const auto searched = read("019f1a20-2d53-7e64-af75-3a4b5c6d7e03");
    const auto searches = with_block(searched, "tool_use", "web_search");
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0]->blocks[0].tool_input, "serde_json preserve_order");
    EXPECT_EQ(searches[1]->blocks[0].tool_input, "https://docs.rs/serde_json/latest/serde_json/");
}

// A parent kept in rollouts alone links the children it spawned, whatever form names them (a
// spawn call's output, a call of the multi-agent tools as an item, a sub-agent's activity as
// an item or an event), opens them, and lists them under itself rather than beside it.
TEST(RolloutRecords, RolloutParentsLinkTheirChildren) {
    test_support::TempDir dir;
    test_support::codex::CodexHome home(dir.path() / "home");
    struct Case {
        std::string_view parent;
        std::string_view child;
        std::string_view author;
        std::size_t activities;
        // Blocks that link the child: the spawn call's result, each start and end, and the
        // child's report, which its author ties to the child.
        std::size_t linked;
    };
    const Case cases[] = {
        {"019f1a20-3e64-7f75-b086-4b5c6d7e8f04", "019f1a20-4f75-7086-8197-5c6d7e8f9005",
         "/root/tester", 2, 4},
        // Events; "interacted" is no start or end and shows nothing.
        {"019f1a20-5086-7197-92a8-6d7e8f901a06", "019f1a20-6197-72a8-a3b9-7e8f901a2b07",
         "/root/explorer", 2, 3},
    };
    for (const Case& c : cases) {
        for (std::string_view id : {c.parent, c.child}) {
            const fs::path from = fixture(id);
            const fs::path to = home.session_path(from.filename().string());
            fs::create_directories(to.parent_path());
            fs::copy_file(from, to);
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent);
        const std::string parent = home.session_path(fixture(c.parent).filename().string());
        auto msgs = read_in(home.root(), parent);
        ASSERT_TRUE(msgs.has_value()) << msgs.error();
        std::size_t linked = 0;
        for (const auto& msg : *msgs) {
            for (const auto& block : msg.blocks) {
                if (block.child_thread_ids.empty()) continue;
                EXPECT_EQ(block.child_thread_ids, std::vector<std::string>{std::string(c.child)});
                ++linked;
            }
        }
        EXPECT_EQ(linked, c.linked);
        const auto events = with_block(*msgs, "agent_event");
        std::size_t activities = 0;
        for (const auto* msg : events) {
            if (!msg->blocks[0].agent_activity) continue;
            EXPECT_EQ(msg->blocks[0].agent_author, std::string(c.author));
            ++activities;
        }
        EXPECT_EQ(activities, c.activities);
        auto child = reader::read_child_in(home.root(), parent, c.child);
        ASSERT_TRUE(child.has_value()) << child.error();
        EXPECT_FALSE(child->messages.empty());
    }

    auto listed = discover_sessions_in(home.root(), false, false);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::string> ids;
    for (const auto& candidate : *listed) ids.push_back(candidate.meta.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{std::string(cases[0].parent),
                                             std::string(cases[1].parent)}));

    // A child whose parent is not in the home stays listed.
    fs::remove(home.session_path(fixture(cases[0].parent).filename().string()));
    listed = discover_sessions_in(home.root(), false, false);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 2u);
}

TEST(RolloutRecords, BuildersOnShapesTheFilesLeaveOut) {
    // Web search actions, as the files and the app's items spell them.
    struct Search {
        const char* action;
        std::string input;
    };
    const Search searches[] = {
        {R"({"type":"search","queries":["a b","c"]})", "a b\nc"},
        {R"({"type":"search"})", ""},
        {R"({"type":"openPage","url":"https://x.test/"})", "https://x.test/"},
        {R"({"type":"findInPage","url":"https://x.test/","pattern":"p"})",
         "{\n  \"pattern\": \"p\",\n  \"url\": \"https://x.test/\"\n}"},
        {R"({"type":"other"})", ""},
        {R"("search")", ""},
    };
    for (const Search& s : searches) {
        const Json action = parsed(s.action);
        EXPECT_EQ(rollout::web_search_input(&action), s.input) << s.action;
    }
    EXPECT_EQ(rollout::web_search_input(nullptr), "");

    EXPECT_EQ(rollout::generated_image_src("/9j/4AAQ"), "data:image/jpeg;base64,/9j/4AAQ");
    EXPECT_EQ(rollout::generated_image_src("data:image/webp;base64,UklGR"),
              "data:image/webp;base64,UklGR");
    EXPECT_EQ(rollout::generated_image_src(" "), std::nullopt);

    // A failed generation without an image reports its status; a completed one without an
    // image shows the call alone.
    const auto failed = rollout::build_image_generation(
        parsed(R"({"call_id":"ig_1","status":"failed","revisedPrompt":"cat"})"));
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].blocks[0].tool_input, "cat");
    EXPECT_EQ(failed[1].blocks[0].kind, "tool_result");
    EXPECT_EQ(failed[1].blocks[0].text, "failed");
    EXPECT_TRUE(failed[1].blocks[0].is_error);
    EXPECT_EQ(failed[1].blocks[0].tool_id, "ig_1");
    EXPECT_EQ(rollout::build_image_generation(parsed(R"({"status":"completed"})")).size(), 1u);

    // Review requests name their target; an interrupted review says nothing.
    struct Started {
        const char* payload;
        std::vector<types::NoteValue> values;
        std::optional<std::string> text;
    };
    const Started started[] = {
        {R"({"target":{"type":"baseBranch","branch":"main"}})",
         {{"branch", "main"}, {"target", "branch"}},
         std::nullopt},
        {R"({"target":{"type":"commit","sha":"1a2b3c","title":"Fix it"}})",
         {{"sha", "1a2b3c"}, {"target", "commit"}, {"title", "Fix it"}},
         std::nullopt},
        // The CLI's hint of a target is its own words for what the note's values tell.
        {R"({"target":{"type":"uncommitted_changes"},"user_facing_hint":"current changes"})",
         {{"target", "uncommitted"}},
         std::nullopt},
        {R"({"target":{"type":"custom","instructions":"Look at errors"},"user_facing_hint":"x"})",
         {},
         "x"},
        {R"({"target":{"type":"custom","instructions":"Look at errors"}})", {}, "Look at errors"},
        {R"({"target":{"type":"baseBranch","branch":" "},"prompt":"Review the diff"})",
         {},
         "Review the diff"},
        {R"({"review":"Review the app's way"})", {}, "Review the app's way"},
        {R"({})", {}, std::nullopt},
    };
    for (const Started& s : started) {
        SCOPED_TRACE(s.payload);
        const types::Msg msg = rollout::build_review_started(parsed(s.payload));
        EXPECT_EQ(msg.note, (types::Note{"reviewStarted", s.values}));
        if (s.text) {
            ASSERT_EQ(msg.blocks.size(), 1u);
            EXPECT_EQ(msg.blocks[0].text, s.text);
        } else {
            EXPECT_TRUE(msg.blocks.empty());
        }
    }
    EXPECT_FALSE(rollout::build_review_finished(parsed(R"({"review_output":null})")));
    const auto app_review = rollout::build_review_finished(parsed(R"({"review":"All good."})"));
    ASSERT_TRUE(app_review);
    EXPECT_EQ(app_review->note, (types::Note{"reviewFinished", {}}));
    EXPECT_EQ(app_review->blocks[0].text, "All good.");
    // A review without findings or words is a note alone; findings without a title are told
    // by where they are and what they say, in no words of this program's.
    const auto empty = rollout::build_review_finished(parsed(R"({"review_output":{}})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->blocks.empty());
    EXPECT_EQ(rollout::review_output_text(parsed(
                  R"({"findings":[{"body":"Leaks.","code_location":{"absolute_file_path":"/a.rs",)"
                  R"("line_range":{"start":3,"end":3}}},{"body":"Slow.\nVery.","priority":2},)"
                  R"({"body":"Odd."}]})")),
              "- `/a.rs:3`\n  Leaks.\n- [P2]\n  Slow.\n  Very.\n- Odd.");

    const Json found = parsed(R"([{"name":"read","namespace":"files"},{"type":"web_search"}])");
    EXPECT_EQ(rollout::found_tools_text(&found), "files.read\n{\"type\":\"web_search\"}");
    // As messages of their own, for the history database.
    const Json output = parsed(R"({"call_id":"c1","tools":[{"name":"read"}]})");
    const auto found_msg = rollout::tool_search_output_message(output);
    ASSERT_TRUE(found_msg);
    EXPECT_EQ(found_msg->role, "user");
    EXPECT_EQ(found_msg->blocks[0].text, "read");
    EXPECT_EQ(found_msg->blocks[0].tool_id, "c1");
    EXPECT_FALSE(rollout::tool_search_output_message(parsed(R"({"tools":[]})")));
    EXPECT_EQ(rollout::tool_search_call_message(parsed(R"({"call_id":"c1"})")).blocks[0].tool_id,
              "c1");
    const types::Msg shell = rollout::local_shell_call_message(
        parsed(R"({"id":"ls_1","action":{"type":"exec","command":["ls"]}})"));
    EXPECT_EQ(shell.blocks[0].tool_name, "shell");
    EXPECT_EQ(shell.blocks[0].tool_id, "ls_1");
    EXPECT_EQ(shell.blocks[0].tool_input, "{\n  \"command\": [\n    \"ls\"\n  ]\n}");
    const Json none = parsed("[]");
    EXPECT_EQ(rollout::found_tools_text(&none), "");
}

}  // namespace
}  // namespace agents::codex
