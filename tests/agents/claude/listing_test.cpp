/*
 * Checks how recorded Claude sessions on disk become the project and session listings:
 * directory-name encoding, the climb from a recorded directory to its project path, the field
 * probe, the session scan and its cache, paging, and the title fingerprint. Tests that touch
 * sessions build a ClaudeHome, add or re-date files in it, then call either the free functions or
 * the object from agents::source("claude"). Listings are ordered by modification time, so the
 * order tests set file ages explicitly before listing. The scan cache outlives a single test,
 * which is why the test that counts its entries clears it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "agents/claude/claude_home.hpp"
#include "agents/claude/layout.hpp"
#include "agents/claude/scan.hpp"
#include "agents/source.hpp"
#include "support/files.hpp"
#include "util/path_text.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using claude_test::ClaudeHome;

// Ages the file relative to the current clock. Files made in quick succession could otherwise have
// nearly equal times, and the newest-first checks would depend on how fast the fixture was
// written.
void set_mtime(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

using test_support::write_file;

TEST(ProjectPath, Encoding) {
    // Slashes, backslashes and the drive colon turn into dashes, so "C:\work\x" gets two in a row
    // after the C. The doubled slash of "//srv" gives a single dash, while dots, underscores and
    // spaces stay as they are.
    EXPECT_EQ(agents::claude::encode_project_path("/Users/ann/proj"), "-Users-ann-proj");
    EXPECT_EQ(agents::claude::encode_project_path("C:\\work\\x"), "C--work-x");
    EXPECT_EQ(agents::claude::encode_project_path("//srv/my.app_1 x"), "-srv-my.app_1 x");
    EXPECT_EQ(agents::claude::encode_project_path(""), "-");
}

TEST(Projects, FixtureHomeIsListedNewestFirst) {
    ClaudeHome home;
    // The newest session sets a project's place in the list. The ages give the worktree 10
    // seconds, the main project 40 (the least of 50, 40 and 60) and the last project 100, which is
    // the order checked below.
    set_mtime(home.session("-Users-ann-proj", "sess-main.jsonl"), 50);
    set_mtime(home.session("-Users-ann-proj", "sess-compact.jsonl"), 40);
    set_mtime(home.session("-Users-ann-proj", "sess-scan.jsonl"), 60);
    set_mtime(home.session("-Users-ann-proj--claude-worktrees-feature-x", "w1.jsonl"), 10);
    set_mtime(home.session("-srv-no-cwd", "n1.jsonl"), 100);
    // Not projects: a link to a directory, links named *.jsonl, other files.
    fs::create_directory_symlink(home.project("-srv-no-cwd"), home.projects() / "-linked");
    fs::create_symlink(home.session("-srv-no-cwd", "n1.jsonl"),
                       home.project("-srv-notes") / "x.jsonl");

    auto source = agents::source("claude");
    ASSERT_TRUE(source);
    auto projects = (*source)->list_projects(false, false);
    ASSERT_TRUE(projects) << projects.error();
    // The three directories dated above are the whole list. Neither "-linked" nor "-srv-notes",
    // whose x.jsonl is only a link, may add a fourth entry.
    ASSERT_EQ(projects->size(), 3u);
    const auto& wt = (*projects)[0];
    // The worktree directory stays an entry of its own. Its name divides at "--claude-worktrees-"
    // into the parent's directory name and the worktree's name.
    EXPECT_EQ(wt.dir_name, "-Users-ann-proj--claude-worktrees-feature-x");
    EXPECT_EQ(wt.parent_dir_name, "-Users-ann-proj");
    EXPECT_EQ(wt.worktree_name, "feature-x");
    const auto& main = (*projects)[1];
    EXPECT_EQ(main.dir_name, "-Users-ann-proj");
    EXPECT_EQ(main.display_path,
              "/Users/ann/proj");  // a session in a subdirectory shows the project
    EXPECT_EQ(main.session_count, 3u);
    EXPECT_FALSE(main.exists);
    EXPECT_FALSE(main.bookmarked);
    EXPECT_FALSE(main.parent_dir_name);
    // The project takes the time of sess-compact, the newest of its three sessions at 40 seconds,
    // not that of the first file found.
    EXPECT_EQ(main.last_modified,
              util::mtime_millis(home.session("-Users-ann-proj", "sess-compact.jsonl")));
    const auto& nocwd = (*projects)[2];
    // The expected path is the directory name with its dashes read as slashes.
    EXPECT_EQ(nocwd.display_path, "/srv/no/cwd");
}

TEST(Projects, LastCwdOfTheFirstFileWinsAndExistenceIsChecked) {
    ClaudeHome home;
    fs::path real = home.root() / "work" / "app";
    fs::create_directories(real);
    // The directory is named after a path that really exists under the temporary root. The
    // recorded path then encodes to the directory name at once, and the existence check has
    // something to find.
    std::string dir = agents::claude::encode_project_path(real.string());
    write_file(home.session(dir, "a.jsonl"),
               "{\"cwd\":\"/elsewhere\"}\n{\"cwd\":\"" + real.string() + "\"}\n");
    auto projects = agents::claude::list_projects_in(home.projects());
    ASSERT_TRUE(projects);
    // The fixture home holds other projects as well, so the entry is looked up by name and not by
    // position.
    auto it = std::find_if(projects->begin(), projects->end(),
                           [&](const auto& p) { return p.dir_name == dir; });
    ASSERT_NE(it, projects->end());
    EXPECT_EQ(it->display_path, real.string());
    EXPECT_TRUE(it->exists);
}

TEST(Projects, MissingRootIsEmptyOtherFailuresAreErrors) {
    // A root that is not there counts as having no projects and is a success with an empty list.
    // Callers can't tell it from an existing root without projects.
    auto none = agents::claude::list_projects_in("/definitely/not/here");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ClaudeHome home;
    // A regular file stands in for the root here. It exists but can't be read as a directory, so
    // the call must fail and not pass for an empty list.
    auto file = agents::claude::list_projects_in(home.session("-srv-no-cwd", "n1.jsonl"));
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().starts_with("Failed to read project directory: "));
}

// The display path walk as first written: every ancestor found again and
// encoded whole. The linear walk must pick the same path.
std::string display_path_by_full_walk(const std::string& candidate, std::string_view dir_name) {
    std::string_view p = candidate;
    for (;;) {
        // The walk starts at the full path and goes upwards, so the longest matching ancestor is
        // returned. For "/Users/ann/proj/sub" in "-Users-ann-proj" the first try encodes to
        // "-Users-ann-proj-sub" and fails, and its parent matches.
        if (agents::claude::encode_project_path(p) == dir_name) return std::string(p);
        auto parent = util::parent_text(p);
        // The second test ends the loop at a path that is its own parent, which would otherwise
        // repeat forever.
        if (!parent || *parent == p) break;
        p = *parent;
    }
    // Without a match the recorded path comes back unchanged: "/Users/ann" in "-Users-ann-proj"
    // stays "/Users/ann", since going up only makes the encoding shorter.
    return candidate;
}

TEST(Projects, DisplayPathWalk) {
    // A row is a recorded path and a directory name. The expected result is not written down
    // because the full walk above computes it, so a new spelling needs only these two strings. The
    // rows mix repeated slashes, dot segments, relative paths, a drive letter and bytes that are
    // not UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"/Users/ann/proj/sub", "-Users-ann-proj"},
        {"/Users/ann/proj", "-Users-ann-proj"},
        {"/Users/ann/proj/", "-Users-ann-proj"},
        {"//Users//ann/./proj/sub/..", "-Users-ann-proj"},
        {"/Users/ann", "-Users-ann-proj"},
        {"/", "-"},
        {"/a", "-"},
        {"a/b", "-"},
        {"a/b", "-a"},
        {"./a/b", "-."},
        {"C:/work/x/y", "C--work-x"},
        {"/caf\xc3\xa9/x", "-caf\xc3\xa9"},
        {"/caf\xe9/x", "-caf\xef\xbf\xbd"},
        {"", "-"},
        {"/srv/no/cwd", "-srv-no-cwd"},
        {"./.", "-"},
        {"/./.", "-"},
        {"./a", "-."},
        {"a//./b//", "-a"},
        {"/..", "-"},
        {"../x", "-.."},
        {"x/../y", "-x-.."},
        {"///", "-"},
    };
    for (const auto& [candidate, dir] : cases) {
        EXPECT_EQ(agents::claude::detail::resolve_display_path(candidate, dir),
                  display_path_by_full_walk(candidate, dir))
            << candidate << " in " << dir;
    }
}

// A recorded "cwd" of a megabyte used to be encoded again for each of its
// ancestors.
TEST(Projects, LongRecordedCwd) {
    ClaudeHome home;
    // The path grows by two bytes a turn to exactly 1,048,576 bytes, or 524,288 levels. Encoding
    // each ancestor from scratch would go through about 275 billion bytes, so a return to that
    // method shows up as a test that hardly finishes.
    std::string cwd;
    while (cwd.size() < (1u << 20)) cwd += "/a";
    write_file(home.session("-a-a", "long.jsonl"), "{\"cwd\":\"" + cwd + "\"}\n");
    auto projects = agents::claude::list_projects_in(home.projects());
    ASSERT_TRUE(projects);
    auto it = std::find_if(projects->begin(), projects->end(),
                           [](const auto& p) { return p.dir_name == "-a-a"; });
    ASSERT_NE(it, projects->end());
    // Only the second level from the top encodes to "-a-a", so the walk has to climb nearly the
    // whole path to find it.
    EXPECT_EQ(it->display_path, "/a/a");
    // No ancestor encodes to "-b". This is the longest walk, through to the top, and it must give
    // back its input.
    EXPECT_EQ(agents::claude::detail::resolve_display_path(cwd, "-b"), cwd);
}

TEST(Probe, FirstOccurrenceOnly) {
    using agents::claude::json_str_field_prefix;
    EXPECT_EQ(json_str_field_prefix(R"({"type" : "user"})", "type"), "user");
    EXPECT_EQ(json_str_field_prefix(R"({"cwd":"a\"b\u0041\n"})", "cwd"), "a\"bA\n");
    // The probe goes by position in the text and not by nesting, so the "type" inside "message" is
    // found before the record's own.
    EXPECT_EQ(json_str_field_prefix(R"({"message":{"type":"message"},"type":"user"})", "type"),
              "message");
    // When the first "type" holds a number the answer is nothing. The search does not go on to the
    // later string.
    EXPECT_FALSE(json_str_field_prefix(R"({"type":7,"x":{"type":"user"}})", "type"));
    // A value cut off before its closing quote is no value, so a reader of a truncated prefix
    // never gets half a word.
    EXPECT_FALSE(json_str_field_prefix(R"({"type":"us)", "type"));
    // Half a surrogate pair reads as U+FFFD, as in every reader.
    EXPECT_EQ(json_str_field_prefix(R"({"type":"\ud800"})", "type"), "\xef\xbf\xbd");
    EXPECT_FALSE(json_str_field_prefix(R"({"kind":"user"})", "type"));
}

// The name is found wherever it stands against the blocks the search looks at, behind near
// misses (a name that only starts the same, one without its closing quote, a quote before
// another letter), and not in a text cut anywhere inside it.
TEST(Probe, TheNameAtEveryPosition) {
    using agents::claude::json_str_field_prefix;
    // Ten characters long, ending in the quote that closes the value. The ten cuts tried below,
    // after 0 to 9 of them, all lose at least that quote and must find nothing.
    const std::string member = R"("cwd":"/w")";
    for (const std::string_view decoy :
         {"", R"("cw")", R"("cwdx")", R"("c")", R"("Cwd")", "\"\""}) {
        // Moves the name through 41 starting offsets for each of the six decoys, which makes 246
        // texts and 2,460 cut ones.
        for (std::size_t pad = 0; pad <= 40; ++pad) {
            const std::string head = std::string(pad, ' ') + std::string(decoy);
            // The second member shows up a search that runs past the first match: it would answer
            // "/second" in place of "/w".
            const std::string text = head + member + ",\"cwd\":\"/second\"";
            EXPECT_EQ(json_str_field_prefix(text, "cwd"), "/w") << text;
            for (std::size_t cut = head.size(); cut < head.size() + member.size(); ++cut)
                EXPECT_FALSE(json_str_field_prefix(text.substr(0, cut), "cwd"))
                    << text.substr(0, cut);
        }
    }
    EXPECT_EQ(json_str_field_prefix(R"(x"":"e")", ""), "e");
}

TEST(Scan, FixtureSessions) {
    ClaudeHome home;
    auto scan = agents::claude::scan(home.session("-Users-ann-proj", "sess-scan.jsonl"));
    EXPECT_EQ(scan.id, "sess-scan");
    // Records count by their own "type" wherever it stands: the prompt whose "type" lies
    // beyond its first 4 KiB is the first genuine prompt and gives the title, and the
    // assistant record whose "message" holds a "type" first is counted too.
    EXPECT_EQ(scan.title, std::string(100, 'x'));
    EXPECT_EQ(scan.message_count, 7u);  // four user prompts, two assistant, one queued command
    // The scan reports the directory as recorded, here a subdirectory. Climbing from it to the
    // project path is left to the project listing.
    EXPECT_EQ(scan.cwd, "/Users/ann/proj/sub");
    EXPECT_EQ(scan.created, "2025-03-03T08:00:00.000Z");
    EXPECT_EQ(scan.codex_app_first_page_size, 50u);

    auto main = agents::claude::scan(home.session("-Users-ann-proj", "sess-main.jsonl"));
    EXPECT_EQ(main.title, "Login expiry fix");
    EXPECT_EQ(main.message_count, 17u);

    auto compact = agents::claude::scan(home.session("-Users-ann-proj", "sess-compact.jsonl"));
    EXPECT_EQ(compact.title, "theme-bot");  // agent names share the custom title's slot

    auto sub = agents::claude::scan(home.project("-Users-ann-proj") / "sess-main" / "subagents" /
                                    "agent-abc123.jsonl");
    // A subagent's file takes the id of the session whose directory it lies in, so file_name is
    // what tells such files apart.
    EXPECT_EQ(sub.id, "sess-main");
    EXPECT_EQ(sub.file_name, "agent-abc123.jsonl");

    // A file that does not exist still gives a result, with a placeholder title and zero counts,
    // so callers get no error to handle. The repeated suffix shows that both ".jsonl" endings are
    // removed from the id.
    auto missing = agents::claude::scan(home.session("-srv-no-cwd", "gone.jsonl.jsonl"));
    EXPECT_EQ(missing.id, "gone");
    EXPECT_EQ(missing.title, "(untitled session)");
    EXPECT_EQ(missing.message_count, 0u);
    EXPECT_EQ(missing.size, 0u);
}

TEST(Scan, TitlesAndTheCache) {
    ClaudeHome home;
    fs::path f = home.session("-srv-no-cwd", "t.jsonl");
    write_file(f, R"({"type":"custom-title","customTitle":"First"})"
                  "\n"
                  R"({"type":"custom-title","customTitle":"Second"})"
                  "\n");
    auto a = agents::claude::scan(f);
    // Of several title records the later one wins, and such records do not count as messages.
    EXPECT_EQ(a.title, "Second");
    EXPECT_EQ(a.message_count, 0u);

    // Same size and time: served from the cache, even though the bytes differ.
    auto t = fs::last_write_time(f);
    // The same two records in reverse order keep the size identical to the byte. With the time put
    // back as well, the cache has nothing left by which to notice the change.
    write_file(f, R"({"type":"custom-title","customTitle":"Second"})"
                  "\n"
                  R"({"type":"custom-title","customTitle":"First"})"
                  "\n");
    fs::last_write_time(f, t);
    EXPECT_EQ(agents::claude::scan(f).title, "Second");
    // Touching it forces a new scan.
    fs::last_write_time(f, t + std::chrono::seconds(1));
    EXPECT_EQ(agents::claude::scan(f).title, "First");
}

TEST(Scan, SlashCommandTitlesItsSessionAsTyped) {
    // The user records Claude Code writes for a slash command, newer and older order.
    const std::string newer =
        R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/srv/todo",)"
        R"("sessionId":"s1","version":"2.0.14","gitBranch":"main","type":"user","message":{"role":"user",)"
        R"("content":"<command-message>orchestrator is running…</command-message>\n<command-name>/orchestrator)"
        R"(</command-name>\n<command-args>create TODO app by Next.js</command-args>"},"uuid":"c1",)"
        R"("timestamp":"2026-12-15T10:00:00.000Z"})";
    const std::string older =
        R"({"type":"user","cwd":"/srv/todo","message":{"role":"user","content":"<command-name>/review</command-name>)"
        R"(\n            <command-message>review</command-message>\n            <command-args></command-args>"},)"
        R"("uuid":"c2","timestamp":"2026-12-15T10:00:00.000Z"})";
    // Other text around the tags is an ordinary prompt: its markup is dropped as before.
    const std::string mixed =
        R"({"type":"user","message":{"role":"user","content":"run <command-name>/x</command-name> now"},)"
        R"("uuid":"c3","timestamp":"2026-12-15T10:00:00.000Z"})";
    // A record made only of command tags is titled by the command name and its arguments, without
    // the "is running" message. With no arguments the title is the name alone, with no space after
    // it.
    const std::pair<std::string, std::string> cases[] = {
        {newer, "/orchestrator create TODO app by Next.js"},
        {older, "/review"},
        {mixed, "run /x now"},
    };
    ClaudeHome home;
    int n = 0;
    for (const auto& [line, title] : cases) {
        // A new file name for each case keeps a cached scan of an earlier case from answering.
        fs::path f = home.session("-srv-todo", "slash" + std::to_string(n++) + ".jsonl");
        write_file(f, line + "\n");
        EXPECT_EQ(agents::claude::scan(f).title, title) << line;
    }
}

// The listing's directory is the last one the records name that reads as text, whether it
// changes, comes back, is written with escapes or cannot be decoded.
TEST(Scan, TheLastDirectoryNamedWins) {
    // The directory goes into the record unescaped, so a row can carry a JSON escape or a broken
    // one just as it would stand in the file.
    const auto record = [](std::string_view cwd) {
        return R"({"type":"user","cwd":")" + std::string(cwd) +
               R"(","message":{"role":"user","content":"hi"}})" + std::string("\n");
    };
    const std::pair<std::vector<std::string_view>, std::optional<std::string>> cases[] = {
        {{"/a", "/a", "/a"}, "/a"},
        {{"/a", "/b", "/a"}, "/a"},
        {{"/a", "/b"}, "/b"},
        {{"/a", R"(/\u0062)", "/b"}, "/b"},
        {{R"(/\u0062)", "/a", R"(/\u0062)"}, "/b"},
        {{"/a", R"(/\x)", R"(/\x)"}, "/a"},
        {{"", "/a", ""}, ""},
        {{R"(/\x)"}, std::nullopt},
    };
    ClaudeHome home;
    int n = 0;
    for (const auto& [dirs, cwd] : cases) {
        fs::path f = home.session("-srv-dirs", "d" + std::to_string(n++) + ".jsonl");
        std::string text;
        for (std::string_view dir : dirs) text += record(dir);
        write_file(f, text);
        EXPECT_EQ(agents::claude::scan(f).cwd, cwd) << text;
    }
}

TEST(Scan, CacheTrimsToFifteenThousand) {
    // The cache is shared by the whole process. Entries left by earlier tests would change the
    // count checked below.
    agents::claude::clear_scan_cache();
    ClaudeHome home;
    for (int i = 0; i < 20'001; ++i)
        agents::claude::scan(home.projects() / ("nope-" + std::to_string(i) + ".jsonl"));
    // These files do not exist, yet their scans are cached too. After 20,001 different paths
    // exactly 15,000 entries are left.
    EXPECT_EQ(agents::claude::scan_cache_size(), 15'000u);
    agents::claude::clear_scan_cache();
}

TEST(Sessions, PagingAndOrder) {
    ClaudeHome home;
    auto p = home.project("-Users-ann-proj");
    // Newest first, the order is scan, compact, main. The link and the text file added below must
    // not show up in it or in the total.
    set_mtime(p / "sess-main.jsonl", 30);
    set_mtime(p / "sess-compact.jsonl", 20);
    set_mtime(p / "sess-scan.jsonl", 10);
    fs::create_symlink(p / "sess-main.jsonl", p / "link.jsonl");
    write_file(p / "notes.txt", "x");

    // agents::source returns a temporary, so the object is moved out of it to stay alive for the
    // calls that follow.
    auto source = std::move(*agents::source("claude"));
    auto page = source->list_sessions("-Users-ann-proj", 1, 1, false, false);
    ASSERT_TRUE(page) << page.error();
    // The total counts the project's sessions and not those on the page, which holds one of three:
    // compact, at position 1 counting from zero.
    EXPECT_EQ(page->total, 3u);
    ASSERT_EQ(page->sessions.size(), 1u);
    EXPECT_EQ(page->sessions[0].id, "sess-compact");
    EXPECT_EQ(page->sessions[0].path, (p / "sess-compact.jsonl").string());

    auto all = source->list_sessions("-Users-ann-proj", 0, 10, false, false);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->sessions.size(), 3u);
    EXPECT_EQ(all->sessions[0].id, "sess-scan");
    EXPECT_EQ(all->sessions[2].id, "sess-main");

    // Starting past the end is no error: the page is empty and the total still tells the caller
    // how many sessions there are.
    auto beyond = source->list_sessions("-Users-ann-proj", 5, 10, false, false);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->total, 3u);
    EXPECT_TRUE(beyond->sessions.empty());

    // An unknown project directory is an error here, whereas a missing projects root is just an
    // empty list.
    auto missing = source->list_sessions("-nope", 0, 10, false, false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to read session directory: "));
}

TEST(Fingerprint, LatestTitleNearTheEnd) {
    ClaudeHome home;
    fs::path f = home.session("-srv-no-cwd", "fp.jsonl");
    write_file(f, R"({"type":"custom-title","customTitle":"a"})"
                  "\n"
                  R"({"type":"agent-name","agentName":"  "})"
                  "\r\n");
    // The agent name comes last and so beats the custom title. Its two spaces are returned
    // untrimmed, and the "\r\n" ending does not get in the way.
    EXPECT_EQ(agents::claude::metadata_fingerprint(f), "  ");
    EXPECT_FALSE(agents::claude::metadata_fingerprint(home.session("-srv-no-cwd", "n1.jsonl")));

    // Exactly 256 KiB: read whole, the first line counts.
    std::string first = R"({"type":"custom-title","customTitle":"head"})"
                        "\n";
    // The title line takes 45 bytes and the closing line break one, so 262,098 filler bytes bring
    // the file to exactly 262,144.
    std::string filler(262144 - first.size() - 1, 'x');
    write_file(f, first + filler + "\n");
    ASSERT_EQ(fs::file_size(f), 262144u);
    EXPECT_EQ(agents::claude::metadata_fingerprint(f), "head");
    // One byte more: the partial first line is dropped.
    write_file(f, first + filler + "\n\n");
    // At 262,145 bytes, the last 256 KiB begin at the second byte, inside the title line. That
    // line held the only title, so nothing is found.
    EXPECT_FALSE(agents::claude::metadata_fingerprint(f));
}

}  // namespace
