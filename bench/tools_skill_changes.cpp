// Skill changes at a size a user meets when gathering everything into one store:
//   adopting 500 skills of ten files each from an agent's store into a new shared store,
//   preview and apply (the apply re-plans and re-stamps, then renames and links), beside
//   `mv` of the same 500 directories; stamping the 500 bodies is shown apart, since a
//   preview hashes every byte it will touch;
//   a conflict preview of two 800-line SKILL.md files (the line diff) beside the bare LCS
//   table fill it is built on.
// A timed run; ratios printed beside their baselines.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tools/skills_write.hpp"
#include "tools/textdiff.hpp"
#include "tools/transaction.hpp"
#include "tools_config_gen.hpp"
#include "util/diff.hpp"

namespace fs = std::filesystem;
namespace sw = tools::skills_write;

// posix_spawnp takes the child's environment as an argument, and POSIX leaves the declaration of
// this variable to the program.
extern char** environ;

namespace {

double ms_of(const std::function<void()>& f) {
    const auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// Needs at least one run, since the middle element is read without a check; an even count gives
// the upper of the two middle values.
double median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(ms_of(f));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

constexpr int skills = 500;

// Rebuilds the store from nothing, so a round does not depend on what the apply or mv before it
// left there. Each skill gets SKILL.md plus nine files under ref, from 2000 bytes (f = 0) to 2000
// + 37 * 8 = 2296 bytes (f = 8).
void make_bodies(const fs::path& store) {
    fs::remove_all(store);
    for (int s = 0; s < skills; ++s) {
        const fs::path dir = store / ("skill-" + std::to_string(s));
        fs::create_directories(dir / "ref");
        std::ofstream(dir / "SKILL.md") << "---\nname: skill-" << s << "\n---\n# Skill\n";
        for (int f = 0; f < 9; ++f)
            std::ofstream(dir / "ref" / ("f" + std::to_string(f) + ".md"))
                << std::string(2000 + 37 * f, static_cast<char>('a' + f));
    }
}

// args[0] must be the program name, as argv[0] is by convention. Returns -1 when the spawn fails,
// otherwise the raw wait status, not a decoded exit code.
int run_mv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn; the cast only satisfies the char*
    // const[] parameter.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "mv", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Each line carries its index, so two texts can only match at equal indexes. With n = 800, salt 1
// changes 115 lines and salt 3 another 114, which leaves 800 - 229 = 571 in common.
std::string lines(int n, int salt) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i % 7 == salt ? "changed line " : "shared line ") + std::to_string(i) + "\n";
    return out;
}

}  // namespace

int main() {
    const fs::path home = bench_gen::scratch_tools_home("skill-changes");
    ::setenv("FENNELWICK_DATA_DIR", (home / "data").c_str(), 1);
    const fs::path from = home / ".claude" / "skills";
    const fs::path main_store = home / ".agents" / "skills";
    const fs::path mv_target = home / "mv-target";

    // Only names and paths are held, so one list serves every round: make_bodies recreates the
    // same folders.
    std::vector<sw::AdoptRequest> items;
    for (int s = 0; s < skills; ++s) {
        const std::string name = "skill-" + std::to_string(s);
        items.push_back({name, (from / name).string(), std::nullopt});
    }

    double preview = 0, applied = 0, stamping = 0, mv = 0;
    const int runs = 5;
    std::vector<double> pv, ap, st, mvs;
    for (int r = 0; r < runs; ++r) {
        make_bodies(from);
        // Without this, later rounds would meet the skills adopted by the round before instead of
        // a new store.
        fs::remove_all(main_store);
        std::optional<std::string> ticket;
        pv.push_back(ms_of([&] {
            auto report = sw::tools_adopt_skills(items, main_store.string(), true, std::nullopt,
                                                 std::nullopt);
            if (!report || !report->ticket) {
                std::fprintf(stderr, "preview failed: %s\n",
                             report ? "no ticket" : report.error().c_str());
                std::exit(1);
            }
            ticket = report->ticket;
        }));
        // Timed between preview and apply, while the bodies are still in the agent's store; the
        // stamps themselves are discarded.
        st.push_back(ms_of([&] {
            for (const auto& item : items) (void)tools::transaction::stamp(item.body);
        }));
        // Uses the ticket of this round's preview, so the preview has to run first and the bodies
        // must not be rebuilt between the two.
        ap.push_back(ms_of([&] {
            auto report =
                sw::tools_adopt_skills(items, main_store.string(), false, std::nullopt, ticket);
            if (!report) {
                std::fprintf(stderr, "apply failed: %s\n", report.error().c_str());
                std::exit(1);
            }
        }));

        // The apply has moved the bodies away, so mv gets a fresh set of the same size.
        make_bodies(from);
        fs::remove_all(mv_target);
        // With several sources mv needs an existing directory as its target.
        fs::create_directories(mv_target);
        std::vector<std::string> args = {"mv"};
        for (const auto& item : items) args.push_back(item.body);
        args.push_back(mv_target.string());
        mvs.push_back(ms_of([&] { (void)run_mv(args); }));
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    preview = median(pv);
    applied = median(ap);
    stamping = median(st);
    mv = median(mvs);
    std::printf("adopt %d skills x 10 files into a new store (median of %d)\n", skills, runs);
    std::printf("  preview            %9.1f ms  (%.1fx mv)\n", preview, preview / mv);
    std::printf("  apply              %9.1f ms  (%.1fx mv)\n", applied, applied / mv);
    std::printf("  of which stamping  %9.1f ms  per pass over the 500 bodies\n", stamping);
    std::printf("  mv of the same dirs%9.1f ms\n", mv);

    const std::string a = lines(800, 1);
    const std::string b = lines(800, 3);
    // Split outside the timed part, so the fill below measures the table alone.
    const auto old_lines = tools::textdiff::split_lines(a);
    const auto new_lines = tools::textdiff::split_lines(b);
    const double diff = median_ms(21, [&] {
        auto d = tools::textdiff::line_diff(a, b);
        // A truncated diff would not be comparable with the full table fill.
        if (d.truncated) std::exit(1);
    });
    // The bare fill: the (n+1) x (m+1) table alone, as line_hunks fills it.
    volatile std::uint32_t sink = 0;
    const double fill = median_ms(21, [&] {
        // w is the row stride; the extra row and column stay zero as the base case. For 800 lines
        // a side that is 801 x 801 = 641,601 cells.
        const std::size_t n = old_lines.size(), m = new_lines.size(), w = m + 1;
        std::vector<std::uint32_t> t((n + 1) * w, 0);
        // Runs from the end because each cell reads the row below and the cell to its right.
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                t[i * w + j] = old_lines[i] == new_lines[j]
                                   ? t[(i + 1) * w + j + 1] + 1
                                   : std::max(t[(i + 1) * w + j], t[i * w + j + 1]);
        // t[0] ends as the length of the longest common subsequence; the volatile store keeps the
        // fill from being optimized away.
        sink = t[0];
    });
    (void)sink;
    std::printf("SKILL.md conflict preview, 800 x 800 lines (median of 21)\n");
    std::printf("  line diff          %9.2f ms  (%.2fx the bare LCS fill)\n", diff, diff / fill);
    std::printf("  bare LCS fill      %9.2f ms\n", fill);
    fs::remove_all(home);
    return 0;
}
