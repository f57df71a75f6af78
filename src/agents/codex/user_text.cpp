#include "agents/codex/user_text.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "agents/codex/attachments.hpp"
#include "agents/codex/rollout_lines.hpp"
#include "agents/codex/storage.hpp"
#include "transcript/postprocess.hpp"
#include "util/backward_scan.hpp"
#include "util/cancel.hpp"
#include "util/no_destructor.hpp"
#include "util/prefix_digest.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"

namespace agents::codex {

namespace {

namespace od = simdjson::ondemand;

constexpr std::array<std::string_view, 5> kInjectedMarkers = {
    "# AGENTS.md instructions", "<skills_instructions>", "<environment_context>",
    "<system-reminder>", "<turn_aborted>"};
constexpr std::array<std::string_view, 8> kImageExtensions = {".png",  ".jpg", ".jpeg", ".gif",
                                                              ".webp", ".bmp", ".tiff", ".ico"};

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return util::ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// Whether a line's types make it one of the three shapes that carry user text. Checked on
// the raw bytes first, so that the long tool outputs a backward scan meets are not built
// into a document just to be dropped. A line simdjson cannot read is left to the full
// parser.
enum class Shape { no, maybe };

Shape user_shape(od::parser& parser, std::string_view line) {
    simdjson::padded_string padded(line);
    od::document doc;
    if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) return Shape::maybe;
    od::object record;
    if (doc.get_object().get(record) != simdjson::SUCCESS) return Shape::no;
    std::string_view type;
    const auto type_error = record.find_field_unordered("type").get_string().get(type);
    if (type_error != simdjson::SUCCESS) {
        return type_error == simdjson::NO_SUCH_FIELD || type_error == simdjson::INCORRECT_TYPE
                   ? Shape::no
                   : Shape::maybe;
    }
    if (type != kEventMsg && type != kResponseItem) return Shape::no;
    od::object payload;
    if (record.find_field_unordered(keys::payload).get_object().get(payload) != simdjson::SUCCESS) {
        return Shape::maybe;
    }
    std::string_view payload_type;
    if (payload.find_field_unordered("type").get_string().get(payload_type) != simdjson::SUCCESS) {
        return Shape::maybe;
    }
    if (type == kEventMsg) {
        return payload_type == kUserMessage || payload_type == kItemCompleted ? Shape::maybe
                                                                              : Shape::no;
    }
    return payload_type == kMessage ? Shape::maybe : Shape::no;
}

}  // namespace

std::optional<std::string> codex_user_text(const Json& line) {
    const auto type = text_member(line, "type");
    const Json* payload = member(line, keys::payload);
    if (!type || payload == nullptr) return std::nullopt;
    const auto payload_type = text_member(*payload, "type");
    if (!payload_type) return std::nullopt;
    if (*type == kEventMsg && *payload_type == kUserMessage) {
        const auto message = text_member(*payload, "message");
        if (!message) return std::nullopt;
        return std::string(*message);
    }
    if (*type == kEventMsg && *payload_type == kItemCompleted) {
        if (text_at(*payload, {"item", "type"}) != kItemUserMessage) return std::nullopt;
        return content_text(member_at(*payload, {"item", "content"}));
    }
    if (*type == kResponseItem && *payload_type == kMessage &&
        text_member(*payload, "role") == "user") {
        return content_text(member(*payload, "content"));
    }
    return std::nullopt;
}

bool is_codex_internal_user_text(std::string_view text) {
    const std::string_view rest = util::trim_start(text);
    for (std::string_view marker : kInjectedMarkers) {
        if (rest.starts_with(marker)) return true;
    }
    return false;
}

std::string clean_codex_title(std::string_view text) {
    if (is_codex_internal_user_text(text)) return {};
    return util::clean_title(extract_codex_files(text).second);
}

std::string first_user_text(const std::filesystem::path& path) {
    auto reader = storage::open_rollout(path);
    if (!reader) return std::string(kUntitledSession);
    (*reader)->scan_window();
    while (auto line = (*reader)->next()) {
        const auto parsed = parse_json_lossy(line->text);
        if (!parsed) continue;
        const auto text = codex_user_text(*parsed);
        if (!text) continue;
        std::string title = clean_codex_title(*text);
        if (!title.empty()) return title;
    }
    return std::string(kUntitledSession);
}

