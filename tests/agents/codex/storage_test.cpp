/*
 * Exercises the storage layer that locates the Codex home, parses virtual ids, resolves rollout
 * names and reads rollouts line by line. The file tests write plain and compressed rollouts into a
 * temporary home, then take one of two routes: resolving a name to whichever twin exists, or
 * opening exactly the path given. Either route yields a reader that is drained before its error is
 * checked, because running out of lines looks the same whether the file ended or decoding failed.
 */
#include "agents/codex/storage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace agents::codex::storage {
namespace {

namespace tc = test_support::codex;

// Copies each line's text into an owned string, so the result doesn't depend on the reader's later
// state. It stops at the first empty result, which damage also causes, so callers that care must
// check the reader's error() afterwards.
std::vector<std::string> read_all(RolloutReader& reader) {
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.emplace_back(line->text);
    return lines;
}

TEST(CodexHome, FromCodexHomeElseTestHome) {
    test_support::ScopedEnv env;
    env.set("FENNELWICK_TEST_HOME", "/tmp/fw-test-home");
    env.set("CODEX_HOME", "/nowhere/codex");
    EXPECT_EQ(codex_home(), "/nowhere/codex");
    // An empty CODEX_HOME counts as unset: both fall back to the test home with "/.codex"
    // appended, whereas a set value comes back unchanged.
    env.set("CODEX_HOME", "");
    EXPECT_EQ(codex_home(), "/tmp/fw-test-home/.codex");
    env.unset("CODEX_HOME");
    EXPECT_EQ(codex_home(), "/tmp/fw-test-home/.codex");
}

TEST(CodexHome, VirtualIds) {
    // 128 characters is the longest id accepted; the case with one more "a" must be refused.
    const std::string max(128, 'a');
    struct Case {
        std::string text;
        std::optional<std::string> id;
    } cases[] = {
        {"codex://abc-DEF_123", "abc-DEF_123"},
        {"codex://" + max, max},
        {"codex://" + max + "a", std::nullopt},
        {"codex://", std::nullopt},
        {"codex", std::nullopt},
        {"Codex://abc", std::nullopt},
        {"codex://a/b", std::nullopt},
        {"codex://a b", std::nullopt},
        {"codex://a.b", std::nullopt},
        {"codex://é", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto id = virtual_id(c.text);
        if (c.id) {
            ASSERT_TRUE(id.has_value()) << c.text;
            EXPECT_EQ(*id, *c.id);
            EXPECT_EQ(id->data(), c.text.data() + 8) << "a view into the text";
        } else {
            EXPECT_EQ(id.error(), "Invalid Codex history path") << c.text;
        }
    }
}

class Rollouts : public ::testing::Test {
  protected:
    test_support::TempDir dir_;
    // Must stay declared after dir_, since members are initialised in declaration order and this
    // path is built from dir_.
    tc::CodexHome home_{dir_.path() / "codex"};
};

// The plain file wins when both exist; either name finds the one that exists; directories
// are not rollouts; nothing else is guessed.
TEST_F(Rollouts, ResolvesEitherNameToTheFileThatExists) {
    const auto both = home_.write_rollout("both.jsonl", {"{}"});
    home_.write_zst("both.jsonl", {"{}"});
    const auto zst_only = home_.write_zst("zonly.jsonl", {"{}"});
    const auto dir_plain = home_.session_path("dir.jsonl");
    // A directory takes the plain name, so asking for dir.jsonl has to skip it and find the
    // compressed twin.
    std::filesystem::create_directories(dir_plain);
    const auto dir_twin = home_.write_zst("dir.jsonl", {"{}"});
    const auto neither = home_.session_path("none.jsonl");
    struct Case {
        std::filesystem::path name;
        std::optional<std::filesystem::path> found;
    } cases[] = {
        {both, both},
        {both.native() + ".zst", both},
        {zst_only, zst_only},
        {home_.session_path("zonly.jsonl"), zst_only},
        {dir_plain, dir_twin},
        {neither, std::nullopt},
        {neither.native() + ".zst", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rollout_path(c.name), c.found) << c.name;

    EXPECT_TRUE(is_compressed("a/b.jsonl.zst"));
    EXPECT_FALSE(is_compressed("a/b.jsonl.ZST"));
    // The ".zst" ending alone is not enough; ".jsonl" must come before it, and the match is
    // case-sensitive.
    EXPECT_FALSE(is_compressed("a/b.zst"));

    const auto missing = open_rollout(neither);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_EQ(missing.error().message, "Codex rollout not found");
}

// The name alone decides: a ".jsonl.zst" name is decoded even beside its plain twin, a
// capitalised suffix is read as plain bytes, and a plain file named compressed opens and
// fails when read.
TEST_F(Rollouts, ExactOpenDecidesByNameAlone) {
    const auto plain = home_.write_rollout("t.jsonl", {"plain"});
    const auto zst = home_.write_zst("t.jsonl", {"decoded", "two"});
    auto reader = open_exact_rollout(zst);
    ASSERT_TRUE(reader.has_value());
    EXPECT_TRUE((*reader)->compressed());
    EXPECT_EQ(read_all(**reader), (std::vector<std::string>{"decoded", "two"}));
    EXPECT_FALSE((*reader)->error());

    // The same compressed name through the resolving route gives the plain twin's contents, in
    // contrast to the exact open above.
    auto via_plain = open_rollout(zst);
    ASSERT_TRUE(via_plain.has_value());
    EXPECT_EQ(read_all(**via_plain), std::vector<std::string>{"plain"});

    const auto upper = home_.session_path("u.jsonl.ZST");
    // The CRLF ending is stripped whole, and the last line is returned though no newline follows
    // it.
    tc::write_file(upper, "raw\r\nbytes");
    auto raw = open_exact_rollout(upper);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(read_all(**raw), (std::vector<std::string>{"raw", "bytes"}));

    const auto fake = home_.session_path("fake.jsonl.zst");
    tc::write_file(fake, "{\"type\":\"session_meta\"}\n");
    auto damaged = open_exact_rollout(fake);
    ASSERT_TRUE(damaged.has_value());
    EXPECT_TRUE(read_all(**damaged).empty());
    EXPECT_EQ((*damaged)->error(), "Unknown frame descriptor");

    auto dir = open_exact_rollout(dir_.path());
    ASSERT_FALSE(dir.has_value());
    // A directory fails at opening with its own code, so callers can tell it from a missing file.
    EXPECT_EQ(dir.error().code, EISDIR);
    EXPECT_TRUE(open_exact_rollout(home_.session_path("gone.jsonl")).error().not_found());
}

// Line numbers count every physical line; an empty line is passed over; invalid UTF-8 is
// flagged and reading goes on; a truncated stream ends with an error after the lines
// before the damage.
TEST_F(Rollouts, LinesAreNumberedFlaggedAndErrorsToldApart) {
    const auto path = home_.write_rollout("n.jsonl", {"one", "", "bad \xff byte", "four"});
    auto reader = open_exact_rollout(path);
    ASSERT_TRUE(reader.has_value());
    std::vector<std::pair<std::uint64_t, bool>> seen;
    while (auto line = (*reader)->next()) seen.emplace_back(line->number, line->valid_utf8);
    // The empty second line is not returned but still uses up number 2, so the sequence runs 1, 3,
    // 4.
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {3, false}, {4, true}}));
    EXPECT_FALSE((*reader)->error());

    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back("{\"i\":" + std::to_string(i) + "}");
    const auto cut = home_.write_zst("cut.jsonl", many, 40);
    auto truncated = open_exact_rollout(cut);
    ASSERT_TRUE(truncated.has_value());
    const auto lines = read_all(**truncated);
    // Any count below 3000 passes, because how many lines decode before the cut depends on the
    // compressed layout.
    EXPECT_LT(lines.size(), many.size());
    EXPECT_EQ((*truncated)->error(), std::string(util::ZstdSource::kTruncated));
}

}  // namespace
}  // namespace agents::codex::storage
