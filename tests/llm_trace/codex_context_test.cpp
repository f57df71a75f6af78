/*
 * Feeds single Codex records to the context tracker and checks the history events it appends.
 * Background found at the start is held back and reported as one opening event once a triggering
 * record arrives or the input is finished. After that, records are compared with what is already
 * known and only differences are reported, while skill updates are passed on as deltas.
 */
#include "llm_trace/codex_context.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using namespace llm_trace;
using nlohmann::json;

// Each payload is dumped and parsed again because the context reads the parser's value type. The
// turn is the same for every record. A failed assertion in the call operator leaves only that
// call, not the test.
struct Feed {
    codex_context::Context ctx{false};
    std::vector<HistoryEvent> events;
    util::json::Parser parser;
    void operator()(std::uint64_t line, const std::string& type, const json& payload) {
        auto v = parser.parse(json({{"type", type}, {"payload", payload}}).dump());
        ASSERT_TRUE(v);
        ctx.read(events, line, std::string("turn"), type, *v);
    }
    // Throws when the index is out of range or the event is not a background event, which fails
    // the test.
    const BackgroundEvent& bg(std::size_t i) { return std::get<BackgroundEvent>(events.at(i)); }
};

json dev_message(const std::string& kind, const std::string& text,
                 const std::string& role = "developer") {
    return {{"type", "message"},
            {"role", role},
            {"content", {{{"type", "input_text"}, {"text", text}}}},
            {"internal_chat_message_metadata_passthrough", {{"content_item_kinds", {kind}}}}};
}

TEST(CodexContext, OpeningEventThenChanges) {
    Feed f;
    f(3, "session_meta", {{"base_instructions", {{"text", "base"}}}});
    f(4, "turn_context", {{"cwd", "/a"}, {"model", "m"}, {"approval_policy", "never"}});
    f(5, "response_item", dev_message("generic.developer_instructions", "dev"));
    f(6, "response_item", dev_message("environments.environment_context", "<env/>", "user"));
    EXPECT_TRUE(f.events.empty());  // an environment message is no flush trigger
    f(7, "response_item", {{"type", "message"}, {"role", "user"}, {"content", json::array()}});
    ASSERT_EQ(f.events.size(), 1u);
    // The event takes the line of the earliest record it gathers, not of the message at 7 that
    // released it.
    EXPECT_EQ(f.bg(0).line, 3u);
    EXPECT_TRUE(f.bg(0).initial);
    EXPECT_FALSE(f.bg(0).turn_id);
    // Base instructions, cwd, model, approval policy, developer text and environment: six.
    EXPECT_EQ(f.bg(0).changes.size(), 6u);
    // Leaving out approval_policy does not count as a change.
    f(8, "turn_context", {{"cwd", "/a"}, {"model", "m"}});
    EXPECT_EQ(f.events.size(), 1u);
    f(9, "turn_context", {{"cwd", "/b"}, {"model", "m"}});
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_FALSE(f.bg(1).initial);
    EXPECT_EQ(f.bg(1).changes.size(), 1u);
    EXPECT_EQ(f.bg(1).changes[0].label, "cwd");
    f(10, "world_state", {{"state", {{"environments", {{"timezone", "UTC"}}}}}});
    f(11, "world_state", {{"full", true}, {"state", json::object()}});
    ASSERT_EQ(f.events.size(), 4u);
    // A full state replaces the old one, so the environments entry it lacks is reported as a
    // change without a value.
    EXPECT_FALSE(f.bg(3).changes[0].value);
    EXPECT_FALSE(f.bg(3).changes[0].delta);
    // A skill update is a delta; the same full catalogue after it is reported again.
    const std::string update = "<skills_instructions>\n\n## Host skills update\n- x";
    f(12, "response_item", dev_message("host_skills.instructions", update));
    f(13, "response_item", dev_message("host_skills.instructions", update));
    ASSERT_EQ(f.events.size(), 6u);
    EXPECT_TRUE(f.bg(4).changes[0].delta);
    f(14, "response_item",
      {{"type", "additional_tools"},
       {"tools",
        {{{"type", "namespace"},
          {"name", "fs"},
          {"tools",
           {{{"name", "read"}},
            {{"type", "namespace"}, {"name", "x"}, {"tools", {{{"name", "y"}}}}}}}},
         {{"type", "function"}}}}});
    ASSERT_EQ(f.events.size(), 7u);
    // The named leaves fs.read and fs.x.y give one change each, with namespaces joined by dots;
    // the nameless function gives none.
    ASSERT_EQ(f.bg(6).changes.size(), 2u);
    EXPECT_EQ(f.bg(6).changes[1].label, "fs.x.y");
    f(15, "compacted", {{"message", "   "}});
    EXPECT_FALSE(std::get<CompactionEvent>(f.events.back()).summary);
}

TEST(CodexContext, PreviewOrFullTextAndEndOfInput) {
    const std::string big(100'000, 'd');
    for (bool review : {false, true}) {
        Feed f;
        f.ctx = codex_context::Context(review);
        f(1, "response_item", dev_message("generic.developer_instructions", big));
        EXPECT_TRUE(f.events.empty());
        // No triggering record came, so finish has to release the held opening event.
        f.ctx.finish(f.events);
        ASSERT_EQ(f.events.size(), 1u);
        const std::string& value = *f.bg(0).changes[0].value;
        if (review) {
            EXPECT_EQ(value, big);
        } else {
            EXPECT_EQ(value, big.substr(0, 8192) + "…（预览已截断）");
        }
    }
}

}  // namespace
