/*
 * Checks the answers a source gives when it overrides only what a test needs, then the lookup of
 * the real sources and some answers of the Codex one. The fixture pairs a scratch directory with a
 * stub source. Its tests write files there, pass their paths to the default methods, and compare
 * the results or exact error texts. The stubs answer through const methods and note what they were
 * asked in mutable fields, so a test can see which calls a default made on its behalf.
 */
#include "agents/source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "agents/codex/source.hpp"
#include "agents/fake_source.hpp"

namespace fs = std::filesystem;

namespace {

// A source that keeps every default and records what the defaults asked of it.
class DefaultsOnly final : public testing_support::StubSource {
  public:
    // Grows by one entry per read_session call. It is mutable because the overrides are const.
    mutable std::vector<std::string> read_paths;
    // Holds the arguments of the latest list_sessions call only, since each call overwrites the
    // last.
    mutable std::tuple<std::string, std::uint64_t, std::uint64_t, bool, bool> list_args;

    DefaultsOnly() : StubSource("test") {}

    // Gives the same two sessions whatever it is asked, so a caller's paging and flags show up
    // only in list_args.
    agents::Result<types::SessionPage> list_sessions(std::string_view key, std::uint64_t offset,
                                                     std::uint64_t limit, bool internal,
                                                     bool archived) const override {
        list_args = {std::string(key), offset, limit, internal, archived};
        types::SessionPage page;
        page.total = 2;
        page.sessions.resize(2);
        page.sessions[0].id = "s1";
        page.sessions[1].id = "s2";
        return page;
    }
    // Opens no file: the path is recorded and one user message returned, so tests may pass paths
    // that do not exist.
    agents::Result<std::vector<types::Msg>> read_session(std::string_view path) const override {
        read_paths.emplace_back(path);
        types::Msg m;
        m.role = "user";
        return std::vector<types::Msg>{m};
    }
};

// GoogleTest builds a new fixture object for each test, so src_ starts with empty records and no
// test sees another's calls.
class SourceDefaults : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep concurrent runs, and the tests within one run,
        // out of each other's files.
        dir_ = fs::temp_directory_path() /
               ("fw-source-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left. A path that does not
        // exist is no error for remove_all.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates the parent folders too, so a name such as "solo/a.jsonl" works, and replaces a file
    // that is already there.
    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written out before the caller gets the path. Binary mode keeps them as given.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }

    fs::path dir_;
    DefaultsOnly src_;
};

// The defaults fall into two groups. Operations a source has to support itself are refused with a
// fixed text, while checks, hooks and queries answer neutrally: success, zero, empty, or the given
// path unchanged. Callers can therefore run the delete and restore hooks on a source that defines
// none.
TEST_F(SourceDefaults, RefusalsAndNeutralAnswers) {
    EXPECT_EQ(src_.session_tree("a").error(), "此 agent 不支持会话树");
    EXPECT_EQ(src_.session_export_json("a").error(), "此 agent 不支持原始会话导出");
    EXPECT_EQ(src_.fork_session("p", "s", "t").error(), "此 agent 不支持 fork 会话");
    EXPECT_EQ(src_.fork_session_before_user_turn("p", "s", "t", 3).error(),
              "此 agent 不支持按用户轮次 fork 会话");
    EXPECT_TRUE(src_.validate_resume("s", "p").has_value());
    EXPECT_FALSE(src_.chat_command("s", "default", std::nullopt, std::nullopt, true));
    EXPECT_FALSE(src_.chat_turn_command({}));
    EXPECT_EQ(src_.chat_process_model(), 0);
    EXPECT_EQ(src_.context_usage("x"), types::UsageSummary{});
    EXPECT_TRUE(src_.discover_session_companions("x").empty());
    EXPECT_EQ(src_.watch_target("a/b.jsonl"), fs::path("a/b.jsonl"));
    // The plural form wraps the same single path that watch_target returns.
    EXPECT_EQ(src_.watch_targets("a/b.jsonl"), std::vector<fs::path>{fs::path("a/b.jsonl")});
    EXPECT_FALSE(src_.trash_metadata().has_value());
    EXPECT_TRUE(src_.before_soft_delete("x").has_value());
    EXPECT_TRUE(src_.after_soft_delete("x").has_value());
    EXPECT_TRUE(src_.after_restore("x").has_value());
}

