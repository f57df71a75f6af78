#include "agents/claude/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/task_group.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "agents/claude/format.hpp"
#include "agents/claude/layout.hpp"
#include "agents/claude/prompt_refs.hpp"
#include "agents/claude/record.hpp"
#include "agents/claude/subagents.hpp"
#include "engine/ranges.hpp"
#include "transcript/command_prompt.hpp"
#include "util/cancel.hpp"
#include "util/io.hpp"
#include "util/line_reader.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace agents::claude {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUntitled = "(untitled session)";
constexpr std::size_t kProbePrefix = 4096;
constexpr std::size_t kCacheHigh = 20'000;
constexpr std::size_t kCacheLow = 15'000;
constexpr std::uint64_t kTailBytes = 256 * 1024;

struct ScanEntry {
    types::SessionMeta meta;
    std::uint64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t tick = 0;
};

// Lookups far outnumber insertions once a project has been listed, and a
// page is scanned on many threads at once: readers share the lock.
struct ScanCache {
    std::shared_mutex mutex;
    std::unordered_map<std::string, ScanEntry> entries;
    std::uint64_t tick = 0;
};

ScanCache& scan_cache() {
    static ScanCache cache;
    return cache;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

struct FileStat {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
};

// Length and modification time in one call (links followed); zeros when the
// metadata cannot be read.
FileStat stat_file(const fs::path& file) {
    FileStat s;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.mtime = util::mtime_millis(st.st_mtim);
    }
    return s;
}

// Where `field` first stands in quotes in `text`, at its opening quote, or npos. A listing
// asks this of every line, where the name stands a few members in: sixteen places are looked
// at a time for a quote followed by the name's first letter, and only those are compared.
std::size_t find_quoted(std::string_view text, std::string_view field) {
    if (field.empty()) return text.find("\"\"");
    const std::size_t n = field.size() + 2;
    if (text.size() < n) return std::string_view::npos;
    const char* const begin = text.data();
    const char* const last = begin + (text.size() - n);  // the last place it may start
    const auto matches = [&](const char* at) {
        return at[n - 1] == '"' && std::memcmp(at + 1, field.data(), field.size()) == 0;
    };
    const char* p = begin;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i first = _mm_set1_epi8(field.front());
    // Sixteen places from `p` on, whose second bytes end at p + 16, within the text while
    // the places are no later than the last.
    for (; last - p >= 15; p += 16) {
        const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        auto hits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(at, quote), _mm_cmpeq_epi8(next, first))));
        for (; hits != 0; hits &= hits - 1) {
            const char* candidate = p + std::countr_zero(hits);
            if (matches(candidate)) return static_cast<std::size_t>(candidate - begin);
        }
    }
#endif
    for (; p <= last; ++p)
        if (*p == '"' && p[1] == field.front() && matches(p))
            return static_cast<std::size_t>(p - begin);
    return std::string_view::npos;
}

// The raw body (escapes kept) of the first string member `field` in `text`, or nothing.
std::optional<std::string_view> raw_str_field(std::string_view text, std::string_view field) {
    const std::size_t found = find_quoted(text, field);
    if (found == std::string_view::npos) return std::nullopt;
    std::size_t i = found + field.size() + 2;
    auto skip_blank = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    skip_blank();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skip_blank();
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    std::size_t open = i++;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
            continue;
        }
        if (text[i] == '"') break;
        ++i;
    }
    if (i >= text.size()) return std::nullopt;
    return text.substr(open + 1, i - open - 1);
}

// The closing quote of the JSON string that opens at `open`, or npos: a backslash escapes the
// byte after it. The walk to a record's type passes a dozen short strings (ids, the
// directory, the version), each found sixteen bytes at a time without a call.
std::size_t string_close(std::string_view text, std::size_t open) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + open + 1;
    for (;;) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        for (; end - p >= 16; p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const int stops = _mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
            if (stops != 0) {
                p += std::countr_zero(static_cast<unsigned>(stops));
                break;
            }
        }
