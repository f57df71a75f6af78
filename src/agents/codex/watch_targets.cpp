/*
 * Chooses the paths whose changes stand for a session: the segments the rollout lookup finds, or
 * else the databases.
 */
#include "agents/codex/watch_targets.hpp"

#include <sys/stat.h>

#include "agents/codex/storage.hpp"
#include "agents/codex/thread_paths.hpp"

namespace agents::codex::storage {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& path) {
    struct stat st {};
    // A failed stat counts as absent, and a link to a regular file passes.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void add_database(const fs::path& home, std::string_view prefix, std::vector<fs::path>& out) {
    auto db = newest_db(home, prefix);
    if (!db) return;
    // Built before db is moved from; the log is listed right behind its database.
    fs::path wal(db->native() + "-wal");
    out.push_back(std::move(*db));
    if (is_regular(wal)) out.push_back(std::move(wal));
}

}  // namespace

std::vector<fs::path> watch_targets(const fs::path& home, std::string_view path) {
    if (!path.starts_with("codex://")) {
        auto segments = thread_rollout_paths(home, path);
        if (!segments) return {};
        // An empty list is no failure: it falls through to the databases.
        if (!segments->empty()) return std::move(*segments);
    }
    std::vector<fs::path> targets;
    add_database(home, kStatePrefix, targets);
    add_database(home, kHistoryPrefix, targets);
    return targets;
}

}  // namespace agents::codex::storage
