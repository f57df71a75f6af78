/*
 * Resolves a session path to the rollout files of its thread. The path is checked against the
 * canonical home, then a thread id is sought, from the file's own meta or, failing that, from the
 * state database, and that id selects the segments. The named file is added where the segment
 * listing lacks it, and rollouts the segments refer to come last. A path that leads to no file and
 * no thread gives an empty list; an error means a malformed identity, an unusable home or a
 * rollout refused by the containment check.
 */
#include "agents/codex/thread_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/lineage.hpp"
#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

// Comparing components keeps /a/bc from counting as inside /a/b, which a string prefix test would
// accept. Equal paths pass; a path that runs out of components before the root does fails.
bool path_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

}  // namespace

// The containment test uses the canonical form, so a link inside the home that leads elsewhere is
// refused. The empty answer does not tell a missing file from an outside one; thread_rollout_paths
// resolves again to find out.
std::optional<fs::path> checked_rollout(const fs::path& canonical_root, std::string_view path) {
    auto resolved = storage::rollout_path(fs::path(path));
    if (!resolved) return std::nullopt;
    const auto canonical = canonical_or_none(*resolved);
    if (!canonical || !path_within(*canonical, canonical_root)) return std::nullopt;
    return resolved;
}

std::expected<std::vector<fs::path>, std::string> thread_rollout_paths(const fs::path& home,
                                                                       std::string_view path) {
    constexpr std::string_view kScheme = "codex://";
    if (path.size() >= kScheme.size() && path.starts_with(kScheme)) {
        auto id = storage::virtual_id(path);
        if (!id) return std::unexpected(std::move(id.error()));
        return std::vector<fs::path>{};
    }
    std::error_code ec;
    const fs::path canonical_home = fs::canonical(home, ec);
    if (ec) return std::unexpected(ec.message());

    const auto resolved = checked_rollout(canonical_home, path);
    // A path that resolves to nothing goes on from here, since the database may still link it to a
    // thread.
    if (!resolved && storage::rollout_path(fs::path(path))) {
        return std::unexpected(std::string(kRolloutOutsideRoot));
    }

    std::optional<std::string> thread_id;
    std::optional<RolloutSegment> extra;
    bool have_facts = false;
    if (resolved) {
        struct stat st {};
        if (::stat(resolved->c_str(), &st) == 0) {
            const std::uint64_t mtime = util::mtime_millis(st.st_mtim);
            const auto size = static_cast<std::uint64_t>(st.st_size);
            if (auto m = meta_cached(*resolved, mtime, size)) {
                // Set even when the meta has an empty id: the file then names no thread, so the
                // database is not asked and the file is listed alone.
                have_facts = true;
                if (!m->id.empty()) {
                    thread_id = m->id;
                    extra = RolloutSegment{*resolved, std::move(*m), mtime, size};
                }
            }
        }
    }
    if (!have_facts) {
        // A failed lookup counts as no record, so it does not fail the call.
        auto record = storage::thread_for_path(home, path);
        if (record && *record && !(*record)->id.empty()) thread_id = (*record)->id;
    }
    if (!thread_id) {
        if (resolved) return std::vector<fs::path>{*resolved};
        return std::vector<fs::path>{};
    }

    auto segments = thread_segments(home, *thread_id);
    if (extra) {
        bool listed = false;
        for (const auto& segment : segments) {
            if (segment.path == extra->path) {
                listed = true;
                break;
            }
        }
        // The same file may be listed under another spelling or through a link, so canonical forms
        // are compared before it is added a second time.
        if (!listed) {
            const auto extra_canonical = canonical_or_none(extra->path);
            for (const auto& segment : segments) {
                if (canonical_or_none(segment.path) == extra_canonical) {
                    listed = true;
                    break;
                }
            }
        }
        if (!listed) segments.push_back(std::move(*extra));
    }
    sort_segments(segments);
    // The list is not sorted again after this call, so the order it leaves is the reading order.
    add_referenced_rollouts(home, canonical_home, segments);
    std::vector<fs::path> paths;
    paths.reserve(segments.size());
    for (auto& segment : segments) paths.push_back(std::move(segment.path));
    return paths;
}

}  // namespace agents::codex