#endif
        while (p < end && *p != '"' && *p != '\\') ++p;
        if (p >= end) return std::string_view::npos;
        if (*p == '"') return static_cast<std::size_t>(p - begin);
        // A backslash and the byte it escapes.
        if (end - p < 2) return std::string_view::npos;
        p += 2;
    }
}

// The raw body (escapes kept) of the member `key` of the outermost object (top_level_text).
std::optional<std::string_view> top_level_raw(std::string_view line, std::string_view key) {
    std::size_t i = 0;
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    if (i >= line.size() || line[i] != '{') return std::nullopt;
    ++i;
    std::size_t depth = 1;
    bool expect_key = true;  // the next string at depth 1 is a member name
    while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
            const std::size_t end = string_close(line, i);
            if (end == std::string_view::npos) return std::nullopt;
            const bool is_key = depth == 1 && expect_key;
            const std::string_view body = line.substr(i + 1, end - i - 1);
            i = end + 1;
            if (!is_key) continue;
            expect_key = false;
            if (body != key) continue;
            while (i < line.size() && is_ascii_space(line[i])) ++i;
            if (i >= line.size() || line[i] != ':') return std::nullopt;
            ++i;
            while (i < line.size() && is_ascii_space(line[i])) ++i;
            if (i >= line.size() || line[i] != '"') return std::nullopt;
            const std::size_t value_end = string_close(line, i);
            if (value_end == std::string_view::npos) return std::nullopt;
            return line.substr(i + 1, value_end - i - 1);
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return std::nullopt;
        } else if (c == ',' && depth == 1) {
            expect_key = true;
        }
        ++i;
    }
    return std::nullopt;
}