TEST_F(SourceDefaults, ReadAtAndStatsDiscoveryDelegate) {
    // The leaf does not get through: the default falls back to read_session, which takes a path
    // alone, so the whole session is read.
    ASSERT_TRUE(src_.read_session_at("p.jsonl", "leaf-1"));
    EXPECT_EQ(src_.read_paths, std::vector<std::string>{"p.jsonl"});

    const auto sessions = src_.discover_stats_sessions("proj");
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_EQ((*sessions)[1].id, "s2");
    // Discovery is one list_sessions call for a single page: offset 0 and the largest 64-bit
    // limit, so no second page is needed, with internal and archived sessions both left out.
    EXPECT_EQ(src_.list_args,
              std::make_tuple(std::string("proj"), std::uint64_t{0},
                              std::numeric_limits<std::uint64_t>::max(), false, false));
}

// The time is in whole milliseconds since the epoch, and 0 stands for a file that cannot be found.
TEST_F(SourceDefaults, SourceMtime) {
    EXPECT_EQ(src_.source_mtime((dir_ / "missing.jsonl").string()), 0u);
    const std::string p = write("a.jsonl", "x");
    // The first entry is the access time, the second the modification time. Their fractions differ
    // so that a mix-up would show: 987,654,321 ns is cut to 987 ms, giving 1,700,000,000,987,
    // whereas the access time would end in 123.
    struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    EXPECT_EQ(src_.source_mtime(p), 1'700'000'000'987u);
}

TEST_F(SourceDefaults, ContainsText) {
    const std::string empty = write("empty.jsonl", "");
    const std::string mixed = write("mixed.jsonl", "xABCy\n");
    const std::string cjk = write("cjk.jsonl", "前缀 会话内容 ÄBC\n");
    const std::string greek = write("greek.jsonl", "{\"t\":\"ΣΊΣΥΦΟΣ ODYSSEUS\"}\n");
    // The byte 0xFF cannot occur in well-formed UTF-8. "abc" stands before it and "café" after it,
    // so the two needles test both sides of the bad byte.
    std::string bad_bytes = "abc \xff\n";
    const std::string invalid = write("invalid.jsonl", bad_bytes + "café\n");

    // An empty needle matches nothing, not even an empty file, unlike std::string::find, which
    // would report a match at 0.
    EXPECT_FALSE(src_.contains_text(empty, ""));
    EXPECT_FALSE(src_.contains_text(mixed, ""));
    EXPECT_TRUE(src_.contains_text(mixed, "abc"));
    EXPECT_FALSE(src_.contains_text(mixed, "abd"));
    EXPECT_FALSE(src_.contains_text((dir_ / "missing.jsonl").string(), "abc"));
    // CJK needle: the text is compared unchanged.
    EXPECT_TRUE(src_.contains_text(cjk, "会话"));
    // A non-ASCII needle with an ASCII letter: full lower-casing of the text (final sigma too).
    EXPECT_TRUE(src_.contains_text(cjk, "äbc"));
    // The capital sigma that ends the word lower-cases to "ς", not "σ". Mapping one character at a
    // time without looking at its neighbours would give "σ" and miss this needle.
    EXPECT_TRUE(src_.contains_text(greek, "σίσυφος od"));
    // Ill-formed bytes read as U+FFFD, as the transcript reads them: they cost neither
    // needle the rest of the file.
    EXPECT_TRUE(src_.contains_text(invalid, "café"));
    // The needle is in capitals and the text is not, so the needle has to be folded as well.
    EXPECT_TRUE(src_.contains_text(invalid, "ABC"));
    // Folding changes case only; the accent still counts, so "cafe" does not find "café".
    EXPECT_FALSE(src_.contains_text(invalid, "cafe"));
    // A needle whose characters case mapping changes is folded even without an ASCII
    // letter: the page lower-cases "Привет" in the query, not in the file.
    const std::string cyrillic = write("cyrillic.jsonl", "{\"t\":\"Привет, Мир\"}\n");
    EXPECT_TRUE(src_.contains_text(cyrillic, "привет"));
    EXPECT_TRUE(src_.contains_text(cyrillic, "привет, мир"));
    EXPECT_FALSE(src_.contains_text(cyrillic, "пока"));
}

