// Agent files shaped to hurt only when huge: a line of a hundred megabytes and more, a sparse
// file of gigabytes without a line feed, a zstd stream of a few kilobytes that stands for a
// gigabyte of empty lines. The files are made here; each agent's commands then run over
// them in a child process of this test program (the test "HostileChild.DISABLED_Run"),
// which resets its peak memory (VmHWM) before each command, so that what each reports is
// its own. The child must live, give the answers of the lines it could read, and no command
// may take more than a small multiple of the line bound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agents/search.hpp"
#include "agents/source.hpp"
#include "support/child_report.hpp"
#include "support/codex_home.hpp"
#include "support/temp_env.hpp"
#include "util/line_reader.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = test_support::codex;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Larger than the line bound, as the lines that exhausted memory were.
constexpr std::uint64_t kHugeLine = 150 * kMiB;
constexpr std::uint64_t kSparse = (std::uint64_t{2} << 30) + 1;
constexpr std::uint64_t kBombLines = std::uint64_t{1} << 30;

using test_support::kMeasuresMemory;

// What one command may take beyond what the process held when it began.
constexpr std::uint64_t kMemoryBound = 3 * util::kMaxLineBytes;

// A line made of `head`, `fill` bytes of 'a' and `tail`, written without holding it.
void append_huge_line(const fs::path& path, std::string_view head, std::uint64_t fill,
                      std::string_view tail) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << head;
    const std::string chunk(kMiB, 'a');
    for (std::uint64_t done = 0; done < fill; done += chunk.size()) {
        out.write(chunk.data(),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), fill - done)));
    }
    out << tail;
}

void append_lines(const fs::path& path, const std::vector<std::string>& lines) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (const auto& line : lines) out << line << "\n";
}

// A file of `size` bytes that takes next to no disk: `head`, then NUL bytes and no line
// feed to the end.
void make_sparse(const fs::path& path, std::uint64_t size, std::string_view head = {}) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

using Report = test_support::ChildReport;

Report run_child(const std::string& scenario, const fs::path& dir) {
    return test_support::run_test_child(
        "HostileChild.DISABLED_Run",
        {"FW_HOSTILE_SCENARIO=" + scenario, "FW_HOSTILE_DIR=" + dir.native()}, "HOSTILE ");
}

void say(const std::string& key, const std::string& value) {
    test_support::child_say("HOSTILE ", key, value);
}

// Runs one command as a step: its time and how far its peak rose above where it began.
template <class Command>
void step(const std::string& name, Command&& command) {
    test_support::measured_step("HOSTILE ", name, std::forward<Command>(command));
}

std::string texts_of(const std::vector<types::Msg>& messages) {
    std::string out;
    for (const auto& m : messages) {
        for (const auto& b : m.blocks) {
            if (b.text) out += (out.empty() ? "" : "|") + b.text->substr(0, 40);
        }
    }
    return out;
}

// --- Codex ---------------------------------------------------------------------------------

std::string codex_line(std::string_view type, std::string_view payload_type, std::string_view ts,
                       std::string_view text) {
    tc::Json payload = {{"type", payload_type}, {"message", text}};
    return tc::record(type, payload, ts);
}

void make_codex_home(const fs::path& home) {
    tc::CodexHome h(home);
    // A thread whose last line is one prompt larger than the bound.
    const fs::path long_path = h.session_path("rollout-long.jsonl");
    append_lines(
        long_path,
        {tc::session_meta("long", "/w/long", "2025-03-01T10:00:00.000Z"),
         codex_line("event_msg", "user_message", "2025-03-01T10:00:01.000Z", "first prompt"),
         codex_line("event_msg", "agent_message", "2025-03-01T10:00:02.000Z", "reply")});
    append_huge_line(long_path,
                     R"({"timestamp":"2025-03-01T10:00:03.000Z","type":"event_msg","payload":)"
                     R"({"type":"user_message","message":")",
                     kHugeLine, "\"}}\n");
    // A first line, then gigabytes of NUL bytes and no line feed.
    make_sparse(h.session_path("rollout-sparse.jsonl"), kSparse,
                tc::session_meta("sparse", "/w/sparse") + "\n");
    // A gigabyte of empty lines in some thirty kilobytes.
    tc::write_file(h.session_path("rollout-bomb.jsonl.zst"),
                   tc::zstd_bomb(tc::session_meta("bomb", "/w/bomb") + "\n", kBombLines));
}