// Whether a raw string body is its own text: no escape, no control byte, nothing past ASCII.
bool plain_text(std::string_view raw) {
    for (const char c : raw)
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
            static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

bool genuine_prompt(const Record& r, std::string_view text) {
    if (r.is_compact_summary || r.is_meta || r.source_tool_use_id ||
        r.origin_kind == "task-notification" || r.prompt_source == "system")
        return false;
    std::string_view lead = util::trim_start(text);
    for (std::string_view p :
         {"<local-command-stdout>", "<bash-stdout>", "<bash-stderr>", "<task-notification>",
          "This session is being continued from a previous conversation",
          "Base directory for this skill:", "Another Claude session sent a message:"}) {
        if (lead.starts_with(p)) return false;
    }
    return text.find("<teammate-message") == std::string_view::npos;
}

std::string session_id_of(const fs::path& file) {
    fs::path parent = file.parent_path();
    if (parent.filename() == "subagents") return path_text(parent.parent_path().filename());
    // A workflow's agent: <session>/subagents/workflows/<run id>/agent-<id>.jsonl.
    const fs::path workflows = parent.parent_path();
    if (workflows.filename() == format::kWorkflowsDir &&
        workflows.parent_path().filename() == "subagents")
        return path_text(workflows.parent_path().parent_path().filename());
    std::string name = path_text(file.filename());
    while (name.ends_with(".jsonl")) name.resize(name.size() - 6);
    return name;
}

types::SessionMeta scan_file(const fs::path& file, const FileStat& st) {
    types::SessionMeta meta;
    meta.id = session_id_of(file);
    meta.file_name = path_text(file.filename());
    meta.path = path_text(file);
    meta.modified = st.mtime;
    meta.size = st.size;

    std::optional<std::string> custom_title;
    std::optional<std::string> prompt_title;
    // The raw bytes of the directory last read.
    std::optional<std::string> cwd_bytes;
    util::UniqueFd fd = util::open_regular(file.native());
    if (fd) {
        util::LineReader lines(fd.get(), st.size);
        lines.scan_window();
        RecordParser parser;
        while (auto raw = lines.next()) {
            std::string_view line = trim_ascii(*raw);
            if (line.empty()) continue;
            std::size_t room =
                lines.capacity_after(*raw) +
                static_cast<std::size_t>((raw->data() + raw->size()) - (line.data() + line.size()));
            std::string_view prefix = line.substr(0, kProbePrefix);
            // Every record names the directory, nearly always the same: it is decoded only
            // when its bytes change.
            if (const auto raw = raw_str_field(prefix, "cwd"); raw && raw != cwd_bytes) {
                if (auto cwd = util::decode_json_string(*raw)) meta.cwd = std::move(*cwd);
                cwd_bytes.emplace(*raw);
            }
            // The record's own "type", wherever it stands: an assistant record's
            // "message" holds a "type" of its own before it.
            // A type of plain letters is its own text; only one with escapes or bytes past
            // ASCII is decoded.
            const std::optional<std::string_view> raw_type = top_level_raw(line, format::key::type);
            if (!raw_type) continue;
            std::optional<std::string> decoded;
            if (!plain_text(*raw_type)) {
                decoded = util::decode_json_string(*raw_type);
                if (!decoded) continue;
            }
            const std::optional<std::string_view> type =
                decoded ? std::string_view(*decoded) : *raw_type;
            auto parse = [&]() { return parser.parse(line, room); };
            auto set_created = [&](const Record& r) {
                if (!meta.created && r.timestamp) meta.created = std::string(*r.timestamp);
            };
            if (*type == "user") {
                ++meta.message_count;
                if (!prompt_title) {
                    const Record* r = parse();
                    if (!r) continue;
                    set_created(*r);
                    std::string_view text = user_text(*r).value_or(std::string_view());
                    if (!genuine_prompt(*r, text)) continue;
                    std::optional<std::string_view> base;
                    if (r->cwd) base = *r->cwd;
                    std::string rest = extract_file_refs(text, base).text;
                    // A slash command titles its session as typed, not with its status line.
                    if (std::optional<std::string> command = transcript::command_prompt_text(rest))
                        rest = std::move(*command);
                    std::string title = util::clean_title(rest);
                    if (!title.empty()) prompt_title = std::move(title);
                } else if (!meta.created) {
                    if (const Record* r = parse()) set_created(*r);
                }
            } else if (*type == "assistant") {
                ++meta.message_count;
                if (!meta.created) {
                    if (const Record* r = parse()) set_created(*r);
                }
            } else if (*type == "attachment") {
                if (const Record* r = parse(); r && queued_command_blocks(*r)) ++meta.message_count;
            } else if (*type == "custom-title" || *type == "agent-name") {
                const Record* r = parse();
                if (!r) continue;
                const Text& value = *type == "custom-title" ? r->custom_title : r->agent_name;
                if (value) {
                    std::string_view t = util::trim(*value);
                    if (!t.empty()) custom_title = std::string(t);
                }
            }
        }
    }
    if (custom_title) {
        meta.title = std::move(*custom_title);
    } else if (prompt_title) {
        meta.title = std::move(*prompt_title);
    } else {
        meta.title = std::string(kUntitled);
    }
    return meta;
}

}  // namespace

std::optional<std::string> json_str_field_prefix(std::string_view text, std::string_view field) {
    const std::optional<std::string_view> raw = raw_str_field(text, field);
    if (!raw) return std::nullopt;
    return util::decode_json_string(*raw);
}

std::optional<std::string> top_level_text(std::string_view line, std::string_view key) {
    const std::optional<std::string_view> raw = top_level_raw(line, key);
    if (!raw) return std::nullopt;
    return util::decode_json_string(*raw);
}

namespace {

// The cached metadata of `key` if the file is unchanged. The caller holds
// the cache's lock.
const types::SessionMeta* cached_meta(const ScanCache& cache, const std::string& key,
                                      const FileStat& st) {
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.mtime == st.mtime && it->second.size == st.size) {
        return &it->second.meta;
    }
    return nullptr;
}