TEST_F(SourceDefaults, ContainsTextAcrossReadChunks) {
    // A match that straddles the reader's 1 MiB chunks, on both search paths.
    std::string big(1 << 20, 'x');
    // Leaves 1,048,574 bytes of "x", two short of the chunk size. "NE" then ends the first chunk
    // and "EDLE" begins the second.
    big.resize(big.size() - 2);
    big += "NEEDLE é\n";
    const std::string p = write("big.jsonl", big);
    EXPECT_TRUE(src_.contains_text(p, "needle"));
    // The "é" makes the needle non-ASCII and so selects the other search path. The leading "x"
    // also moves the start of the match one byte further back into the first chunk.
    EXPECT_TRUE(src_.contains_text(p, "xneedle é"));
    EXPECT_FALSE(src_.contains_text(p, "needles"));
}

// Opening a FIFO for reading normally waits until a writer appears. None ever does here, so a
// blocking open would hang the test instead of failing it.
TEST_F(SourceDefaults, ContainsTextDoesNotBlockOnAFifo) {
    const fs::path fifo = dir_ / "pipe.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(src_.contains_text(fifo.string(), "abc"));
}

TEST_F(SourceDefaults, SessionPathAndStorageUnit) {
    const std::string file = write("a.jsonl", "{}\n");
    const std::string upper = write("a.JSONL", "{}\n");
    // A directory with the right extension passes the path check below, which looks at name and
    // existence but not at the kind of file.
    fs::create_directories(dir_ / "d.jsonl");

    EXPECT_TRUE(src_.validate_session_path(file));
    EXPECT_TRUE(src_.validate_session_path((dir_ / "d.jsonl").string()));
    // This file exists, so the refusal comes from the extension, which is compared with its case.
    EXPECT_EQ(src_.validate_session_path(upper).error(), "Not a JSONL file");
    EXPECT_EQ(src_.validate_session_path((dir_ / "none.jsonl").string()).error(),
              "Session file does not exist");

    const auto unit = src_.session_storage_unit(file);
    ASSERT_TRUE(unit);
    // By default the unit is the session file alone; the other two members stay empty and false.
    EXPECT_EQ(*unit, (agents::SessionStorageUnit{file, "", false}));
    EXPECT_EQ(src_.session_storage_unit(upper).error(), "Not a JSONL file");
}

TEST_F(SourceDefaults, ValidateRestoreTarget) {
    // The doubled slash is accepted, so the two are compared as paths and not as plain text. The
    // test creates neither file: the check does not ask for existence.
    EXPECT_TRUE(src_.validate_restore_target("/a/b.jsonl", "/a//b.jsonl", false));
    // This call also has differing paths and the flag set, each refused below with another text,
    // so the test for an absolute path comes first.
    EXPECT_EQ(src_.validate_restore_target("/a/b.jsonl", "a/b.jsonl", true).error(),
              "Restore target must be an absolute path");
    // Equal paths do not help once the flag is true: the default accepts false only.
    EXPECT_EQ(src_.validate_restore_target("/a/b.jsonl", "/a/b.jsonl", true).error(),
              "Invalid file-backed session restore target");
    EXPECT_EQ(src_.validate_restore_target("/a/b.jsonl", "/a/c.jsonl", false).error(),
              "Invalid file-backed session restore target");
    // Equal, absolute paths and a false flag leave the extension as the only ground for refusal.
    EXPECT_EQ(src_.validate_restore_target("/a/b.txt", "/a/b.txt", false).error(),
              "Restore target is not a JSONL file");
}

// Deletion removes the file and then its folder if nothing else is in it: "solo" goes with its
// only file, while "pair" stays because b.jsonl is still there.
TEST_F(SourceDefaults, HardDeleteSession) {
    const std::string only = write("solo/a.jsonl", "{}\n");
    ASSERT_TRUE(src_.hard_delete_session(only));
    EXPECT_FALSE(fs::exists(dir_ / "solo"));

    const std::string first = write("pair/a.jsonl", "{}\n");
    write("pair/b.jsonl", "{}\n");
    ASSERT_TRUE(src_.hard_delete_session(first));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(dir_ / "pair" / "b.jsonl"));

    EXPECT_EQ(src_.hard_delete_session((dir_ / "gone.jsonl").string()).error(),
              "Session file does not exist");
    // A directory that passes the name check is not removed as if it were a file.
    fs::create_directories(dir_ / "d.jsonl");
    const auto dir_result = src_.hard_delete_session((dir_ / "d.jsonl").string());
    ASSERT_FALSE(dir_result);
    // Only the prefix is compared, so the reason that follows it may differ between systems.
    EXPECT_TRUE(dir_result.error().starts_with("Failed to delete session: "));
    EXPECT_TRUE(fs::exists(dir_ / "d.jsonl"));
}