void codex_child(const fs::path& dir) {
    const fs::path home = dir / "codex";
    ::setenv("CODEX_HOME", home.c_str(), 1);
    auto source = agents::source("codex");
    ASSERT_TRUE(source);
    const auto& codex = **source;
    step("list_projects", [&] {
        auto projects = codex.list_projects(false, false);
        say("projects", projects ? std::to_string(projects->size()) : projects.error());
    });
    for (const std::string key : {"/w/long", "/w/sparse", "/w/bomb"}) {
        step(key + ".list_sessions", [&] {
            auto page = codex.list_sessions(key, 0, 50, false, false);
            if (!page || page->sessions.empty()) {
                say(key + ".listed", page ? "none" : page.error());
                return;
            }
            const auto& meta = page->sessions.front();
            say(key + ".title", meta.title);
            say(key + ".count", std::to_string(meta.message_count));
            say(key + ".modified", std::to_string(meta.modified));
        });
    }
    const std::string sessions = (home / "sessions/2025/03/01").native();
    step("long.read_session", [&] {
        auto messages = codex.read_session(sessions + "/rollout-long.jsonl");
        say("long.read", messages ? texts_of(*messages) : "error: " + messages.error());
    });
    step("long.last_prompt", [&] {
        auto prompt = codex.last_prompt(sessions + "/rollout-long.jsonl");
        say("long.prompt", prompt ? prompt->value_or("none") : prompt.error());
    });
    step("sparse.read_session", [&] {
        auto sparse = codex.read_session(sessions + "/rollout-sparse.jsonl");
        say("sparse.read", sparse ? std::to_string(sparse->size()) : "error: " + sparse.error());
    });
    step("bomb.read_session", [&] {
        auto bomb = codex.read_session(sessions + "/rollout-bomb.jsonl.zst");
        say("bomb.read", bomb ? std::to_string(bomb->size()) : "error: " + bomb.error());
    });
}

// --- Claude --------------------------------------------------------------------------------

std::string claude_user(std::string_view uuid, std::string_view ts, std::string_view text) {
    tc::Json line = {{"type", "user"},
                     {"uuid", uuid},
                     {"timestamp", ts},
                     {"cwd", "/srv/hostile"},
                     {"sessionId", "long"},
                     {"isSidechain", false},
                     {"message", {{"role", "user"}, {"content", text}}}};
    return line.dump();
}

std::string claude_reply(std::string_view uuid, std::string_view ts, std::string_view text) {
    tc::Json line = {{"type", "assistant"},
                     {"uuid", uuid},
                     {"timestamp", ts},
                     {"cwd", "/srv/hostile"},
                     {"sessionId", "long"},
                     {"isSidechain", false},
                     {"message",
                      {{"role", "assistant"},
                       {"model", "claude-sonnet-4-5"},
                       {"content", tc::Json::array({{{"type", "text"}, {"text", text}}})}}}};
    return line.dump();
}

void make_claude_home(const fs::path& root) {
    const fs::path projects = root / "projects";
    // A session with a line over the bound in its middle and another as its last line.
    const fs::path long_path = projects / "-srv-hostile" / "long.jsonl";
    append_lines(long_path, {claude_user("u1", "2025-03-01T10:00:00.000Z", "first prompt"),
                             claude_reply("a1", "2025-03-01T10:00:01.000Z", "first reply")});
    const std::string head =
        R"({"type":"user","uuid":"big","timestamp":"2025-03-01T10:00:02.000Z","cwd":"/srv/hostile",)"
        R"("sessionId":"long","message":{"role":"user","content":")";
    append_huge_line(long_path, head, kHugeLine, "\"}}\n");
    append_lines(long_path, {claude_user("u2", "2025-03-01T10:00:03.000Z", "second prompt"),
                             claude_reply("a2", "2025-03-01T10:00:04.000Z", "second reply")});
    append_huge_line(long_path, head, kHugeLine, "\"}}\n");
    // A project whose only session is gigabytes of NUL bytes.
    make_sparse(projects / "-srv-sparse" / "sparse.jsonl", kSparse);
}

