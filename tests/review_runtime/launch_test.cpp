#include "review_runtime/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using review_runtime::launch::OwnedJava;
using namespace std::chrono_literals;

using test_support::slurp;

// A resource folder whose "java" is a shell script, a data folder and an evidence folder.
struct FakeJava {
    test_support::TempDir dir;
    fs::path resources = dir.path() / "resources";
    fs::path data = dir.path() / "data";
    fs::path evidence = data / "evidence";

    explicit FakeJava(const std::string& script) {
        fs::create_directories(resources / "review-runtime" / "bin");
        fs::create_directories(evidence);
        if (!script.empty()) {
            const auto java = resources / "review-runtime" / "bin" / "java";
            std::ofstream(java) << "#!/bin/sh\n" << script;
            fs::permissions(java, fs::perms::owner_all);
        }
    }
    std::string log() const { return slurp(evidence / "desktop-diagnostics.log"); }
    std::optional<std::string> start(OwnedJava& java) {
        return java.ensure_started(resources, data, evidence, 18765);
    }
};

bool wait_until(auto condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(OwnedJava, StartsOneChildStopsItWithTermAndLogsEachStep) {
    FakeJava s("echo $$ >> \"$FENNELWICK_DATA_DIR/pids\"\nexec /bin/sleep 30\n");
    OwnedJava java;
    EXPECT_FALSE(java.is_running());
    EXPECT_EQ(s.start(java), std::nullopt);
    EXPECT_EQ(s.start(java), std::nullopt);
    EXPECT_TRUE(java.is_running());
    // The shell makes the file before it writes its line: a stop in between would leave it
    // empty, so the child counts as started once its line is whole.
    ASSERT_TRUE(wait_until([&] { return count(slurp(s.data / "pids"), "\n") == 1; }));
    const auto started = std::chrono::steady_clock::now();
    java.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(java.is_running());
    const auto log = s.log();
    EXPECT_EQ(count(log, "DESKTOP_RUNTIME_LAUNCH"), 1u) << log;
    EXPECT_EQ(count(log, "DESKTOP_RUNTIME_EXITED"), 1u) << log;
    EXPECT_EQ(count(log, "FORCE_STOP"), 0u) << log;
    EXPECT_EQ(count(slurp(s.data / "pids"), "\n"), 1u);
    EXPECT_EQ(s.start(java), "DESKTOP_RUNTIME_START_CANCELLED");
    java.shutdown();  // a second shutdown returns at once
}

TEST(OwnedJava, KillsAChildThatIgnoresTerm) {
    FakeJava s(
        "trap '' TERM\necho up > \"$FENNELWICK_DATA_DIR/up\"\n"
        "while :; do /bin/sleep 1; done\n");
    OwnedJava java;
    ASSERT_EQ(s.start(java), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return fs::exists(s.data / "up"); }));
    const auto started = std::chrono::steady_clock::now();
    java.shutdown();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    const auto log = s.log();
    const auto force = log.find("DESKTOP_RUNTIME_FORCE_STOP");
    ASSERT_NE(force, std::string::npos) << log;
    EXPECT_NE(log.find("DESKTOP_RUNTIME_EXITED", force), std::string::npos) << log;
}

TEST(OwnedJava, AChildThatExitsIsReapedAndTheNextStartLaunchesAgain) {
    FakeJava s("exit 3\n");
    OwnedJava java;
    ASSERT_EQ(s.start(java), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !java.is_running(); }, 2s));
    ASSERT_TRUE(wait_until([&] { return count(s.log(), "DESKTOP_RUNTIME_EXITED") == 1; }));
    ASSERT_EQ(s.start(java), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return count(s.log(), "DESKTOP_RUNTIME_EXITED") == 2; }));
    EXPECT_EQ(count(s.log(), "DESKTOP_RUNTIME_LAUNCH"), 2u);
}

// Reads a stopped process's state from /proc. The child stops itself with shell builtins
// only, so nothing it starts (and nothing its shell does while waiting for one) shows in what
// is read: a shell blocks signals and holds pipe ends while it waits for a program it ran.
struct ProcessState {
    std::string environ, cwd, stat, signals;
    std::vector<std::pair<std::string, std::string>> fds;

