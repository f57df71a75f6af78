#include "agents/codex/lineage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/turns.hpp"
#include "engine/session_budget.hpp"
#include "history/sandbox.hpp"
#include "transcript/msg_builders.hpp"
#include "util/line_reader.hpp"
#include "util/time.hpp"
#include "util/zstd_source.hpp"

namespace agents::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoteHead = "<system-reminder>\n";
constexpr std::string_view kNoteTail = "\n</system-reminder>";
constexpr std::string_view kClosingHead = "The thread ";
constexpr std::string_view kClosingTail =
    " was forked here: the messages below are this thread's own.";

// The rollout id a file's name carries: the thread id it ends with, or the part after the
// last "_" of a name that tells a thread's rollouts apart ("rollout-<time>-<id>_<rollout>").
bool names_rollout(const fs::path& path, std::string_view rollout_id) {
    const fs::path file = path.filename();
    std::string_view name = file.native();
    if (name.ends_with(".zst")) name.remove_suffix(4);
    if (!name.ends_with(".jsonl")) return false;
    name.remove_suffix(6);
    if (!name.ends_with(rollout_id)) return false;
    name.remove_suffix(rollout_id.size());
    return name.ends_with('-') || name.ends_with('_');
}

std::optional<Meta> meta_now(const fs::path& path) {
    return rollout_meta(path);
}

// What a parent's files counted, for the forks that copied them: kept while every one of the
// files keeps its fingerprint. A few parents at once: the rows a page shows are mostly
// children of one or two.
struct CountedEntry {
    std::string root;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> files;
    std::shared_ptr<const util::FlatStringSet> keys;
};

constexpr std::size_t kCountedEntries = 8;

std::mutex& counted_mutex() {
    static std::mutex m;
    return m;
}

std::vector<CountedEntry>& counted_entries() {
    static std::vector<CountedEntry> entries;
    return entries;
}

std::shared_ptr<const util::FlatStringSet> parent_keys(const std::vector<fs::path>& files,
                                                       std::string_view root) {
    CountedEntry wanted;
    wanted.root = std::string(root);
    for (const fs::path& file : files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return nullptr;
        wanted.files.emplace_back(file.native(), util::mtime_millis(st.st_mtim),
                                  static_cast<std::uint64_t>(st.st_size));
    }
    std::shared_ptr<const util::FlatStringSet> keys;
    {
        const std::lock_guard lock(counted_mutex());
        for (const CountedEntry& entry : counted_entries()) {
            if (entry.root == wanted.root && entry.files == wanted.files) keys = entry.keys;
        }
    }
    if (!keys) {
        auto counted = counted_request_keys(files, root);
        if (!counted) return nullptr;
        keys = std::make_shared<const util::FlatStringSet>(std::move(*counted));
        wanted.keys = keys;
        const std::lock_guard lock(counted_mutex());
        auto& entries = counted_entries();
        std::erase_if(entries, [&](const CountedEntry& entry) {
            return entry.root == wanted.root && entry.files.size() == wanted.files.size() &&
                   std::equal(entry.files.begin(), entry.files.end(), wanted.files.begin(),
                              [](const auto& a, const auto& b) {
                                  return std::get<0>(a) == std::get<0>(b);
                              });
        });
        if (entries.size() >= kCountedEntries) entries.erase(entries.begin());
        entries.push_back(std::move(wanted));
    }
    // Held for the whole read that asked: charged to it like what it builds.
    const engine::SessionBudget::Scope budget(0);
    (void)budget->charge(keys->bytes());
    return keys;
}

// The number of lines the first `end` bytes of the rollout hold, when they end with a line's
// end; nothing when the file is shorter or the byte falls inside a line.
std::optional<std::uint64_t> lines_within(const fs::path& path, std::uint64_t end) {
    if (end == 0) return std::nullopt;
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    auto fd = history::open_approved(canonical);
    if (!fd) return std::nullopt;
    util::FdSource file(fd->get());
    std::unique_ptr<util::ZstdSource> zstd;
    if (storage::is_compressed(path)) {
        auto source = util::ZstdSource::open(fd->get());
        if (!source) return std::nullopt;
        zstd = std::move(*source);
    }
    util::ByteSource& bytes = zstd ? static_cast<util::ByteSource&>(*zstd) : file;
    std::vector<char> buffer(std::size_t{1} << 16);
    std::uint64_t read = 0;
    std::uint64_t lines = 0;
    char last = 0;
    while (read < end) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - read));
        auto got = bytes.read(buffer.data(), want);
        if (!got || *got == 0) return std::nullopt;
        lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + *got, '\n'));
        last = buffer[*got - 1];
        read += *got;
    }
    if (last != '\n') return std::nullopt;
    return lines;
}

}  // namespace