void claude_child(const fs::path& dir) {
    ::setenv("CLAUDE_CONFIG_DIR", (dir / "claude").c_str(), 1);
    auto source = agents::source("claude");
    ASSERT_TRUE(source);
    const auto& claude = **source;
    std::vector<types::ProjectInfo> projects;
    step("list_projects", [&] {
        auto listed = claude.list_projects(false, false);
        if (listed) projects = std::move(*listed);
    });
    for (const auto& p : projects) {
        say(p.dir_name + ".display", p.display_path);
        say(p.dir_name + ".sessions", std::to_string(p.session_count));
        step(p.dir_name + ".list_sessions", [&] {
            auto page = claude.list_sessions(p.dir_name, 0, 50, false, false);
            if (!page || page->sessions.empty()) return;
            say(p.dir_name + ".title", page->sessions.front().title);
            say(p.dir_name + ".count", std::to_string(page->sessions.front().message_count));
        });
    }
    const std::string long_path = (dir / "claude/projects/-srv-hostile/long.jsonl").native();
    step("long.read_session", [&] {
        auto messages = claude.read_session(long_path);
        say("long.read", messages ? texts_of(*messages) : "error: " + messages.error());
    });
    step("long.last_prompt", [&] {
        auto prompt = claude.last_prompt(long_path);
        say("long.prompt", prompt ? prompt->value_or("none") : prompt.error());
    });
    step("long.usage_summary", [&] {
        auto usage = claude.usage_summary(long_path);
        say("long.usage", usage ? "ok" : usage.error());
    });
    const std::string sparse_path = (dir / "claude/projects/-srv-sparse/sparse.jsonl").native();
    step("sparse.read_session", [&] {
        auto sparse = claude.read_session(sparse_path);
        say("sparse.read", sparse ? std::to_string(sparse->size()) : "error: " + sparse.error());
    });
    step("sparse.contains_text", [&] {
        say("sparse.contains", claude.contains_text(sparse_path, "привет") ? "true" : "false");
    });
}

// --- Objects of millions of members ----------------------------------------------------------

// Lines of this size made of members of some 13 bytes hold millions of them.
constexpr std::uint64_t kWideLine = 40 * kMiB;
// What one command may take for such a line: the line, its parser's index of its structure
// (four bytes for each of a member's four marks), the region of the file around it and what is
// kept of it. A read that builds every member takes several times more.
constexpr std::uint64_t kWideBound = 10 * kWideLine;

// Appends a line made of `head`, an object of members "<letter>NNNNNNN":`value` about `bytes`
// long, and `tail`, written without holding it.
void append_wide_line(const fs::path& path, std::string_view head, char letter,
                      std::string_view value, std::string_view tail) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << head << '{';
    std::string chunk;
    char key[32];
    std::uint64_t written = 0;
    for (std::size_t i = 0; written + chunk.size() < kWideLine; ++i) {
        std::snprintf(key, sizeof key, "%s\"%c%07zu\":", i ? "," : "", letter, i);
        chunk += key;
        chunk += value;
        if (chunk.size() >= kMiB) {
            out << chunk;
            written += chunk.size();
            chunk.clear();
        }
    }
    out << chunk << '}' << tail << '\n';
}

// What one command may take for a line of lists of numbers: as kWideBound, but a number and its
// comma are two marks in two bytes, so the parser's index takes four times the line.
constexpr std::uint64_t kNestedBound = 16 * kWideLine;

// A list of 4,096 numbers: members holding one make an object of thousands of members of
// thousands of values each, millions of values in a line of some ten megabytes.
std::string nested_member() {
    std::string out = "[0";
    for (int i = 1; i < 4096; ++i) out += ",0";
    return out + "]";
}

// The members of the wide values: each one number (a file's change an object) or, `nested`, a
// list of 4,096 numbers (a file's change an object holding one).
struct WideValues {
    std::string change = R"({"type":"add"})";
    std::string member = "0";
};
WideValues wide_values(bool nested) {
    if (!nested) return {};
    const std::string list = nested_member();
    return {.change = R"({"type":"add","lines":)" + list + "}", .member = list};
}