    static ProcessState of(const std::string& pid) {
        const fs::path proc = fs::path("/proc") / pid;
        ProcessState s;
        s.environ = slurp(proc / "environ");
        std::replace(s.environ.begin(), s.environ.end(), '\0', '\n');
        s.cwd = fs::read_symlink(proc / "cwd").string();
        s.stat = slurp(proc / "stat");
        std::istringstream status(slurp(proc / "status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:"))
                s.signals += line + "\n";
        for (const auto& fd : fs::directory_iterator(proc / "fd"))
            s.fds.emplace_back(fd.path().filename().string(), fs::read_symlink(fd.path()).string());
        return s;
    }
};

// "pid (comm) state ppid pgrp ..."
std::string stat_field(const std::string& stat, int index) {
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i <= index; ++i) rest >> field;
    return field;
}

TEST(OwnedJava, ChildSeesOnlyItsTwoVariablesNullStreamsAndItsOwnGroup) {
    // Builtins only: the pid is written in one write, then the shell stops itself.
    FakeJava s("echo $$ > \"$FENNELWICK_DATA_DIR/pid\"\nkill -STOP $$\nexit 0\n");
    ::setenv("FENNELWICK_LEAK_CHECK", "1", 1);
    OwnedJava java;
    ASSERT_EQ(s.start(java), std::nullopt);
    ::unsetenv("FENNELWICK_LEAK_CHECK");
    std::string pid;
    ASSERT_TRUE(wait_until([&] {
        pid = fs::exists(s.data / "pid") ? slurp(s.data / "pid") : "";
        return pid.ends_with('\n');
    }));
    pid.pop_back();
    // The child is ours and not yet reaped, so its pid cannot name another process.
    ASSERT_TRUE(
        wait_until([&] { return stat_field(slurp(fs::path("/proc") / pid / "stat"), 0) == "T"; }));
    const auto state = ProcessState::of(pid);
    ::kill(std::stoi(pid), SIGCONT);
    ASSERT_TRUE(wait_until([&] { return !java.is_running(); }));

    const auto data = fs::canonical(s.data).string();
    EXPECT_EQ(state.environ, "FENNELWICK_DATA_DIR=" + data + "\nFENNELWICK_API_PORT=18765\n");
    EXPECT_EQ(state.cwd, data);

    int seen = 0;
    for (const auto& [fd, target] : state.fds) {
        if (fd == "0" || fd == "1" || fd == "2") {
            EXPECT_EQ(target, "/dev/null") << fd;
            ++seen;
        } else {
            // Beyond the null streams only the shell's hold on its script may be open.
            EXPECT_TRUE(target.ends_with("/review-runtime/bin/java")) << fd << " -> " << target;
        }
    }
    EXPECT_EQ(seen, 3);

    EXPECT_EQ(stat_field(state.stat, 2), pid);  // its own process group
    // glibc's posix_spawn keeps its two internal signals (32 and 33) ignored; every signal
    // a program can handle is at its default and none is blocked.
    EXPECT_EQ(state.signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
}

TEST(OwnedJava, StartFailuresAnswerSpawnFailed) {
    {
        FakeJava s("");  // no java program
        OwnedJava java;
        EXPECT_EQ(s.start(java), "DESKTOP_RUNTIME_SPAWN_FAILED");
        EXPECT_FALSE(java.is_running());
        EXPECT_EQ(count(s.log(), "DESKTOP_RUNTIME_LAUNCH"), 1u);
    }
    {
        FakeJava s("exit 0\n");
        OwnedJava java;
        EXPECT_EQ(java.ensure_started(std::nullopt, s.data, s.evidence, 1),
                  "DESKTOP_RUNTIME_SPAWN_FAILED");
        EXPECT_FALSE(fs::exists(s.evidence / "desktop-diagnostics.log"));
        EXPECT_EQ(java.ensure_started(s.resources / "absent", s.data, s.evidence, 1),
                  "DESKTOP_RUNTIME_SPAWN_FAILED");
    }
}

TEST(OwnedJava, ShutdownBeforeStartIsFinal) {
    FakeJava s("exit 0\n");
    OwnedJava java;
    java.shutdown();
    EXPECT_TRUE(java.is_shut_down());
    EXPECT_EQ(s.start(java), "DESKTOP_RUNTIME_START_CANCELLED");
    java.shutdown();
    EXPECT_FALSE(fs::exists(s.evidence / "desktop-diagnostics.log"));
}

}  // namespace
