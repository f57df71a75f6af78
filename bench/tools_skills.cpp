// The skills scan over stores of real-world size: 5,000 skills of about ten files each in
// the seven stores of both agents, the shared stores and a workspace, with links, two-hop
// chains, dangling links, loops and duplicates.
//   tools_scan_skills cold (first call of the process, page cache dropped when allowed)
//   and warm (median), beside
//   (a) a bare walk that lists and lstats the same trees, bodies in parallel, and
//   (b) ripgrep with the scanner's combined prefilter over the same files, same threads.
// Target: the warm scan at most 3x ripgrep. A timed run; ratios printed beside baselines.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "skill_store_gen.hpp"
#include "tools/risk.hpp"
#include "tools/skills.hpp"
#include "tools_config_gen.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

double ms_of(const std::function<void()>& f) {
    const auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

double median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(ms_of(f));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

bool drop_page_cache() {
    ::sync();
    std::ofstream out("/proc/sys/vm/drop_caches");
    out << "3\n";
    out.flush();
    return static_cast<bool>(out);
}

std::size_t walk_tree(const std::string& dir) {
    std::size_t n = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        const std::string p = dir + "/" + std::string(name);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode))
            n += walk_tree(p);
        else
            ++n;
    }
    ::closedir(d);
    return n;
}

// Every store listed and every entry lstat'ed (links stat'ed through), then every
// distinct body walked with lstat, bodies in parallel.
std::size_t bare_walk(const std::vector<fs::path>& stores) {
    std::set<std::string> bodies;
    for (const fs::path& s : stores) {
        DIR* d = ::opendir(s.c_str());
        if (d == nullptr) continue;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            const std::string p = s.string() + "/" + std::string(name);
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0) continue;
            if (!S_ISDIR(st.st_mode)) continue;
            char* real = ::realpath(p.c_str(), nullptr);
            if (real == nullptr) continue;
            bodies.insert(real);
            std::free(real);
        }
        ::closedir(d);
    }
    const std::vector<std::string> list(bodies.begin(), bodies.end());
    std::vector<std::size_t> counts(list.size());
    tbb::parallel_for(std::size_t{0}, list.size(),
                      [&](std::size_t i) { counts[i] = walk_tree(list[i]); });
    std::size_t total = 0;
    for (std::size_t c : counts) total += c;
    return total;
}

int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t skills = argc > 1 ? std::stoul(argv[1]) : 5000;
    const fs::path home = bench_gen::scratch_tools_home("skills");
    const fs::path ws = home / "ws";

    const auto gen = bench_gen::skill_stores(home, ws, skills);
    const int threads = tbb::info::default_concurrency();
    std::printf("%zu stores, %zu skill folders, %zu files, %.1f MB; %d threads\n",
                gen.stores.size(), gen.skills, gen.files, gen.bytes / 1e6, threads);

    const bool dropped = drop_page_cache();
    std::size_t listed = 0;
    const double cold = ms_of([&] {
        auto s = tools::skills::tools_scan_skills(ws.string(), {});
        if (!s) std::abort();
        listed = s->skills.size();
    });
    const double warm = median_ms(5, [&] {
        auto s = tools::skills::tools_scan_skills(ws.string(), {});
        if (!s || s->skills.size() != listed) std::abort();
    });
    std::size_t walked = 0;
    const double bare = median_ms(5, [&] { walked = bare_walk(gen.stores); });

    std::string combined;
    for (const auto& r : tools::risk::rules()) {
        if (!combined.empty()) combined += '|';
        combined += "(?:" + std::string(r.regex) + ")";
    }
    std::vector<std::string> rg = {
        "rg", "--no-ignore",           "--hidden", "--no-messages", "--count",
        "-j", std::to_string(threads), "-e",       combined};
    for (const fs::path& s : gen.stores) rg.push_back(s.string());
    double grep = -1;
    if (run(rg) >= 0) grep = median_ms(5, [&] { run(rg); });

    std::printf("tools_scan_skills cold %8.1f ms  (%zu skills; page cache %s)\n", cold, listed,
                dropped ? "dropped" : "not dropped: no permission");
    std::printf("tools_scan_skills warm %8.1f ms\n", warm);
    std::printf("bare walk + lstat      %8.1f ms  (%zu files)\n", bare, walked);
    std::printf("ripgrep, prefilter     %8.1f ms\n", grep);
    std::printf("ratio warm / bare walk %.2fx\n", warm / bare);
    if (grep > 0) std::printf("ratio warm / ripgrep   %.2fx (target <= 3x)\n", warm / grep);
    fs::remove_all(home);
    return 0;
}
