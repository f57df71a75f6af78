// What the selection preview keeps between calls (the session's trace contexts, its
// statistics turns, the digests of referenced slices) is never used for a session file that
// changed since: an append, or a rewrite of the same size under a new modification time.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "material_home.hpp"
#include "review_material/preview.hpp"
#include "util/hex.hpp"
#include "util/json_writer.hpp"

namespace {

using namespace test_support::material;

json shape(const std::string& system) {
    return {
        {"type", "api-request-shape"},
        {"shapeHash", "sh1"},
        {"sessionId", "s1"},
        {"shape",
         {{"system", json::array({{{"type", "text"}, {"text", system}}})},
          {"tools", json::array({{{"name", "Read"}, {"input_schema", {{"type", "object"}}}}})}}}};
}

json request() {
    return {{"type", "api-request"}, {"id", "req1"},
            {"sessionId", "s1"},     {"params", {{"model", "claude-sonnet-4-5"}}},
            {"shapeHash", "sh1"},    {"keep", 0},
            {"tail", json::array()}};
}

json answer(const std::string& uuid, const std::string& parent, const std::string& text,
            std::uint64_t input_tokens) {
    json r = assistant(uuid, json::array({{{"type", "text"}, {"text", text}}}), parent,
                       "claude-sonnet-4-5", {{"input_tokens", input_tokens}, {"output_tokens", 7}});
    r["requestRef"] = "req1";
    return r;
}

std::string to_json(const review_plan::Preview& preview) {
    std::string out;
    {
        util::json::Writer w(out);
        review_plan::write_json(w, preview);
    }
    return out;
}

// What is read from files changed within the last second is not kept: a test that wants it
// kept waits that long.
void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

class PreviewCacheTest : public ::testing::Test {
  protected:
    void write(const std::string& system, const std::string& reply, std::uint64_t input_tokens) {
        home.write({shape(system), request(), user_text("u1", "Please look"),
                    answer("a1", "u1", reply, input_tokens)});
    }

    // The session rewritten with bytes of the same length under a new modification time, then
    // left to settle so that what is kept is looked up.
    void rewrite(const std::string& system, const std::string& reply, std::uint64_t input_tokens) {
        const auto size = fs::file_size(home.session());
        const auto time = fs::last_write_time(home.session());
        write(system, reply, input_tokens);
        ASSERT_EQ(fs::file_size(home.session()), size);
        fs::last_write_time(home.session(), time + std::chrono::milliseconds(1));
        settle();
    }

    std::expected<review_plan::Preview, std::string> preview(const util::Sha256Digest& digest) {
        const std::size_t n = home.messages().size();
        std::vector<std::uint64_t> all(n);
        for (std::size_t i = 0; i < n; ++i) all[i] = i;
        return review_references::preview("claude", home.session().string(), digest, all, {}, {},
                                          true, true);
    }

    std::string reply_digest(const util::Sha256Digest& digest) {
        auto m = review_references::manifest("claude", home.session().string(), digest,
                                             std::vector<std::uint64_t>{0, 1}, {}, {}, std::nullopt,
                                             false, std::nullopt);
        EXPECT_TRUE(m) << m.error();
        if (!m) return {};
        for (const auto& segment : m->segments)
            for (const auto& r : segment)
                if (r.id == "M2.B1") return r.sha256;
        ADD_FAILURE() << "no reference of the reply";
        return {};
    }

    ClaudeHome home;
};

TEST_F(PreviewCacheTest, SameSizeRewriteIsReadAgain) {
    write("You are agent A.", "alpha", 100);
    settle();
    const auto before = preview(home.digest());
    ASSERT_TRUE(before) << before.error();
    const std::string first = to_json(*before);
    EXPECT_NE(first.find("You are agent A."), std::string::npos) << first;
    EXPECT_NE(first.find("\"inputTokens\":100"), std::string::npos) << first;
    ASSERT_EQ(to_json(*preview(home.digest())), first);  // served again: the same answer
    EXPECT_EQ(reply_digest(home.digest()), util::hex_lower(util::sha256("alpha")));

    // The trace and the usage are not part of the messages: the watch digest stays.
    const auto digest = home.digest();
    rewrite("You are agent B.", "alpha", 900);
    ASSERT_EQ(home.digest(), digest);
    const auto after = preview(digest);
    ASSERT_TRUE(after) << after.error();
    const std::string second = to_json(*after);
    EXPECT_NE(second.find("You are agent B."), std::string::npos) << second;
    EXPECT_EQ(second.find("You are agent A."), std::string::npos) << second;
    EXPECT_NE(second.find("\"inputTokens\":900"), std::string::npos) << second;

    // A changed reply changes the digest: the old one is stale, the new one hashes anew.
    rewrite("You are agent B.", "bravo", 900);
    const auto stale = preview(digest);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "REVIEW_STALE");
    EXPECT_EQ(reply_digest(home.digest()), util::hex_lower(util::sha256("bravo")));
}

TEST_F(PreviewCacheTest, AppendIsReadAgain) {
    write("You are agent A.", "alpha", 100);
    settle();
    const auto digest = home.digest();
    const auto before = preview(digest);
    ASSERT_TRUE(before) << before.error();
    ASSERT_EQ(before->segment_details.size(), 1u);
    EXPECT_EQ(before->segment_details[0].statistics.model_calls, 1u);

    home.append(user_text("u2", "And now?", "a1"));
    home.append(answer("a2", "u2", "charlie", 50));
    settle();
    const auto stale = preview(digest);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "REVIEW_STALE");
    const auto after = preview(home.digest());
    ASSERT_TRUE(after) << after.error();
    ASSERT_EQ(after->segment_details.size(), 1u);
    EXPECT_EQ(after->segment_details[0].statistics.model_calls, 2u);
    EXPECT_EQ(after->segment_details[0].statistics.input_tokens, 150u);
}

TEST_F(PreviewCacheTest, ContextsKeptOnlyForSettledFilesWithoutRecordings) {
    write("You are agent A.", "alpha", 100);
    const auto messages = home.messages();
    const std::string path = home.session().string();
    const auto fresh = review_references::shared_history("claude", path, messages);
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_NE(review_references::shared_history("claude", path, messages), fresh);

    settle();
    const auto first = review_references::shared_history("claude", path, messages);
    EXPECT_EQ(review_references::shared_history("claude", path, messages), first);

    // The agent's request recordings are not stamped: with any, the trace is read each time.
    const fs::path recordings = home.root() / ".claude" / "fennelwick" / "request-bodies";
    fs::create_directories(recordings);
    const auto recorded = review_references::shared_history("claude", path, messages);
    EXPECT_NE(recorded, first);
    EXPECT_NE(review_references::shared_history("claude", path, messages), recorded);
    fs::remove(recordings);
    EXPECT_EQ(review_references::shared_history("claude", path, messages), first);

    fs::last_write_time(home.session(),
                        fs::last_write_time(home.session()) - std::chrono::hours(1));
    EXPECT_NE(review_references::shared_history("claude", path, messages), first);
}

}  // namespace
