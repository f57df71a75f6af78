#include "agents/codex/segments.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "agents/codex/format.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_lines.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/thread_paths.hpp"
#include "agents/codex/usage.hpp"
#include "util/no_destructor.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootNames[] = {"sessions", "archived_sessions"};

// The record that names an earlier rollout of the same history, and how many lines after the
// header are looked at for it.
constexpr std::string_view kRolloutReferenceRecord = "rollout_reference";
constexpr int kReferenceLines = 2;

bool is_rollout_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "jsonl") return true;
    return name.ends_with(".jsonl.zst");
}

// `dir` joined with a name as std::filesystem joins them, without building a path object.
std::string join(const std::string& dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out = dir;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool is_regular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One file the walk found, with its status read where it was found.
// The fingerprint of a file: modification time in ms and size.
struct Fingerprint {
    std::uint64_t mtime_ms = 0;
    std::uint64_t size = 0;
};

struct Walked {
    std::string path;
    std::optional<Fingerprint> status;  // links followed; absent when it could not be read
};

WalkedDir stamps_of(std::string path, const struct stat& st) {
    return WalkedDir{std::move(path),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                     static_cast<std::uint64_t>(st.st_ino)};
}

// Walks `dir` (open as `fd`, which this takes over) relative to the open directory, so that
// neither the listing nor a file's status looks the whole path up again. Each directory's
// stamps go to `dirs` before it is listed.
void walk(int fd, const std::string& dir, std::vector<Walked>& out, bool with_status,
          std::vector<WalkedDir>* dirs) {
    if (dirs != nullptr) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) dirs->push_back(stamps_of(dir, st));
    }
    DIR* handle = ::fdopendir(fd);
    if (!handle) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG) {
            if (!is_rollout_name(name)) continue;
            std::string path = join(dir, name);
            std::optional<Fingerprint> status;
            if (with_status) {
                struct stat st {};
                if (::fstatat(::dirfd(handle), entry->d_name, &st, 0) == 0) {
                    status = Fingerprint{util::mtime_millis(st.st_mtim),
                                         static_cast<std::uint64_t>(st.st_size)};
                }
            }
            out.push_back(Walked{std::move(path), status});
        } else if (type == DT_DIR) {
            const int sub = ::openat(::dirfd(handle), entry->d_name,
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk(sub, join(dir, name), out, with_status, dirs);
        }
    }
    ::closedir(handle);
}

void walk_root(const fs::path& dir, std::vector<Walked>& out, bool with_status,
               std::vector<WalkedDir>* dirs = nullptr) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk(fd, dir.native(), out, with_status, dirs);
}

// Whether `path` is `root` or lies below it, by components.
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
    const Json* payload = member(*record, keys::payload);
    if (!payload) return std::nullopt;
    Meta m;
    if (auto id = text_member(*payload, "id")) m.id = *id;
    if (auto cwd = text_member(*payload, "cwd")) m.cwd = *cwd;
    if (auto ts = text_member(*payload, keys::timestamp)) m.timestamp = std::string(*ts);
    if (auto spawn = text_at(*payload, {"source", "subagent", "thread_spawn", "parent_thread_id"});
        spawn && reader::valid_thread_id(*spawn)) {
        m.spawn_parent = std::string(*spawn);
    }
    if (auto parent = usage::parent_thread(*payload)) {
        m.parent = std::string(*parent);
        m.forked = text_member(*payload, "forked_from_id") == *parent;
    }
    if (const Json* base = member(*payload, "history_base"); base && base->is_object()) {
        const auto id = text_member(*base, "thread_id");
        const Json* end = member(*base, "end_byte_offset");
        if (id && reader::valid_thread_id(*id) && end && end->is_number_unsigned())
            m.history_base = HistoryBase{std::string(*id), end->get<std::uint64_t>()};
    }
    return m;
}

// The earlier rollout a "rollout_reference" line names whole; nothing for any other line,
// or for a reference that keeps only the turns before one of the user's messages (a fork
// at a turn), whose cut this reader cannot place.
std::optional<std::string> reference_of_line(std::string_view line) {
    // Most second lines are something else: they are not parsed.
    if (line.find("\"rollout_reference\"") == std::string_view::npos) return std::nullopt;
    const auto record = parse_json_lossy(util::trim(line));
    if (!record || !record->is_object()) return std::nullopt;
    if (text_member(*record, "type") != kRolloutReferenceRecord) return std::nullopt;
    const Json* payload = member(*record, keys::payload);
    if (!payload) return std::nullopt;
    if (const Json* nth = member(*payload, "nth_user_message"); nth && !nth->is_null())
        return std::nullopt;
    const auto path = text_member(*payload, "rollout_path");
    if (!path || path->empty()) return std::nullopt;
    return std::string(*path);
}