// A rollout in the order the agent writes it, whose applied patch names millions of files and
// whose call's arguments and output are objects of millions of members; with `damaged`, each
// of those lines holds a byte that is no UTF-8 as well, which only the lossy parse reads.
void write_wide_rollout(const fs::path& path, bool damaged, const WideValues& values) {
    const std::string event =
        R"({"timestamp":"2025-03-01T10:00:02.000Z","type":"event_msg","payload":)";
    const std::string item =
        R"({"timestamp":"2025-03-01T10:00:02.000Z","type":"response_item","payload":)";
    const std::string end = damaged ? ",\"note\":\"\xff\"}}" : "}}";
    append_lines(path, {tc::session_meta(damaged ? "damaged" : "wide", "/w/wide"),
                        tc::user_message("first prompt"),
                        tc::response("custom_tool_call",
                                     {{"status", "completed"},
                                      {"call_id", "call_p"},
                                      {"name", "apply_patch"},
                                      {"input",
                                       "*** Begin Patch\n*** Add File: p0000000\n+x\n*** End "
                                       "Patch\n"}})});
    append_wide_line(path,
                     event + R"({"type":"patch_apply_end","call_id":"call_p","success":true,)"
                             R"("changes":)",
                     'p', values.change, end);
    append_lines(
        path, {tc::response("custom_tool_call_output", {{"call_id", "call_p"}, {"output", "ok"}})});
    append_wide_line(
        path,
        item + R"({"type":"function_call","name":"exec_command","call_id":"call_a","arguments":)",
        'k', values.member, end);
    append_wide_line(path, item + R"({"type":"function_call_output","call_id":"call_a","output":)",
                     'k', values.member, end);
    append_lines(path, {tc::agent_reply("Done.")});
}

// With `nested`, each member of the wide values is a list of thousands of values.
void make_wide_home(const fs::path& dir, bool nested) {
    const WideValues values = wide_values(nested);
    tc::CodexHome h(dir / "codex");
    write_wide_rollout(h.session_path("rollout-wide.jsonl"), false, values);
    write_wide_rollout(h.session_path("rollout-damaged.jsonl"), true, values);
    const fs::path claude = dir / "claude" / "projects" / "-srv-wide" / "wide.jsonl";
    append_lines(claude, {claude_user("u1", "2025-03-01T10:00:00.000Z", "first prompt")});
    append_wide_line(
        claude,
        R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2025-03-01T10:00:01.000Z",)"
        R"("cwd":"/srv/wide","sessionId":"wide","message":{"role":"assistant","model":"claude-sonnet-4-5",)"
        R"("content":[{"type":"tool_use","id":"t1","name":"Run","input":)",
        'k', values.member, "}]}}");
    append_lines(
        claude,
        {R"({"type":"user","uuid":"u2","parentUuid":"a1","timestamp":"2025-03-01T10:00:02.000Z",)"
         R"("cwd":"/srv/wide","sessionId":"wide","message":{"role":"user","content":)"
         R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
         claude_reply("a2", "2025-03-01T10:00:03.000Z", "Done.")});
}

// What a read shows of the wide values: how many tool inputs and outputs hold their first
// members, how many of them hold the marker too, and how many a member numbered `past` (the
// first past the reader's bound: Codex keeps 4,096 members, Claude 2^18 values of a tool input).
std::string wide_shown(const std::vector<types::Msg>& messages, std::string_view past_number) {
    std::size_t wide = 0, cut = 0, past = 0;
    for (const auto& m : messages) {
        for (const auto& b : m.blocks) {
            for (const auto& text : {b.tool_input, b.text}) {
                if (!text) continue;
                if (text->find("p0000001") == std::string::npos &&
                    text->find("k0000001") == std::string::npos) {
                    continue;
                }
                ++wide;
                if (text->find("[truncated]") != std::string::npos) ++cut;
                if (text->find("k" + std::string(past_number)) != std::string::npos ||
                    text->find("p" + std::string(past_number)) != std::string::npos) {
                    ++past;
                }
            }
        }
    }
    return std::to_string(wide) + " wide, " + std::to_string(cut) + " cut, " +
           std::to_string(past) + " past the bound";
}