std::string codex_subtitle_body(std::string_view text) {
    constexpr std::string_view kHeader = "# Files mentioned by the user:";
    constexpr std::string_view kMarker = "## My request for Codex:";
    const std::size_t header = text.find(kHeader);
    if (header == std::string_view::npos) return std::string(text);
    const std::size_t marker = text.find(kMarker, header);
    if (marker == std::string_view::npos) return std::string(text);
    const std::size_t region_start = std::min(header + kHeader.size(), marker);
    std::string_view region = text.substr(region_start, marker - region_start);
    std::size_t images = 0;
    for (;;) {
        const std::size_t lf = region.find('\n');
        const std::string_view entry = util::trim(region.substr(0, lf));
        if (entry.starts_with("## ")) {
            const std::string_view rest = entry.substr(3);
            const std::size_t sep = rest.find(": ");
            if (sep != std::string_view::npos) {
                const std::string_view path = rest.substr(sep + 2);
                for (std::string_view ext : kImageExtensions) {
                    if (ends_with_ignoring_ascii_case(path, ext)) {
                        ++images;
                        break;
                    }
                }
            }
        }
        if (lf == std::string_view::npos) break;
        region = region.substr(lf + 1);
    }
    const std::string_view request = util::trim(text.substr(marker + kMarker.size()));
    if (request.empty() || images == 0 || request.find("[Image #") != std::string_view::npos) {
        return std::string(request);
    }
    std::string out;
    for (std::size_t i = 1; i <= images; ++i) {
        out += "[Image #" + std::to_string(i) + "] ";
    }
    out.append(request);
    return out;
}