TEST_F(SourceDefaults, ChatEncodeInput) {
    const agents::ChatImageInput placed{"image/png", "QUJD", "[Image #1]"};
    const agents::ChatImageInput loose{"image/jpeg", "WFla", std::nullopt};
    const agents::ChatImageInput missing{"image/gif", "R0lG", "[Image #9]"};

    // Three rules show in the one result. The image without a placeholder goes to the front, ahead
    // of all text. The one whose placeholder is in the text goes right before it, and the
    // placeholder stays as a text part of its own. The one whose placeholder does not occur,
    // "[Image #9]", is left out.
    EXPECT_EQ(
        src_.chat_encode_input("see [Image #1] here", std::vector{placed, missing, loose}),
        R"({"message":{"content":[)"
        R"({"source":{"data":"WFla","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
        R"({"text":"see ","type":"text"},)"
        R"({"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"},)"
        R"({"text":"[Image #1]","type":"text"},)"
        R"({"text":" here","type":"text"}],"role":"user"},"type":"user"})");
    // Empty text adds no text part, so the content is an empty array.
    EXPECT_EQ(src_.chat_encode_input("", {}),
              R"({"message":{"content":[],"role":"user"},"type":"user"})");

    // Two images on one placeholder: the second overlaps the first and is dropped; text
    // escapes follow the compact JSON rules.
    const agents::ChatImageInput again{"image/png", "Wlla", "[Image #1]"};
    // The input holds a real tab and real quotes. The expected value is a raw string, so its
    // backslashes are the ones that appear in the JSON.
    EXPECT_EQ(
        src_.chat_encode_input("[Image #1]\t\"q\"", std::vector{placed, again}),
        R"({"message":{"content":[)"
        R"({"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"},)"
        R"({"text":"[Image #1]","type":"text"},)"
        R"({"text":"\t\"q\"","type":"text"}],"role":"user"},"type":"user"})");
}

