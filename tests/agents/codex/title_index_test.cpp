#include "agents/codex/title_index.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/codex_home.hpp"
#include "support/temp_env.hpp"

namespace agents::codex {
namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;

class TitleIndexTest : public ::testing::Test {
  protected:
    void write(std::string_view text) {
        tc::write_file(home_.root() / "session_index.jsonl", text);
    }
    TitleIndex load() const { return load_title_index_in(home_.root()); }
    test_support::TempDir dir_;
    tc::CodexHome home_{dir_.path() / "codex"};
};

TEST_F(TitleIndexTest, MissingOrUnopenableFileIsEmpty) {
    EXPECT_TRUE(load().empty());
    fs::create_directories(home_.root() / "session_index.jsonl");
    EXPECT_TRUE(load().empty());
}

// The last record of an id wins, whatever its time; blank names, empty or non-text ids and
// non-JSON lines are skipped; extra members are ignored.
TEST_F(TitleIndexTest, LastUsableRecordWins) {
    write(R"({"id":"a","thread_name":"First","updated_at":"2025-03-01T12:00:00.123Z"})"
          "\n"
          R"({"id":"a","thread_name":"  Second  name  ","updated_at":"2020-01-01T00:00:00Z"})"
          "\n"
          R"({"id":"a","thread_name":"   ","updated_at":"2026-01-01T00:00:00Z"})"
          "\n"
          R"({"id":"","thread_name":"empty id"})"
          "\n"
          R"({"id":7,"thread_name":"number id"})"
          "\n"
          "not json\n\n"
          R"({"id":"b","thread_name":"No time","session_id":"x"})"
          "\r\n"
          R"({"id":"c","thread_name":"Bad time","updated_at":"yesterday"})"
          "\n"
          R"({"id":"d","thread_name":"Cut)");
    const auto index = load();
    ASSERT_EQ(index.size(), 3u);
    EXPECT_EQ(index.at("a"), (TitleIndexEntry{"Second  name", 1'577'836'800'000}));
    EXPECT_EQ(index.at("b"), (TitleIndexEntry{"No time", std::nullopt}));
    EXPECT_EQ(index.at("c"), (TitleIndexEntry{"Bad time", std::nullopt}));
}

TEST_F(TitleIndexTest, InvalidUtf8EndsTheReading) {
    write(R"({"id":"a","thread_name":"Kept"})"
          "\n"
          "{\"id\":\"b\",\"thread_name\":\"\xff\"}\n"
          R"({"id":"c","thread_name":"Never read"})"
          "\n");
    const auto index = load();
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index.at("a").thread_name, "Kept");
}

// The index is opened by its canonical path: a link inside the home is followed to its
// file, and the read does not pass through a link component afterwards.
TEST_F(TitleIndexTest, LinkedIndexIsReadThroughItsTarget) {
    tc::write_file(dir_.path() / "elsewhere.jsonl", R"({"id":"a","thread_name":"Linked"})"
                                                    "\n");
    fs::create_symlink(dir_.path() / "elsewhere.jsonl", home_.root() / "session_index.jsonl");
    EXPECT_EQ(load().at("a").thread_name, "Linked");
}

}  // namespace
}  // namespace agents::codex