struct Found {
    std::string path;
    std::optional<Fingerprint> status;
    std::size_t root = 0;  // index into the canonical roots
    std::string key;       // components joined by NUL: bytewise order is path order
};

std::string order_key(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    if (!path.empty() && path.front() == '/') key.push_back('\0');
    std::size_t pos = 0;
    bool first = true;
    for (;;) {
        const std::string_view c = next_component(path, pos);
        if (c.empty()) break;
        if (!first) key.push_back('\0');
        key.append(c);
        first = false;
    }
    return key;
}

}  // namespace

void collect_jsonl(const fs::path& dir, std::vector<fs::path>& out) {
    std::vector<Walked> found;
    walk_root(dir, found, false);
    for (auto& file : found) out.push_back(std::move(file.path));
}

bool path_order_less(std::string_view a, std::string_view b) {
    return compare_paths(a, b) < 0;
}

SharedFpCache<Meta>& meta_cache() {
    // Never destroyed: readers on other threads may outlive static destruction.
    static util::NoDestructor<SharedFpCache<Meta>> cache;
    return *cache;
}

// A first line over util::kMaxLineBytes reads as empty: no facts.
std::optional<Meta> meta(const fs::path& path) {
    auto lines = RolloutLines::open(path);
    if (!lines) return std::nullopt;
    const auto line = (*lines)->next();
    if (!line || line->number != 1 || !line->valid_utf8) return std::nullopt;
    auto m = meta_of_line(line->text);
    if (!m) return m;
    // A segment that continues an earlier rollout says so right after its header.
    for (int i = 0; i < kReferenceLines; ++i) {
        const auto next = (*lines)->next();
        if (!next || !next->valid_utf8) break;
        if ((m->reference = reference_of_line(next->text))) break;
    }
    return m;
}

std::optional<Meta> meta_cached(const fs::path& path, std::uint64_t mtime_ms, std::uint64_t size) {
    return meta_cache().get_or_compute(path.native(), mtime_ms, size, [&] { return meta(path); });
}

std::optional<WalkedDir> walked_dir(std::string path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return stamps_of(std::move(path), st);
}

std::vector<RolloutSegment> rollout_segments_in(const fs::path& home,
                                                std::optional<std::string_view> thread_id,
                                                std::vector<WalkedDir>* dirs) {
    // The home's own stamps first: a root or a database that appears changes them.
    if (dirs != nullptr) {
        if (auto stamps = walked_dir(home.native())) dirs->push_back(std::move(*stamps));
    }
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
        if (ec || !path_within(canonical, canonical_home)) continue;
        std::vector<Walked> files;
        walk_root(joined, files, true, dirs);
        found.reserve(found.size() + files.size());
        for (auto& file : files) {
            std::string key = order_key(file.path);
            found.push_back(Found{std::move(file.path), file.status, roots.size(), std::move(key)});
        }
        roots.push_back(std::move(joined));
        canon_roots.push_back(canonical);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.key < b.key; });
    // The file caches grow with the home, so that this walk's lookups find what the walk
    // before it stored.
    note_rollout_files(canonical_home.native(), found.size());

    std::unordered_set<std::string_view> collected;
    collected.reserve(found.size());
    for (const Found& f : found) collected.insert(f.path);
    std::unordered_set<std::string> used;
    used.reserve(found.size());

    std::vector<RolloutSegment> segments;
    for (const Found& f : found) {
        const std::string& text = f.path;
        const bool compressed = text.ends_with(".jsonl.zst");
        const std::string_view plain = std::string_view(text).substr(0, text.size() - 4);
        if (compressed && collected.contains(plain)) continue;

        if (!f.status) continue;
        const std::uint64_t mtime_ms = f.status->mtime_ms;
        const std::uint64_t size = f.status->size;

        // What storage::rollout_path would answer: a plain twin that exists (the walk did
        // not find it, so it is a link or new) is read in place of the compressed file.
        std::string to_read = text;
        std::string canonical;
        if (compressed && is_regular(std::string(plain))) {
            to_read = plain;
            fs::path resolved = fs::canonical(to_read, ec);
            if (ec || !path_within(resolved, canonical_home)) continue;
            canonical = std::move(resolved).native();
        } else {
            const std::string& root = roots[f.root].native();
            canonical = canon_roots[f.root].native();
            if (canonical.back() != '/') canonical.push_back('/');
            canonical.append(std::string_view(text).substr(root.size() + 1));
        }
        if (!used.insert(std::move(canonical)).second) continue;

        auto m = meta_cache().get_or_compute_if(
            to_read, mtime_ms, size, [&] { return meta(fs::path(to_read)); },
            [&](const Meta& facts) { return !thread_id || facts.id == *thread_id; });
        if (!m) continue;
        segments.push_back(
            RolloutSegment{fs::path(std::move(to_read)), std::move(*m), mtime_ms, size});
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