// `codex_past` and `claude_past`: the number of the first member past what each reader keeps.
void wide_child(const fs::path& dir, std::string_view codex_past, std::string_view claude_past) {
    ::setenv("CODEX_HOME", (dir / "codex").c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", (dir / "claude").c_str(), 1);
    auto codex = agents::source("codex");
    auto claude = agents::source("claude");
    ASSERT_TRUE(codex && claude);
    const std::string sessions = (dir / "codex/sessions/2025/03/01").native();
    for (const std::string name : {"wide", "damaged"}) {
        const std::string path = sessions + "/rollout-" + name + ".jsonl";
        step("codex." + name + ".read_session", [&] {
            auto messages = (*codex)->read_session(path);
            say("codex." + name + ".read",
                messages ? wide_shown(*messages, codex_past) : "error: " + messages.error());
        });
        step("codex." + name + ".last_prompt", [&] {
            auto prompt = (*codex)->last_prompt(path);
            say("codex." + name + ".prompt", prompt ? prompt->value_or("none") : prompt.error());
        });
        step("codex." + name + ".usage_summary", [&] {
            auto usage = (*codex)->usage_summary(path);
            say("codex." + name + ".usage", usage ? "ok" : usage.error());
        });
    }
    step("codex.search_text", [&] {
        const std::string path = sessions + "/rollout-wide.jsonl";
        const auto hit =
            agents::find_text_hit(**codex, path, (*codex)->source_mtime(path), "first prompt");
        say("codex.contains", hit ? "true" : "false");
    });
    step("codex.list_sessions", [&] {
        auto page = (*codex)->list_sessions("/w/wide", 0, 50, false, false);
        say("codex.listed", page ? std::to_string(page->sessions.size()) : page.error());
    });
    const std::string path = (dir / "claude/projects/-srv-wide/wide.jsonl").native();
    step("claude.read_session", [&] {
        auto messages = (*claude)->read_session(path);
        say("claude.read",
            messages ? wide_shown(*messages, claude_past) : "error: " + messages.error());
    });
    step("claude.last_prompt", [&] {
        auto prompt = (*claude)->last_prompt(path);
        say("claude.prompt", prompt ? prompt->value_or("none") : prompt.error());
    });
    step("claude.usage_summary", [&] {
        auto usage = (*claude)->usage_summary(path);
        say("claude.usage", usage ? "ok" : usage.error());
    });
    step("claude.list_sessions", [&] {
        auto page = (*claude)->list_sessions("-srv-wide", 0, 50, false, false);
        say("claude.listed", page ? std::to_string(page->sessions.size()) : page.error());
    });
}

}  // namespace

// The child's side: runs one scenario and reports its answers and its peak memory.
TEST(HostileChild, DISABLED_Run) {
    const char* scenario = std::getenv("FW_HOSTILE_SCENARIO");
    const char* dir = std::getenv("FW_HOSTILE_DIR");
    if (scenario == nullptr || dir == nullptr) GTEST_SKIP() << "run by HostileSize only";
    if (std::string_view(scenario) == "codex") codex_child(dir);
    if (std::string_view(scenario) == "claude") claude_child(dir);
    if (std::string_view(scenario) == "wide") wide_child(dir, "0004096", "0262144");
    // Of members of 4,097 values each, 2^18 values in all keep fewer than 64.
    if (std::string_view(scenario) == "nested") wide_child(dir, "0000064", "0000064");
}