types::SessionMeta scan_and_store(const fs::path& file, const std::string& key,
                                  const FileStat& st) {
    ScanCache& cache = scan_cache();
    types::SessionMeta meta = scan_file(file, st);
    // A scan cut short for a request that is gone is not what the file holds.
    if (util::request_abandoned()) return meta;
    {
        std::lock_guard lock(cache.mutex);
        ScanEntry& entry = cache.entries[key];
        entry.meta = meta;
        entry.mtime = st.mtime;
        entry.size = st.size;
        entry.tick = cache.tick++;
        if (cache.entries.size() > kCacheHigh) {
            std::vector<std::pair<std::uint64_t, const std::string*>> order;
            order.reserve(cache.entries.size());
            for (const auto& [path, e] : cache.entries) order.emplace_back(e.tick, &path);
            std::sort(order.begin(), order.end());
            std::size_t remove = cache.entries.size() - kCacheLow;
            std::vector<std::string> doomed;
            doomed.reserve(remove);
            for (std::size_t i = 0; i < remove; ++i) doomed.push_back(*order[i].second);
            for (const std::string& path : doomed) cache.entries.erase(path);
        }
    }
    return meta;
}

types::SessionMeta scan_with_stat(const fs::path& file, const FileStat& st) {
    const std::string key = path_text(file);
    {
        ScanCache& cache = scan_cache();
        std::shared_lock lock(cache.mutex);
        if (const types::SessionMeta* hit = cached_meta(cache, key, st)) return *hit;
    }
    return scan_and_store(file, key, st);
}

}  // namespace

types::SessionMeta scan(const fs::path& file) {
    return scan_with_stat(file, stat_file(file));
}

std::size_t scan_cache_size() {
    ScanCache& cache = scan_cache();
    std::lock_guard lock(cache.mutex);
    return cache.entries.size();
}

