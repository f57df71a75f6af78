#pragma once

// A test whose measured part runs in a child process of the test executable (a disabled test
// it names), so that the child's peak memory is its own and a crash there fails the test
// instead of ending the run. The child reports "MARK key=value" lines on its standard output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;
// Where jemalloc is the allocator, its control interface: freed memory is handed back between
// the child's steps, so that each step's peak is its own.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                       std::size_t new_size) __attribute__((weak));

namespace test_support {

// Whether a peak of memory measured in this build means anything: a sanitizer's own memory
// is no measure.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMeasuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMeasuresMemory = false;
#else
inline constexpr bool kMeasuresMemory = true;
#endif
#else
inline constexpr bool kMeasuresMemory = true;
#endif

// The child's report: its status and its "key=value" lines.
struct ChildReport {
    int status = -1;
    std::map<std::string, std::string> values;
    std::string output;

    std::string operator[](const std::string& key) const {
        const auto it = values.find(key);
        return it == values.end() ? "<missing " + key + ">" : it->second;
    }
    // How far the peak of one step rose above where it began, in bytes.
    std::uint64_t grown(const std::string& step) const {
        return std::strtoull((*this)[step + ".grown_kb"].c_str(), nullptr, 10) * 1024;
    }
    // The most any one step's peak rose above where it began, in bytes.
    std::uint64_t grown_bytes() const {
        std::uint64_t most = 0;
        for (const auto& [key, value] : values) {
            if (key.ends_with(".grown_kb"))
                most = std::max<std::uint64_t>(most, std::strtoull(value.c_str(), nullptr, 10));
        }
        return most * 1024;
    }
    // Each step's time and memory, for the log of the run.
    void print() const {
        for (const auto& [key, value] : values) {
            if (!key.ends_with(".ms")) continue;
            const std::string name = key.substr(0, key.size() - 3);
            std::printf("  %-28s %6s ms, peak %5llu MiB above its start\n", name.c_str(),
                        value.c_str(), static_cast<unsigned long long>(grown(name) >> 20));
        }
    }
};

// Runs the disabled test `test` ("Suite.DISABLED_Name") of this executable in a child with
// `env` added to the environment, and reads the lines it marks with `mark`.
inline ChildReport run_test_child(const std::string& test, const std::vector<std::string>& env,
                                  std::string_view mark) {
    ChildReport report;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe";
        return report;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").native();
    std::string filter = "--gtest_filter=" + test;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot start the child: " << spawned;
        return report;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        report.output.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    report.status = status;
    std::size_t at = 0;
    while (at < report.output.size()) {
        const std::size_t end = std::min(report.output.find('\n', at), report.output.size());
        const std::string_view line(report.output.data() + at, end - at);
        if (line.starts_with(mark)) {
            const std::string_view kv = line.substr(mark.size());
            const std::size_t eq = kv.find('=');
            if (eq != std::string_view::npos)
                report.values[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
        at = end + 1;
    }
    return report;
}

// --- In the child ----------------------------------------------------------------------------

// Tells the parent `key=value`, on a line marked with `mark`.
inline void child_say(std::string_view mark, const std::string& key, const std::string& value) {
    std::printf("%.*s%s=%s\n", static_cast<int>(mark.size()), mark.data(), key.c_str(),
                value.c_str());
    std::fflush(stdout);
}

// A figure of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 when it is not there.
inline std::uint64_t status_kb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
    return 0;
}

// Runs `command` as one step: what the allocator still holds goes back and the peak is set to
// what the process holds now; tells the parent the step's time and how far its peak rose.
template <class Command>
void measured_step(std::string_view mark, const std::string& name, Command&& command) {
    if (mallctl != nullptr) (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t base = status_kb("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    command();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    const std::uint64_t peak = status_kb("VmHWM:");
    child_say(mark, name + ".ms", std::to_string(ms));
    child_say(mark, name + ".grown_kb", std::to_string(peak > base ? peak - base : 0));
}

}  // namespace test_support
