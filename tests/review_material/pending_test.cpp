/*
 * Checks that references captured from a session are turned back into text only while they still
 * match it. The fixture's tests start from a small session, alter references or the file, and look
 * at the texts or the error returned. The size test builds its references by hand, and the last
 * test reads a stored session whose trace supplies further references. A capture has to come
 * before the change under test, since a manifest taken afterwards would describe the changed file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "material_home.hpp"
#include "review_material/references.hpp"
#include "support/test_paths.hpp"
#include "util/hex.hpp"

namespace {

using namespace test_support::material;
using review_references::PendingMaterial;
using review_references::Reference;

std::string hex(std::string_view bytes) {
    return util::hex_lower(util::sha256(bytes));
}

// gtest makes a new fixture for each test, so one that rewrites the session file does not disturb
// the others.
class PendingTest : public ::testing::Test {
  protected:
    PendingTest() {
        home.write({
            user_text("u1", "Please run the tests"),
            assistant("a1",
                      json::array({{{"type", "text"}, {"text", "Running ñ."}},
                                   tool_use("t1", "Bash", {{"command", "npm test"}})}),
                      "u1"),
            tool_result("u2", "t1", "1 failing", "a1", true),
        });
    }

    PendingMaterial material() {
        auto m = review_references::manifest("claude", home.session().string(), home.digest(),
                                             std::vector<std::uint64_t>{0, 1, 2}, {}, {},
                                             std::nullopt, false, std::nullopt);
        EXPECT_TRUE(m) << m.error();
        return PendingMaterial{"claude", home.session().string(),
                               m ? m->segments : decltype(m->segments){}};
    }

    ClaudeHome home;
};

TEST_F(PendingTest, TextsOfAFreshCapture) {
    auto texts = PendingMaterial::texts(material());
    ASSERT_TRUE(texts) << texts.error();
    // Three messages give four texts because the assistant message holds a text block and a tool
    // call; ids count messages and blocks from 1.
    EXPECT_EQ(texts->size(), 4u);
    EXPECT_EQ(texts->at("M1.B1"), "Please run the tests");
    EXPECT_EQ(texts->at("M2.B1"), "Running ñ.");
    EXPECT_EQ(texts->at("M3.B1"), "1 failing");
}

TEST_F(PendingTest, EmptyAndIncompleteMaterial) {
    // Without segments the missing agent is not an error; a single empty segment is enough to
    // require it.
    EXPECT_TRUE(PendingMaterial::texts(PendingMaterial{})->empty());
    PendingMaterial no_agent;
    no_agent.segments.emplace_back();
    EXPECT_EQ(PendingMaterial::texts(no_agent).error(), "REVIEW_INVALID_PLAN");
    EXPECT_EQ(PendingMaterial::opening_background(no_agent).error(), "REVIEW_INVALID_PLAN");
    no_agent.agent = "claude";
    no_agent.session_path = home.session().string();
    EXPECT_TRUE(PendingMaterial::texts(no_agent)->empty());
    no_agent.agent = "pi";
    EXPECT_EQ(PendingMaterial::texts(no_agent).error(), "REVIEW_STALE");
}

TEST_F(PendingTest, ChangedOrForgedReferencesAreStale) {
    struct Case {
        const char* what;
        std::function<void(Reference&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown message", [](Reference& r) { r.msg_id = "nope"; }, "REVIEW_STALE"},
        {"unknown block", [](Reference& r) { r.block_id = "nope"; }, "REVIEW_STALE"},
        {"uppercase digest",
         [](Reference& r) {
             // Only the letters a to f change, so the value stays the same and the refusal comes
             // from comparing the digest as lowercase text.
             for (char& c : r.sha256) c = static_cast<char>(std::toupper(c));
         },
         "REVIEW_STALE"},
        {"inside a character",
         [](Reference& r) {
             // The word and its space take bytes 0 to 7 and ñ bytes 8 and 9, so an end of 9 keeps
             // half of it. The digest is made for exactly these nine bytes, which leaves the
             // character boundary as the sole reason to refuse.
             r.end = 9;
             r.sha256 = hex(std::string("Running ñ.").substr(0, 9));
         },
         "REVIEW_STALE"},
        {"empty slice",
         [](Reference& r) {
             // A slice of no bytes is valid as long as its digest is made for no bytes; the empty
             // error string marks a case expected to pass.
             r.start = r.end = 0;
             r.sha256 = hex("");
         },
         ""},
        {"trace key of a missing entry", [](Reference& r) { r.trace_key = "truncated:x"; },
         "REVIEW_STALE"},
        {"trace file outside the session",
         [](Reference& r) {
             r.trace_key = "k";
             r.trace_path = "/etc/hostname";
         },
         "REVIEW_STALE"},
    };
    for (const auto& c : cases) {
        PendingMaterial m = material();
        ASSERT_EQ(m.segments[0][1].id, "M2.B1");
        c.change(m.segments[0][1]);
        auto got = PendingMaterial::texts(std::move(m));
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.error) << c.what;
        }
    }
    // A reference without a block id reads the message's first block.
    PendingMaterial first = material();
    first.segments[0][1].block_id.reset();
    EXPECT_TRUE(PendingMaterial::texts(std::move(first)));
    // The same id twice, even for the same slice.
    PendingMaterial twice = material();
    // The copy goes into a second segment, so ids have to be unique across the whole material and
    // not just within a segment.
    twice.segments.push_back({twice.segments[0][0]});
    EXPECT_EQ(PendingMaterial::texts(std::move(twice)).error(), "REVIEW_INVALID_PLAN");
    // The session changed after capture.
    PendingMaterial captured = material();
    home.write({user_text("u1", "Please run the tests again")});
    EXPECT_EQ(PendingMaterial::texts(std::move(captured)).error(), "REVIEW_STALE");
}

TEST_F(PendingTest, TotalsAreInclusive) {
    // 128 MiB of text in three blocks (one line of a session stays under the readers' line
    // bound), referenced whole, and then one byte over through a last reference.
    const std::uint64_t whole = review_references::kMaterialBytes - 20;
    const std::string part(whole / 3, 'a');
    // The last part takes what the division leaves over. With 128 MiB, whole is 134217708 and each
    // part 44739236 bytes, with no remainder.
    const std::string last(whole - 2 * part.size(), 'b');
    home.write({user_text("u1", part), user_text("u2", part, "u1"), user_text("u3", last, "u2"),
                user_text("u4", "12345678901234567890x", "u3")});
    const auto msgs = home.messages();
    PendingMaterial m{"claude", home.session().string(), {{}}};
    const auto whole_block = [&](std::size_t index, const std::string& text, std::string id) {
        Reference r;
        r.id = std::move(id);
        r.msg_id = msgs[index].msg_id;
        r.end = text.size();
        r.sha256 = hex(text);
        return r;
    };
    Reference b;
    b.id = "M4.B1";
    b.msg_id = msgs[3].msg_id;
    // The fourth text has 21 bytes; taking 20 of them brings the total to exactly kMaterialBytes,
    // which is still accepted.
    b.end = 20;
    b.sha256 = hex("12345678901234567890");
    m.segments[0] = {whole_block(0, part, "M1.B1"), whole_block(1, part, "M2.B1"),
                     whole_block(2, last, "M3.B1"), b};
    auto exact = PendingMaterial::texts(m);
    ASSERT_TRUE(exact) << exact.error();
    m.segments[0][3].end = 21;
    // The digest is renewed with the end, so the one extra byte is refused for size and not as
    // stale.
    m.segments[0][3].sha256 = hex("12345678901234567890x");
    EXPECT_EQ(PendingMaterial::texts(std::move(m)).error(), "REVIEW_TOO_LARGE");
}

// The fixture's trace gives background references; their keys and paths are checked.
TEST(ReviewPendingTrace, TraceKeysAndPaths) {
    test_support::ScopedEnv env;
    const fs::path home = fs::canonical(test_paths::fixtures() / "review_material" / "claude_home");
    env.set("FENNELWICK_TEST_HOME", home.string());
    env.unset("CLAUDE_CONFIG_DIR");
    env.unset("OTEL_LOG_RAW_API_BODIES");
    const fs::path session = home / ".claude" / "projects" / "p" / "golden.jsonl";
    auto source = agents::source("claude");
    auto msgs = (*source)->read_session_at(session.string(), std::nullopt);
    ASSERT_TRUE(msgs);
    auto digest = watch::messages_digest(*msgs);
    std::vector<std::uint64_t> all(msgs->size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto m = review_references::manifest("claude", session.string(), *digest, all, {}, {},
                                         std::nullopt, false, std::nullopt);
    ASSERT_TRUE(m) << m.error();
    PendingMaterial material{"claude", session.string(), m->segments};
    auto texts = PendingMaterial::texts(material);
    ASSERT_TRUE(texts) << texts.error();

    // Points into material.segments, so material must stay unchanged while it is in use; the
    // variants below are altered copies.
    const Reference* trace = nullptr;
    for (const auto& seg : material.segments)
        for (const auto& r : seg)
            if (r.trace_key && r.trace_path && trace == nullptr) trace = &r;
    ASSERT_NE(trace, nullptr);
    const auto one = [&](Reference r) {
        return PendingMaterial::texts(PendingMaterial{"claude", session.string(), {{r}}});
    };
    Reference doubled = *trace;
    std::string p = *doubled.trace_path;
    // Turns /a/b into /a//b/, which still names the same place and is accepted, so the path is not
    // compared character by character.
    p.insert(p.rfind('/'), "/");
    doubled.trace_path = p + "/";
    EXPECT_TRUE(one(doubled));
    Reference note = *trace;
    note.trace_key = "truncated:" + *trace->trace_key;
    // The key prefix selects the fixed note in place of the entry's text, so end and digest have
    // to describe the note.
    note.end = 45;
    note.sha256 = hex(review_references::kTruncationNote);
    EXPECT_TRUE(one(note));
    Reference gap = *trace;
    gap.trace_key = "gap:" + *trace->trace_key;
    gap.end = review_references::kGapNote.size();
    gap.sha256 = hex(review_references::kGapNote);
    EXPECT_TRUE(one(gap));
    // Slice and digest still fit the note, but with nothing after the prefix the key names no
    // entry.
    gap.trace_key = "gap:";
    EXPECT_EQ(one(gap).error(), "REVIEW_STALE");
    Reference elsewhere = *trace;
    // Key, slice and digest stay as captured, so the path alone is refused: lying below the same
    // home is not enough.
    elsewhere.trace_path =
        (home / ".claude" / "fennelwick" / "request-bodies" / "index.jsonl").string();
    EXPECT_EQ(one(elsewhere).error(), "REVIEW_STALE");
}

}  // namespace
