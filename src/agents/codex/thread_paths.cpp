#include "agents/codex/thread_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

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

// How many earlier rollouts a thread's references may add: far more than the CLI's own
// depth, and a bound on a crafted chain.
constexpr std::size_t kMaxReferenced = 64;

// The rollout a reference names, when it lies in one of the home's rollout roots (its
// canonical form inside the canonical form of "sessions" or "archived_sessions"): the file
// formed from `home` as passed, as discovery forms it, and its canonical form.
struct Referenced {
    fs::path path;
    fs::path canonical;
};

std::optional<Referenced> referenced_rollout(const fs::path& home, const fs::path& canonical_home,
                                             std::string_view written) {
    if (written.empty() || written.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path named(written);
    if (named.is_relative()) named = home / named;
    const auto resolved = storage::rollout_path(named);
    if (!resolved) return std::nullopt;
    const auto canonical = canonical_or_none(*resolved);
    if (!canonical) return std::nullopt;
    for (std::string_view root : {"sessions", "archived_sessions"}) {
        const auto canonical_root = canonical_or_none(home / root);
        if (!canonical_root || !path_within(*canonical_root, canonical_home) ||
            !path_within(*canonical, *canonical_root))
            continue;
        return Referenced{home / root / canonical->lexically_relative(*canonical_root), *canonical};
    }
    return std::nullopt;
}

// Puts the rollout each segment's reference names right before it, and that one's before it
// in turn: the earlier part of the same history, read as one more segment. A rollout already
// among them (discovery found it, or another reference did) is not added again, so a chain
// that comes back on itself ends there.
void add_referenced(const fs::path& home, const fs::path& canonical_home,
                    std::vector<RolloutSegment>& segments) {
    if (std::none_of(segments.begin(), segments.end(),
                     [](const RolloutSegment& s) { return s.meta.reference.has_value(); }))
        return;
    std::vector<fs::path> known;
    for (const RolloutSegment& segment : segments) {
        if (auto canonical = canonical_or_none(segment.path))
            known.push_back(std::move(*canonical));
    }
    std::size_t added = 0;
    for (std::size_t i = 0; i < segments.size() && added < kMaxReferenced;) {
        const std::optional<std::string> written = segments[i].meta.reference;
        auto target = written ? referenced_rollout(home, canonical_home, *written) : std::nullopt;
        if (!target || std::find(known.begin(), known.end(), target->canonical) != known.end()) {
            ++i;
            continue;
        }
        known.push_back(target->canonical);
        struct stat st {};
        if (::stat(target->path.c_str(), &st) != 0) {
            ++i;
            continue;
        }
        const std::uint64_t mtime = util::mtime_millis(st.st_mtim);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        auto m = meta_cached(target->path, mtime, size);
        // Another thread's rollout (a fork's parent) may have gone on after the reference was
        // written, and what it did since is no part of this history: it is followed only
        // while unchanged since the referring rollout began.
        const auto began = segment_start(segments[i]);
        const bool other = m && m->id != segments[i].meta.id;
        if (!m || (other && (!began || *began < 0 || mtime > static_cast<std::uint64_t>(*began)))) {
            ++i;
            continue;
        }
        // The one before is looked at next, for a reference of its own.
        segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(i),
                        RolloutSegment{std::move(target->path), std::move(*m), mtime, size});
        ++added;
    }
}

}  // namespace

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
                have_facts = true;
                if (!m->id.empty()) {
                    thread_id = m->id;
                    extra = RolloutSegment{*resolved, std::move(*m), mtime, size};
                }
            }
        }
    }
    if (!have_facts) {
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
    add_referenced(home, canonical_home, segments);
    std::vector<fs::path> paths;
    paths.reserve(segments.size());
    for (auto& segment : segments) paths.push_back(std::move(segment.path));
    return paths;
}

}  // namespace agents::codex