namespace {

std::optional<std::string> subtitle_of(const Json& line) {
    const auto text = codex_user_text(line);
    if (!text || is_codex_internal_user_text(*text)) return std::nullopt;
    std::string subtitle = transcript::truncate_subtitle(codex_subtitle_body(*text));
    if (subtitle.empty()) return std::nullopt;
    return subtitle;
}

std::optional<std::string> test_line(od::parser& parser, std::string_view line) {
    if (user_shape(parser, line) == Shape::no) return std::nullopt;
    const auto parsed = parse_json_lossy(line);
    if (!parsed) return std::nullopt;
    return subtitle_of(*parsed);
}

// The last prompts of compressed rollouts, which can only be read from their first line on:
// each is kept under the file's path and what identifies its content (device, inode, size
// and modification time), so that asking again for an unchanged file decodes nothing. A
// few thousand files at most, the oldest forgotten first.
struct CompressedFile {
    std::string path;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    auto operator<=>(const CompressedFile&) const = default;
};

constexpr std::size_t kRememberedPrompts = 4096;

// Where the last whole read of a compressed rollout ended, under its path: while the same
// file (device and inode) only grows by frames appended after it, the next read decodes
// what was appended alone (util::ZstdSource::place), and a prompt found there takes the
// place of the one kept.
struct ResumePoint {
    std::uint64_t device = 0, inode = 0;
    util::ZstdSource::Place place;
    // The compressed bytes before the place: a file edited or written anew under the same
    // inode, and no shorter than it was, shows here that its earlier bytes changed.
    util::PrefixDigest prefix;
    std::optional<std::string> found;
};

struct LastPrompts {
    std::mutex mutex;
    std::map<CompressedFile, std::optional<std::string>> known;
    std::deque<CompressedFile> order;  // oldest first
    std::map<std::string, ResumePoint> resume;
    std::deque<std::string> resume_order;  // oldest first
};

LastPrompts& last_prompts() {
    static util::NoDestructor<LastPrompts> kept;
    return *kept;
}

std::optional<CompressedFile> compressed_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return CompressedFile{
        path.native(), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// What a read of a compressed rollout found, kept for the file as it is (`file`) and, with
// the place the reader ended at, for the frames appended to it later. `prefix` is the digest
// of the bytes before where the read began, taken on to that place.
void keep_prompt(const CompressedFile& file, const std::optional<std::string>& found,
                 const storage::RolloutReader& reader, int fd, util::PrefixDigest prefix) {
    std::optional<ResumePoint> point;
    if (const auto place = reader.place()) {
        if (prefix.extend(fd, place->offset))
            point = ResumePoint{file.device, file.inode, *place, prefix, found};
    }
    auto& kept = last_prompts();
    std::lock_guard lock(kept.mutex);
    if (kept.known.insert_or_assign(file, found).second) {
        kept.order.push_back(file);
        if (kept.order.size() > kRememberedPrompts) {
            kept.known.erase(kept.order.front());
            kept.order.pop_front();
        }
    }
    if (!point) {
        kept.resume.erase(file.path);
        return;
    }
    if (kept.resume.insert_or_assign(file.path, std::move(*point)).second) {
        kept.resume_order.push_back(file.path);
        if (kept.resume_order.size() > kRememberedPrompts) {
            kept.resume.erase(kept.resume_order.front());
            kept.resume_order.pop_front();
        }
    }
}

// Opens the compressed rollout `path` names itself as the forward read would (not a plain
// twin), refusing anything but a regular file.
std::optional<util::UniqueFd> open_compressed(const std::filesystem::path& path) {
    const auto found = storage::rollout_path(path);
    if (!found || !storage::is_compressed(*found)) return std::nullopt;
    util::UniqueFd fd = util::open_regular(found->native());
    if (!fd) return std::nullopt;
    return fd;
}

// The last prompt of a compressed rollout that only grew since `point` was kept, reading the
// frames appended after it alone; none when that cannot be done (the file was written anew,
// or the appended frames cannot be read whole), and the caller reads the file from its start.
std::optional<std::optional<std::string>> read_appended(od::parser& parser,
                                                        const std::filesystem::path& path,
                                                        const CompressedFile& file,
                                                        const ResumePoint& point) {
    if (file.device != point.device || file.inode != point.inode || file.size < point.place.offset)
        return std::nullopt;
    auto fd = open_compressed(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != point.device ||
        static_cast<std::uint64_t>(st.st_ino) != point.inode)
        return std::nullopt;
    if (point.prefix.offset() != point.place.offset || !point.prefix.matches(fd->get()))
        return std::nullopt;
    const int raw = fd->get();
    auto reader = storage::resume_rollout_fd(std::move(*fd), point.place);
    if (!reader) return std::nullopt;
    (*reader)->scan_window();
    std::optional<std::string> found = point.found;
    while (auto line = (*reader)->next()) {
        if (auto subtitle = test_line(parser, line->text)) found = std::move(subtitle);
    }
    if ((*reader)->error() || util::request_abandoned()) return std::nullopt;
    if (compressed_file(path) == file) keep_prompt(file, found, **reader, raw, point.prefix);
    return found;
}

std::optional<std::string> last_user_text_forward(od::parser& parser,
                                                  const std::filesystem::path& path) {
    const auto file = compressed_file(path);
    auto& kept = last_prompts();
    std::optional<ResumePoint> point;
    if (file) {
        std::lock_guard lock(kept.mutex);
        if (const auto it = kept.known.find(*file); it != kept.known.end()) return it->second;
        if (const auto it = kept.resume.find(file->path); it != kept.resume.end())
            point = it->second;
    }
    if (file && point) {
        if (auto appended = read_appended(parser, path, *file, *point)) return std::move(*appended);
    }
    auto fd = open_compressed(path);
    const int raw = fd ? fd->get() : -1;
    auto reader = fd ? storage::open_rollout_fd(std::move(*fd), true) : storage::open_rollout(path);
    if (!reader) return std::nullopt;
    (*reader)->scan_window();
    std::optional<std::string> found;
    while (auto line = (*reader)->next()) {
        if (auto subtitle = test_line(parser, line->text)) found = std::move(subtitle);
    }
    // Only a whole read of a file that stayed as it was is kept: a refused or damaged file,
    // or an abandoned request, gives what was found before it stopped, and asks again.
    if (file && !(*reader)->error() && !util::request_abandoned() &&
        compressed_file(path) == file) {
        keep_prompt(*file, found, **reader, raw, util::PrefixDigest());
    }
    return found;
}

}  // namespace

std::optional<std::string> last_user_text_line(std::string_view line) {
    od::parser parser;
    return test_line(parser, line);
}

std::optional<std::string> last_user_text(const std::filesystem::path& path) {
    od::parser parser;
    if (storage::is_compressed(path)) return last_user_text_forward(parser, path);
    return util::scan_lines_backwards(
        path, [&](std::string_view line) { return test_line(parser, line); });
}

}  // namespace agents::codex