std::optional<Meta> rollout_meta(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return meta_cached(path, util::mtime_millis(st.st_mtim),
                       static_cast<std::uint64_t>(st.st_size));
}

Lineage thread_lineage(const fs::path& home, const fs::path& file) {
    Lineage out;
    // A compressed name is read through its plain twin when there is one.
    const auto resolved = storage::rollout_path(file);
    const auto first = resolved ? rollout_meta(*resolved) : std::nullopt;
    if (!first || !first->parent) return out;
    std::unordered_set<std::string> visited{first->id};
    std::optional<std::string> next = first->parent;
    std::vector<fs::path> parent_files;
    while (next && out.ancestors.size() < kMaxLineage) {
        if (!visited.insert(*next).second) return Lineage{};
        out.ancestors.push_back(*next);
        std::vector<RolloutSegment> found = thread_segments(home, *next);
        next.reset();
        if (found.empty()) continue;
        sort_segments(found);
        next = found.front().meta.parent;
        if (out.ancestors.size() == 1) {
            for (RolloutSegment& segment : found) parent_files.push_back(std::move(segment.path));
        }
    }
    // Only a fork made the old way holds copies of its parent's lines: the parent's files
    // hold all of them, what the parent copied from further back included. A paginated fork
    // holds its own lines only, and a spawned sub-agent none of its parent's.
    if (first->forked && !first->history_base && !parent_files.empty())
        out.inherited = parent_keys(parent_files, *out.root());
    return out;
}

std::vector<InheritedPart> inherited_parts(const fs::path& home, const fs::path& first) {
    std::optional<Meta> current = meta_now(first);
    // A rollout of the thread itself (a rewind) is one of its own segments, not inherited.
    if (!current || !current->history_base || current->history_base->thread_id == current->id)
        return {};
    std::vector<InheritedPart> parts;
    std::vector<fs::path> visited;
    if (auto canonical = fs::weakly_canonical(first); !canonical.empty())
        visited.push_back(std::move(canonical));
    const std::shared_ptr<const HomeSnapshot> snapshot = home_snapshot(home);
    while (current && current->history_base && parts.size() < kMaxLineage) {
        const HistoryBase base = *current->history_base;
        const RolloutSegment* found = nullptr;
        for (const RolloutSegment& segment : snapshot->segments) {
            if (names_rollout(segment.path, base.thread_id)) {
                found = &segment;
                break;
            }
        }
        if (found == nullptr) break;
        std::error_code ec;
        fs::path canonical = fs::canonical(found->path, ec);
        if (ec || std::find(visited.begin(), visited.end(), canonical) != visited.end()) break;
        visited.push_back(std::move(canonical));
        const auto lines = lines_within(found->path, base.end_byte_offset);
        if (!lines) break;
        current = meta_now(found->path);
        if (!current) break;
        parts.push_back(InheritedPart{found->path, current->id, *lines + 1});
    }
    std::reverse(parts.begin(), parts.end());
    return parts;
}

types::Msg inherited_note(std::string_view parent, bool opening) {
    std::string note(kNoteHead);
    note += opening ? "The messages below are inherited from the thread " : kClosingHead;
    note.append(parent);
    note += opening ? " up to the point where this thread was forked from it." : kClosingTail;
    note += kNoteTail;
    return transcript::simple_msg("user", std::nullopt, transcript::text_block("text", note));
}

bool closes_inherited(const types::Msg& msg) {
    if (msg.role != "user" || msg.blocks.size() != 1 || !msg.blocks.front().text) return false;
    std::string_view text = *msg.blocks.front().text;
    for (const std::string_view head : {kNoteHead, kClosingHead}) {
        if (!text.starts_with(head)) return false;
        text.remove_prefix(head.size());
    }
    for (const std::string_view tail : {kNoteTail, kClosingTail}) {
        if (!text.ends_with(tail)) return false;
        text.remove_suffix(tail.size());
    }
    return true;
}

}  // namespace agents::codex