void clear_scan_cache() {
    ScanCache& cache = scan_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

std::expected<types::SessionPage, std::string> list_sessions_in(const fs::path& root,
                                                                std::string_view project,
                                                                std::uint64_t offset,
                                                                std::uint64_t limit) {
    const fs::path dir = root / fs::path(std::string(project));
    util::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd)
        return std::unexpected("Failed to read session directory: " + util::os_error_text(errno));
    // The listing reads through a descriptor of its own, so that the one
    // kept for the lookups below is not closed with it.
    const int listing_fd = ::dup(dir_fd.get());
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!listing) {
        const int error = errno;
        if (listing_fd >= 0) ::close(listing_fd);
        return std::unexpected("Failed to read session directory: " + util::os_error_text(error));
    }

    // The names are read in batches, and each batch's link-level metadata
    // is read on the data-parallel pool while the listing goes on. Names are
    // kept in one block per batch (each NUL-terminated) instead of a string
    // apiece, since a listing is taken again on every call.
    struct Entry {
        std::uint32_t name = 0;  // offset in the batch's `names`
        std::uint32_t name_size = 0;
        FileStat st;
        bool keep = false;
    };
    struct Batch {
        std::string names;
        std::vector<Entry> entries;
    };
    constexpr std::size_t kBatch = 256;
    std::deque<Batch> batches(1);
    tbb::task_group stats;
    // Relative to the open directory: a link is not a session file, and no
    // path is resolved again per file.
    const auto stat_batch = [&](Batch& batch) {
        for (Entry& e : batch.entries) {
            struct stat st {};
            if (::fstatat(dir_fd.get(), batch.names.data() + e.name, &st, AT_SYMLINK_NOFOLLOW) !=
                    0 ||
                S_ISLNK(st.st_mode))
                continue;
            e.st = FileStat{static_cast<std::uint64_t>(st.st_size), util::mtime_millis(st.st_mtim)};
            e.keep = true;
        }
    };
    while (dirent* d = ::readdir(listing)) {
        // The extension is exactly "jsonl" (a bare ".jsonl" has none).
        std::string_view name = d->d_name;
        if (name.size() <= 6 || !name.ends_with(".jsonl")) continue;
        Batch& batch = batches.back();
        batch.entries.push_back(Entry{static_cast<std::uint32_t>(batch.names.size()),
                                      static_cast<std::uint32_t>(name.size()),
                                      {},
                                      false});
        batch.names.append(name);
        batch.names.push_back('\0');
        if (batch.entries.size() == kBatch) {
            stats.run([&batch, &stat_batch] { stat_batch(batch); });
            batches.emplace_back();
        }
    }
    ::closedir(listing);
    stat_batch(batches.back());
    stats.wait();

    struct Found {
        std::string_view name;
        FileStat st;
    };
    std::vector<Found> found;
    found.reserve((batches.size() - 1) * kBatch + batches.back().entries.size());
    for (const Batch& batch : batches) {
        for (const Entry& e : batch.entries) {
            if (e.keep)
                found.push_back(
                    Found{std::string_view(batch.names.data() + e.name, e.name_size), e.st});
        }
    }
    // A sub-agent's transcript kept beside its session opens from that session, not as a
    // session of its own.
    if (std::any_of(found.begin(), found.end(),
                    [](const Found& f) { return f.name.starts_with("agent-"); })) {
        std::vector<ListedFile> listed;
        listed.reserve(found.size());
        for (const Found& f : found) listed.push_back({f.name, f.st.size, f.st.mtime});
        const std::vector<bool> hidden = children_beside(dir, listed);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < found.size(); ++i)
            if (!hidden[i]) found[kept++] = found[i];
        found.resize(kept);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.st.mtime > b.st.mtime; });

    types::SessionPage page;
    page.total = found.size();
    if (offset >= found.size()) return page;
    const std::size_t first = static_cast<std::size_t>(offset);
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, found.size() - first));
    page.sessions.resize(count);
    // The keys are the files' path texts, whose directory part is the same
    // for the page. Unchanged files are copied from the cache under one
    // shared lock per range; the others are scanned after it is let go.
    std::string dir_key = path_text(dir);
    if (!dir_key.ends_with('/')) dir_key += '/';
    ScanCache& cache = scan_cache();
    // On the pool for the caller's request (engine/ranges.hpp), so a caller who left stops
    // the scans. Ranges as small as one file: a first listing scans the files of a page side
    // by side, however few they are.
    engine::parallel_ranges(count, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<std::size_t, std::string>> misses;
        std::string key;
        {
            std::shared_lock lock(cache.mutex);
            for (std::size_t i = begin; i != end; ++i) {
                const Found& f = found[first + i];
                key.assign(dir_key);
                if (util::is_valid_utf8(f.name)) {
                    key.append(f.name);
                } else {
                    key.append(util::utf8_lossy(f.name));
                }
                if (const types::SessionMeta* hit = cached_meta(cache, key, f.st)) {
                    page.sessions[i] = *hit;
                } else {
                    misses.emplace_back(i, key);
                }
            }
        }
        for (const auto& [i, miss_key] : misses) {
            const Found& f = found[first + i];
            page.sessions[i] = scan_and_store(dir / fs::path(std::string(f.name)), miss_key, f.st);
        }
    });
    return page;
}

std::optional<std::string> metadata_fingerprint(const fs::path& file) {
    util::UniqueFd fd = util::open_regular(file.native());
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t start = length > kTailBytes ? length - kTailBytes : 0;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(length - start));
    const ssize_t got = util::pread_full(fd.get(), bytes.data(), bytes.size(), start);
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    std::string text = util::utf8_lossy(bytes);
    std::string_view rest = text;
    if (length > kTailBytes) {
        std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(nl + 1);
    }
    std::optional<std::string> result;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = util::trim(line);
        if (line.empty()) continue;
        auto type = json_str_field_prefix(line, "type");
        if (!type) continue;
        std::optional<std::string> value;
        if (*type == "agent-name") {
            value = json_str_field_prefix(line, "agentName");
        } else if (*type == "custom-title") {
            value = json_str_field_prefix(line, "customTitle");
        }
        if (value) result = std::move(value);
    }
    return result;
}

}  // namespace agents::claude