// Reads the wide home (its members lists of values when `nested`) in the child's `scenario`:
// every command keeps the first parts and the marker, within `bound` of memory.
void check_wide_home(bool nested, const std::string& scenario, std::uint64_t bound) {
    test_support::TempDir dir;
    make_wide_home(dir.path(), nested);
    const Report r = run_child(scenario, dir.path());
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    r.print();
    // The applied patch's input, the call's arguments and its output.
    EXPECT_EQ(r["codex.wide.read"], "3 wide, 3 cut, 0 past the bound");
    EXPECT_EQ(r["codex.damaged.read"], "3 wide, 3 cut, 0 past the bound");
    EXPECT_EQ(r["claude.read"], "1 wide, 1 cut, 0 past the bound");
    for (const std::string agent : {"codex.wide", "codex.damaged", "claude"}) {
        EXPECT_EQ(r[agent + ".prompt"], "first prompt");
        EXPECT_EQ(r[agent + ".usage"], "ok");
    }
    EXPECT_EQ(r["codex.contains"], "true");
    EXPECT_EQ(r["codex.listed"], "2");
    EXPECT_EQ(r["claude.listed"], "1");
    if (kMeasuresMemory) {
        EXPECT_LT(r.grown_bytes(), bound) << r.output;
    }
}

// Objects of millions of members, in lines clean and damaged: every command keeps the first
// members and the marker, and takes no more memory than for a line of one long text.
TEST(HostileSize, ObjectsOfMillionsOfMembersKeepTheirFirstMembers) {
    check_wide_home(false, "wide", kWideBound);
}

// The same lines with each member a list of 4,096 values: objects of thousands of lists of
// thousands, tens of millions of values a line. Every command keeps the first values of all
// the line holds and the marker, in memory bounded by the line.
TEST(HostileSize, ObjectsOfListsKeepTheirFirstValuesInAll) {
    check_wide_home(true, "nested", kNestedBound);
}

// Codex: the rollout that ends in a prompt over the bound lists and reads as the lines
// before it (its last activity and last prompt among them), the sparse file lists as an
// empty thread, and the bomb is refused with its own error; memory stays bounded.
TEST(HostileSize, CodexSurvivesLongLinesSparseFilesAndBombs) {
    test_support::TempDir dir;
    make_codex_home(dir.path() / "codex");
    const Report r = run_child("codex", dir.path());
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    r.print();
    EXPECT_EQ(r["projects"], "3");
    EXPECT_EQ(r["/w/long.title"], "first prompt");
    EXPECT_EQ(r["/w/long.count"], "2");
    // The agent's reply at 10:00:02 is the last activity, not the start at 10:00:00.
    EXPECT_EQ(r["/w/long.modified"], "1740823202000");
    EXPECT_EQ(r["long.read"], "first prompt|reply");
    EXPECT_EQ(r["long.prompt"], "first prompt");
    EXPECT_EQ(r["/w/sparse.count"], "0");
    EXPECT_EQ(r["/w/sparse.title"], "(untitled session)");
    EXPECT_EQ(r["sparse.read"], "0");
    EXPECT_EQ(r["/w/bomb.count"], "0");
    EXPECT_NE(r["bomb.read"].find("decompression bomb"), std::string::npos) << r["bomb.read"];
    if (kMeasuresMemory) {
        EXPECT_LT(r.grown_bytes(), kMemoryBound) << r.output;
    }
}

// Claude: the project list takes its cwd past lines over the bound and through a sparse
// session, listing and reading give the other lines, the last prompt is the one before the
// last line; memory stays bounded.
TEST(HostileSize, ClaudeSurvivesLongLinesAndSparseFiles) {
    test_support::TempDir dir;
    make_claude_home(dir.path() / "claude");
    const Report r = run_child("claude", dir.path());
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    r.print();
    EXPECT_EQ(r["-srv-hostile.display"], "/srv/hostile");
    EXPECT_EQ(r["-srv-hostile.sessions"], "1");
    EXPECT_EQ(r["-srv-hostile.title"], "first prompt");
    EXPECT_EQ(r["-srv-hostile.count"], "4");
    EXPECT_EQ(r["-srv-sparse.display"], "/srv/sparse");
    EXPECT_EQ(r["-srv-sparse.count"], "0");
    EXPECT_EQ(r["long.read"], "first prompt|first reply|second prompt|second reply");
    EXPECT_EQ(r["long.prompt"], "second prompt");
    EXPECT_EQ(r["long.usage"], "ok");
    EXPECT_EQ(r["sparse.read"], "0");
    EXPECT_EQ(r["sparse.contains"], "false");
    if (kMeasuresMemory) {
        EXPECT_LT(r.grown_bytes(), kMemoryBound) << r.output;
    }
}
