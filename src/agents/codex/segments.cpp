#include "agents/codex/segments.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "agents/codex/format.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_lines.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/usage.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootNames[] = {"sessions", "archived_sessions"};

bool is_rollout_name(std::string_view name, const fs::path& path) {
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jsonl") return true;
    return storage::is_compressed(path);
}

void collect_into(const fs::path& dir, std::vector<fs::path>& out) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        fs::path path = dir / name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG) {
            if (is_rollout_name(name, path)) out.push_back(std::move(path));
        } else if (type == DT_DIR) {
            collect_into(path, out);
        }
    }
    ::closedir(handle);
}

// Whether `path` is `root` or lies below it, by components.
bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The next component of `text` from `pos`, skipping separators.
std::string_view next_component(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && text[pos] == '/') ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != '/') ++pos;
    return text.substr(start, pos - start);
}

int compare_paths(std::string_view a, std::string_view b) {
    // The root counts as a component of its own, before every name.
    const bool abs_a = !a.empty() && a.front() == '/';
    const bool abs_b = !b.empty() && b.front() == '/';
    if (abs_a != abs_b) return abs_a ? -1 : 1;
    std::size_t i = 0, j = 0;
    for (;;) {
        const std::string_view x = next_component(a, i);
        const std::string_view y = next_component(b, j);
        if (x.empty() || y.empty()) {
            if (x.empty() && y.empty()) return 0;
            return x.empty() ? -1 : 1;
        }
        if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    }
}

std::optional<int> digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH-MM-SS" as UTC milliseconds.
std::optional<std::int64_t> name_time(std::string_view t) {
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != '-' ||
        t[16] != '-') {
        return std::nullopt;
    }
    const auto year = digits(t.substr(0, 4));
    const auto month = digits(t.substr(5, 2));
    const auto day = digits(t.substr(8, 2));
    const auto hour = digits(t.substr(11, 2));
    const auto minute = digits(t.substr(14, 2));
    const auto second = digits(t.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    const int month_days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
    if (*day > month_days) return std::nullopt;
    const std::int64_t days =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return ((days * 24 + *hour) * 60 + *minute) * 60'000 + std::int64_t{*second} * 1000;
}

std::optional<Meta> meta_of_line(std::string_view line) {
    const std::string_view text = util::trim(line);
    const auto record = parse_json_lossy(text);
    if (!record || !record->is_object()) return std::nullopt;
    if (text_member(*record, "type") != kSessionMeta) return std::nullopt;
    const Json* payload = member(*record, "payload");
    if (!payload) return std::nullopt;
    Meta m;
    if (auto id = text_member(*payload, "id")) m.id = *id;
    if (auto cwd = text_member(*payload, "cwd")) m.cwd = *cwd;
    if (auto ts = text_member(*payload, "timestamp")) m.timestamp = std::string(*ts);
    if (auto spawn = text_at(*payload, {"source", "subagent", "thread_spawn", "parent_thread_id"});
        spawn && reader::valid_thread_id(*spawn)) {
        m.spawn_parent = std::string(*spawn);
    }
    if (auto parent = usage::parent_thread(*payload)) m.parent = std::string(*parent);
    return m;
}

struct Found {
    fs::path path;
    std::size_t root = 0;  // index into the canonical roots
};

}  // namespace

void collect_jsonl(const fs::path& dir, std::vector<fs::path>& out) {
    collect_into(dir, out);
}

bool path_order_less(std::string_view a, std::string_view b) {
    return compare_paths(a, b) < 0;
}

SharedFpCache<Meta>& meta_cache() {
    // Never destroyed: readers on other threads may outlive static destruction.
    static auto* cache = new SharedFpCache<Meta>();
    return *cache;
}

std::optional<Meta> meta(const fs::path& path) {
    auto lines = RolloutLines::open(path, kMaxFirstLine);
    if (!lines) return std::nullopt;
    const auto line = (*lines)->next();
    if (!line || !line->valid_utf8) return std::nullopt;
    return meta_of_line(line->text);
}

std::optional<Meta> meta_cached(const fs::path& path, std::uint64_t mtime_ms, std::uint64_t size) {
    return meta_cache().get_or_compute(path.native(), mtime_ms, size, [&] { return meta(path); });
}

