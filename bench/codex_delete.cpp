// The permanent delete of a Codex thread whose rollout is 1 GB, beside one `sha256sum` of
// that rollout in the same run. The delete reads the transcript (for the bundle's preview),
// hashes the rollout twice (at the snapshot and right before its move) and moves it by
// rename, never copying it; the reading of the transcript alone is timed too, so that the
// note can tell the hashing from the parsing, and the size of the preview written is shown.
// Target: <= 2.5x sha256sum.
//
//   bench_codex_delete [MB]   (default 1024)

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agents/codex/thread.hpp"
#include "agents/codex/trash_delete.hpp"
#include "codex_home_gen.hpp"

// POSIX leaves this declaration to the program. Handing it to posix_spawnp gives the child this
// process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times a whole run of the tool, process start and exit included. Its output goes to a file beside
// the rollout, not into the benchmark's own output. posix_spawnp returns an error number directly,
// hence the test against 0.
double time_sha256sum(const fs::path& file) {
    const std::string out = (file.parent_path() / "sum.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {"sha256sum", file.c_str(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "cannot run sha256sum\n");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Taken after waitpid, since posix_spawnp does not wait for the child to finish.
    const double ms = ms_since(start);
    posix_spawn_file_actions_destroy(&actions);
    return ms;
}

// Builds the database anew, so each round starts with one thread row and no spawn edges, whatever
// the round before left there. The first round finds no file to remove, and fs::remove then just
// returns false. The VALUES follow the column order of the table.
void write_state(const fs::path& home, const std::string& id, const fs::path& rollout) {
    const fs::path db_path = home / "state_1.sqlite";
    fs::remove(db_path);
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    bench_gen::codex::exec(
        db,
        "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, "
        "title TEXT, created_at INTEGER, updated_at INTEGER)");
    bench_gen::codex::exec(db,
                           "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, "
                           "child_thread_id TEXT)");
    bench_gen::codex::exec(db, "INSERT INTO threads VALUES (" + bench_gen::codex::sql_text(id) +
                                   ", " + bench_gen::codex::sql_text(rollout.string()) +
                                   ", '/work/big', 'Big thread', 1, 2)");
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    // A count of MiB: mb << 20 turns 1024 into 1,073,741,824 bytes, which the size line below
    // shows as about 1074 MB because it divides by 1e6.
    const std::size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    std::random_device rd;
    const fs::path base =
        fs::temp_directory_path() / ("fwk-bench-codex-delete-" + std::to_string(rd()));
    const fs::path home = base / "codex";
    const fs::path data = base / "data";
    fs::create_directories(home / "sessions" / "2025" / "03" / "01");
    fs::create_directories(data);
    ::setenv("CODEX_HOME", home.c_str(), 1);
    ::setenv("FENNELWICK_TEST_HOME", base.c_str(), 1);

    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    const fs::path rollout =
        home / "sessions" / "2025" / "03" / "01" / ("rollout-2025-03-01T10-00-00-" + id + ".jsonl");
    {
        // The text is as large as the rollout, so it lives in a block of its own and is freed
        // before anything is timed.
        bench_gen::Rng rng(7);
        std::uint64_t clock = 0;
        bench_gen::codex::RolloutWriter writer(rng, clock);
        const std::string text = writer.thread(id, "/work/big", "", mb << 20);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file's size is read.
        std::ofstream(rollout, std::ios::binary)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::ofstream(home / "session_index.jsonl")
        << "{\"id\":\"" << id
        << "\",\"thread_name\":\"Big\",\"updated_at\":\"2025-03-01T10:00:00Z\"}\n";
    std::printf("rollout: %.0f MB\n", static_cast<double>(fs::file_size(rollout)) / 1e6);

    // Far above a real time, so the first round replaces them. The best of three rounds is kept,
    // which lessens the effect of other load on the machine.
    double best_sum = 1e300, best_read = 1e300, best_delete = 1e300;
    std::uintmax_t preview_bytes = 0;
    for (int round = 0; round < 3; ++round) {
        write_state(home, id, rollout);
        best_sum = std::min(best_sum, time_sha256sum(rollout));

        auto start = Clock::now();
        const auto messages = agents::codex::read_in(home, rollout.string());
        best_read = std::min(best_read, ms_since(start));
        if (!messages) {
            std::fprintf(stderr, "read failed: %s\n", messages.error().c_str());
            return 1;
        }

        const fs::path bundle = data / ("codex-delete-" + std::to_string(round));
        start = Clock::now();
        const auto done =
            agents::codex::trash_storage::delete_thread(home, rollout.string(), bundle);
        best_delete = std::min(best_delete, ms_since(start));
        if (!done) {
            std::fprintf(stderr, "delete failed: %s\n", done.error().c_str());
            return 1;
        }
        // Back in place for the next round: a rename, as the delete's own move.
        fs::rename(bundle / fs::relative(rollout, home), rollout);
        // Rewrites the index from scratch, so the next delete finds the same single entry as the
        // first did.
        std::ofstream(home / "session_index.jsonl")
            << "{\"id\":\"" << id
            << "\",\"thread_name\":\"Big\",\"updated_at\":\"2025-03-01T10:00:00Z\"}\n";
        // Read before the bundle goes; the figure printed at the end is that of the last round.
        preview_bytes = fs::file_size(bundle / "session.jsonl");
        // Must come after the rename above: until then the rollout lies inside the bundle, and the
        // next round needs it.
        fs::remove_all(bundle);
    }

    std::printf("preview: %.0f MB\n", static_cast<double>(preview_bytes) / 1e6);
    std::printf(
        "sha256sum: %.0f ms; transcript read alone: %.0f ms; delete: %.0f ms "
        "(%.2fx sha256sum; target <= 2.5x)\n",
        best_sum, best_read, best_delete, best_sum > 0 ? best_delete / best_sum : 0.0);
    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
