#include "agents/codex/lineage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"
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
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return meta_cached(path, util::mtime_millis(st.st_mtim),
                       static_cast<std::uint64_t>(st.st_size));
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
