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
#include "agents/codex/thread_paths.hpp"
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

// The kinds of the two notes, which the page words in its own language.
constexpr std::string_view kInheritedNote = "inherited";
constexpr std::string_view kForkedNote = "forked";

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
// files keeps its fingerprint. The parents of a page's rows, or of a statistics scan's forks,
// up to a bound in bytes: past it the oldest go.
struct CountedEntry {
    std::string root;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> files;
    std::shared_ptr<const util::FlatStringSet> keys;
};

constexpr std::size_t kCountedBytes = std::size_t{64} << 20;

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
        entries.push_back(std::move(wanted));
        std::size_t held = 0;
        for (const CountedEntry& entry : entries) held += entry.keys->bytes();
        while (entries.size() > 1 && held > kCountedBytes) {
            held -= entries.front().keys->bytes();
            entries.erase(entries.begin());
        }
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

// Where a fork's history begins: the thread it was forked from, and the last item of the
// parent's history it took (an item of the parent's own, or of what the parent inherited).
struct ForkBase {
    std::string parent;
    std::string end_thread;
    std::int64_t end_ordinal = 0;
};

// Whether the database keeps fork bases in the columns this reading knows.
bool keeps_fork_bases(const sqlite::Connection& connection) {
    const auto cols = storage::columns(connection, "thread_history_fork_bases");
    if (!cols) return false;
    for (const std::string_view column :
         {"child_thread_id", "parent_thread_id", "parent_end_thread_id", "parent_end_ordinal"}) {
        if (!cols->contains(std::string(column))) return false;
    }
    return true;
}

// The base of `child`; nothing where it has none, or its row does not read as one.
std::optional<ForkBase> fork_base(const sqlite::Connection& connection, std::string_view child) {
    auto stmt = sqlite::Statement::prepare(
        connection,
        "SELECT parent_thread_id, parent_end_thread_id, parent_end_ordinal FROM "
        "thread_history_fork_bases WHERE child_thread_id = ?1");
    if (!stmt || !stmt->bind_text(1, child)) return std::nullopt;
    const auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    const auto parent = stmt->text(0);
    const auto end_thread = stmt->text(1);
    const auto end_ordinal = stmt->integer(2);
    if (!parent || !end_thread || !end_ordinal) return std::nullopt;
    return ForkBase{std::string(*parent), std::string(*end_thread), *end_ordinal};
}

}  // namespace

std::vector<InheritedRows> inherited_rows(const sqlite::Connection& connection,
                                          const std::set<std::string>& known,
                                          std::string_view thread_id, std::string& parent) {
    std::vector<InheritedRows> parts;
    if (!keeps_fork_bases(connection)) return parts;
    std::set<std::string, std::less<>> visited{std::string(thread_id)};
    std::string current(thread_id);
    // The last item still to reach: in a thread further back than the ones walked so far.
    std::optional<ForkBase> pending;
    for (std::size_t hop = 0; hop < kMaxLineage; ++hop) {
        auto base = fork_base(connection, current);
        if (!base || visited.contains(base->parent) || !known.contains(base->parent)) break;
        if (hop == 0) parent = base->parent;
        visited.insert(base->parent);
        if (!pending) {
            pending = base;
        } else if (pending->end_thread == base->end_thread) {
            pending->end_ordinal = std::min(pending->end_ordinal, base->end_ordinal);
        }
        if (pending->end_thread == base->parent) {
            parts.push_back(InheritedRows{base->parent, pending->end_ordinal});
            pending.reset();
        }
        current = std::move(base->parent);
    }
    std::reverse(parts.begin(), parts.end());
    return parts;
}

// Puts the rollout each segment's reference names right before it, and that one's before it
// in turn: the earlier part of the same history, read as one more segment. A rollout already
// among them (discovery found it, or another reference did) is not added again, so a chain
// that comes back on itself ends there.
void add_referenced_rollouts(const fs::path& home, const fs::path& canonical_home,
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

std::optional<Meta> rollout_meta(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return meta_cached(path, util::mtime_millis(st.st_mtim),
                       static_cast<std::uint64_t>(st.st_size));
}

std::vector<bool> of_other_threads(const std::vector<fs::path>& segments) {
    std::vector<bool> other(segments.size(), false);
    if (segments.size() < 2) return other;
    const auto id_of = [](const fs::path& path) -> std::string {
        const auto resolved = storage::rollout_path(path);
        const auto m = resolved ? rollout_meta(*resolved) : std::nullopt;
        return m ? m->id : std::string();
    };
    const std::string own = id_of(segments.back());
    if (own.empty()) return other;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::string id = id_of(segments[i]);
        other[i] = !id.empty() && id != own;
    }
    return other;
}

Lineage thread_lineage(const fs::path& home, const fs::path& file) {
    Lineage out;
    // A compressed name is read through its plain twin when there is one.
    const auto resolved = storage::rollout_path(file);
    const auto first = resolved ? rollout_meta(*resolved) : std::nullopt;
    if (!first || !first->parent) return out;
    // Only a fork made the old way holds copies of its parent's lines: the parent's files
    // hold all of them, what the parent copied from further back included. A paginated fork
    // holds its own lines only, and a spawned sub-agent none of its parent's: neither looks
    // further than its own first line.
    if (!first->forked || first->history_base) {
        out.ancestors.push_back(*first->parent);
        return out;
    }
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
    if (!parent_files.empty()) out.inherited = parent_keys(parent_files, *out.root());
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
    // The parent's id is the block's text too, so that the note is found by the thread it names.
    types::Msg msg =
        transcript::simple_msg("user", std::nullopt, transcript::text_block("text", parent));
    msg.note = types::Note{std::string(opening ? kInheritedNote : kForkedNote),
                           {types::NoteValue{"thread", std::string(parent)}}};
    return msg;
}

bool closes_inherited(const types::Msg& msg) {
    return msg.note && msg.note->kind == kForkedNote;
}

}  // namespace agents::codex
