#include "agents/codex/title_index.hpp"

#include <simdjson.h>

#include <system_error>

#include "agents/codex/format.hpp"
#include "history/sandbox.hpp"
#include "util/line_reader.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

TitleIndex load_title_index_in(const std::filesystem::path& home) {
    TitleIndex index;
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(home / kTitleIndexName, ec);
    if (ec) return index;
    auto fd = history::open_approved(canonical);
    if (!fd) return index;

    // The index is small; a modest first buffer keeps a call cheap.
    util::LineReader lines(fd->get(), 64 * 1024);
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

}  // namespace agents::codex
