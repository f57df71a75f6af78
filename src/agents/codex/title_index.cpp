#include "agents/codex/title_index.hpp"

#include <simdjson.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "agents/codex/format.hpp"
#include "history/sandbox.hpp"
#include "util/cancel.hpp"
#include "util/line_reader.hpp"
#include "util/no_destructor.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace {

// What tells one state of the file from another: a write changes the change time even
// where it keeps the size and sets the modification time back.
struct IndexStamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;

    bool operator==(const IndexStamp&) const = default;
};

IndexStamp index_stamp(const struct stat& st) {
    return IndexStamp{
        static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size),        static_cast<std::int64_t>(st.st_mtim.tv_sec),
        static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
        static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// Reads the index from the open file.
TitleIndex read_title_index(int fd) {
    TitleIndex index;
    // The index is small; a modest first buffer keeps a call cheap.
    util::LineReader lines(fd, 64 * 1024);
    while (auto line = lines.next()) {
        if (!simdjson::validate_utf8(line->data(), line->size())) break;
        if (util::is_blank(*line)) continue;
        const auto record = parse_json_lossy(*line);
        if (!record || !record->is_object()) continue;
        const auto id = text_member(*record, "id");
        if (!id || id->empty()) continue;
        const auto name = text_member(*record, "thread_name");
        if (!name) continue;
        const std::string_view trimmed = util::trim(*name);
        if (trimmed.empty()) continue;
        std::optional<std::int64_t> updated;
        if (const auto at = text_member(*record, "updated_at"))
            updated = util::parse_iso8601_ms(*at);
        index.insert_or_assign(std::string(*id), TitleIndexEntry{std::string(trimmed), updated});
    }
    return index;
}

struct KeptIndexes {
    static constexpr std::size_t kHomes = 8;
    std::mutex mutex;
    // canonical path of the file -> its stamp and index
    std::vector<std::tuple<std::string, IndexStamp, std::shared_ptr<const TitleIndex>>> kept;
};

KeptIndexes& kept_indexes() {
    static util::NoDestructor<KeptIndexes> kept;  // readers on other threads may outlive exit
    return *kept;
}

}  // namespace

TitleIndex load_title_index_in(const std::filesystem::path& home) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(home / kTitleIndexName, ec);
    if (ec) return {};
    auto fd = history::open_approved(canonical);
    if (!fd) return {};
    return read_title_index(fd->get());
}

std::shared_ptr<const TitleIndex> title_index_in(const std::filesystem::path& home) {
    static const auto empty = std::make_shared<const TitleIndex>();
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(home / kTitleIndexName, ec);
    if (ec) return empty;
    auto fd = history::open_approved(canonical);
    if (!fd) return empty;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::make_shared<const TitleIndex>(read_title_index(fd->get()));
    const IndexStamp stamp = index_stamp(st);
    KeptIndexes& k = kept_indexes();
    {
        std::lock_guard lock(k.mutex);
        for (const auto& [path, kept_stamp, index] : k.kept) {
            if (path == canonical.native() && kept_stamp == stamp) return index;
        }
    }
    // Read without the lock, from the stamp taken before: a change made meanwhile shows at
    // the next call as a stamp of its own.
    auto index = std::make_shared<const TitleIndex>(read_title_index(fd->get()));
    // A read cut short for a request that is gone is not the file's index.
    if (util::request_abandoned()) return index;
    std::lock_guard lock(k.mutex);
    std::erase_if(k.kept,
                  [&](const auto& entry) { return std::get<0>(entry) == canonical.native(); });
    if (k.kept.size() == KeptIndexes::kHomes) k.kept.erase(k.kept.begin());
    k.kept.emplace_back(canonical.native(), stamp, index);
    return index;
}

}  // namespace agents::codex