// Names are matched exactly: another case, a blank on either side or an empty name is refused, and
// the error repeats the name unchanged.
TEST(AgentSelection, KnownAndUnknownAgents) {
    const auto claude = agents::source("claude");
    ASSERT_TRUE(claude);
    EXPECT_EQ((*claude)->name(), "claude");
    const auto codex = agents::source("codex");
    ASSERT_TRUE(codex);
    EXPECT_EQ((*codex)->name(), "codex");

    for (const std::string bad : {"Claude", " claude", "", "pi", "codex "}) {
        const auto r = agents::source(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Unknown agent: " + bad);
    }
}

// The default collection of the statistics: every project's sessions in order, those
// modified before the lower bound left out, a project that cannot be discovered counted
// and skipped, and nothing more asked once the caller says stop.
TEST(SourceStatsDefaults, CollectsEveryProjectsSessions) {
    // Overrides just the two steps the default collection is built from, listing the projects and
    // discovering each one's sessions.
    class TwoProjects final : public testing_support::StubSource {
      public:
        agents::Result<std::vector<types::ProjectInfo>> list_projects(
            bool internal, bool archived) const override {
            // Fails the test from inside the call if the collection ever asks for internal or
            // archived projects.
            EXPECT_FALSE(internal || archived);
            std::vector<types::ProjectInfo> out(3);
            out[0].dir_name = "a";
            out[0].display_path = "/w/a";
            // The failing project stands between two good ones, so the sessions of "b" prove that
            // the loop went on after the error.
            out[1].dir_name = "broken";
            out[2].dir_name = "b";
            out[2].display_path = "/w/b";
            return out;
        }
        agents::Result<std::vector<types::SessionMeta>> discover_stats_sessions(
            std::string_view key) const override {
            // Recorded before the failure is returned, so a project that cannot be read counts as
            // asked too.
            asked.emplace_back(key);
            if (key == "broken") return std::unexpected(std::string("unreadable"));
            std::vector<types::SessionMeta> out(2);
            out[0].id = std::string(key) + "-old";
            out[0].modified = 10;
            out[1].id = std::string(key) + "-new";
            out[1].modified = 20;
            return out;
        }
        mutable std::vector<std::string> asked;
    };
    const TwoProjects src;
    const auto all = src.collect_stats_sessions(std::nullopt, [] { return true; });
    ASSERT_TRUE(all);
    EXPECT_EQ(all->failed_projects, 1u);
    std::vector<std::string> seen;
    for (const auto& s : all->sessions)
        seen.push_back(s.meta.id + "@" + s.project_key + ":" + s.project_label);
    // The project key comes from dir_name and the label from display_path.
    EXPECT_EQ(seen, (std::vector<std::string>{"a-old@a:/w/a", "a-new@a:/w/a", "b-old@b:/w/b",
                                              "b-new@b:/w/b"}));
    EXPECT_TRUE(all->sessions[0].segment_paths.empty());

    // The bound is inclusive: sessions modified at 20 stay and those at 10 go, which leaves
    // "a-new" and "b-new".
    const auto recent = src.collect_stats_sessions(20, [] { return true; });
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->sessions.size(), 2u);
    EXPECT_EQ(recent->sessions[1].meta.id, "b-new");

    // The two collections above have already filled the list.
    src.asked.clear();
    int calls = 0;
    // The callback answers true on its first call (1 < 2) and false on its second, so "a" is
    // discovered and "broken" is never asked. Stopping is no error: the two sessions gathered so
    // far are returned.
    const auto stopped = src.collect_stats_sessions(std::nullopt, [&] { return ++calls < 2; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(src.asked, std::vector<std::string>{"a"});
    EXPECT_EQ(stopped->sessions.size(), 2u);

    // One file is one session by default; the statistics read only what the sandbox allows.
    EXPECT_TRUE(src.session_files("/w/a/s.jsonl")->empty());
    agents::StatsSession outside;
    outside.meta.path = "/nowhere/s.jsonl";
    EXPECT_FALSE(src.read_stats(outside));
}

TEST(AgentSelection, EveryAgentInOrder) {
    std::vector<std::string> names;
    for (const auto& source : agents::all_sources()) names.push_back(source->name());
    EXPECT_EQ(names, (std::vector<std::string>{"claude", "codex"}));
    // The form of std::equal with four iterators also compares the lengths, so a missing or an
    // extra name fails.
    EXPECT_TRUE(std::equal(names.begin(), names.end(), agents::agent_names().begin(),
                           agents::agent_names().end()));
    EXPECT_TRUE(agents::is_agent("codex"));
    for (const std::string_view bad : {"Claude", "", "codex ", "pi"})
        EXPECT_FALSE(agents::is_agent(bad)) << bad;
}

TEST(AgentCommandTest, ArgChains) {
    agents::AgentCommand cmd{"codex", {}, {}};
    // arg() has to return the command itself. If it returned a copy, "abc" would be added to the
    // copy and cmd would hold "resume" alone.
    cmd.arg("resume").arg("abc");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"resume", "abc"}));
    EXPECT_TRUE(cmd.cwd.empty());
}

TEST(CodexSourceTest, DefaultAnswersAndCommandLines) {
    const agents::codex::CodexSource codex;
    // A thread known only to the databases has no turns to count.
    EXPECT_TRUE(codex.read_turns("codex://abc")->empty());
    // Codex replaces the default answer of 0 here, whereas session_tree below keeps the default
    // refusal.
    EXPECT_EQ(codex.chat_process_model(), 2);
    EXPECT_EQ(codex.resume_command("t1"), (agents::AgentCommand{"codex", {"resume", "t1"}, {}}));
    EXPECT_EQ(codex.new_session_command(), (agents::AgentCommand{"codex", {}, {}}));
    EXPECT_FALSE(codex.metadata_fingerprint("codex://abc"));
    EXPECT_EQ(codex.session_tree("x").error(), "此 agent 不支持会话树");
}

}  // namespace