std::vector<RolloutSegment> rollout_segments_in(const fs::path& home,
                                                std::optional<std::string_view> thread_id) {
    std::error_code ec;
    const fs::path canonical_home = fs::canonical(home, ec);
    if (ec) return {};

    // A walk that skips links stays inside its root, so a found file's canonical form is the
    // root's canonical form joined with its relative path: one canonicalisation per root.
    std::vector<fs::path> roots;        // as joined
    std::vector<fs::path> canon_roots;  // their canonical forms
    std::vector<Found> found;
    for (std::string_view name : kRootNames) {
        fs::path joined = home / name;
        const fs::path canonical = fs::canonical(joined, ec);
        if (ec || !inside(canonical, canonical_home)) continue;
        std::vector<fs::path> files;
        collect_jsonl(joined, files);
        for (auto& file : files) found.push_back(Found{std::move(file), roots.size()});
        roots.push_back(std::move(joined));
        canon_roots.push_back(canonical);
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return compare_paths(a.path.native(), b.path.native()) < 0;
    });

    std::unordered_set<std::string> collected;
    collected.reserve(found.size());
    for (const Found& f : found) collected.insert(f.path.native());
    std::unordered_set<std::string> used;

    std::vector<RolloutSegment> segments;
    for (const Found& f : found) {
        const std::string& text = f.path.native();
        const bool compressed = storage::is_compressed(f.path);
        if (compressed && collected.contains(text.substr(0, text.size() - 4))) continue;

        struct stat st {};
        if (::stat(f.path.c_str(), &st) != 0) continue;
        const std::uint64_t mtime_ms = util::mtime_millis(st.st_mtim);
        const auto size = static_cast<std::uint64_t>(st.st_size);

        fs::path to_read = f.path;
        fs::path canonical;
        if (compressed) {
            auto resolved = storage::rollout_path(f.path);
            if (!resolved) continue;
            to_read = std::move(*resolved);
        }
        if (to_read == f.path) {
            const std::string& root = roots[f.root].native();
            canonical = canon_roots[f.root] / std::string_view(text).substr(root.size() + 1);
        } else {
            // A plain twin the walk did not find (a link, or one created since): resolve it.
            canonical = fs::canonical(to_read, ec);
            if (ec || !inside(canonical, canonical_home)) continue;
        }
        if (!used.insert(canonical.native()).second) continue;

        auto m = meta_cached(to_read, mtime_ms, size);
        if (!m) continue;
        if (thread_id && m->id != *thread_id) continue;
        segments.push_back(RolloutSegment{std::move(to_read), std::move(*m), mtime_ms, size});
    }
    return segments;
}

std::optional<std::int64_t> segment_start(const RolloutSegment& segment) {
    if (segment.meta.timestamp) {
        if (auto ms = util::parse_iso8601_ms(*segment.meta.timestamp)) return ms;
    }
    const std::string name = segment.path.filename().native();
    if (name.size() <= 7 || !name.starts_with("rollout-") || name.size() < 27) return std::nullopt;
    if (!util::is_valid_utf8(name)) return std::nullopt;
    if (name.size() > 27 && (static_cast<unsigned char>(name[27]) & 0xC0) == 0x80) {
        return std::nullopt;
    }
    return name_time(std::string_view(name).substr(8, 19));
}

void sort_segments(std::vector<RolloutSegment>& segments) {
    std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> keys;
    keys.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i)
        keys.emplace_back(segment_start(segments[i]), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first < y.first;  // nothing before every start
        const auto& a = segments[x.second].path;
        const auto& b = segments[y.second].path;
        const std::string an = a.has_filename() ? a.filename().native() : std::string();
        const std::string bn = b.has_filename() ? b.filename().native() : std::string();
        if (an != bn) return std::string_view(an) < std::string_view(bn);
        return compare_paths(a.native(), b.native()) < 0;
    });
    std::vector<RolloutSegment> sorted;
    sorted.reserve(segments.size());
    for (const auto& key : keys) sorted.push_back(std::move(segments[key.second]));
    segments = std::move(sorted);
}

}  // namespace agents::codex
