#include "agents/codex/trash_storage.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "history/sandbox.hpp"
#include "types/json.hpp"
#include "util/io.hpp"
#include "util/text.hpp"

namespace agents::codex::trash_storage {

namespace {

constexpr std::string_view kFileName = "session.jsonl";

// Walks an absolute path without following links (a link swapped in for a component
// cannot redirect the read); a relative one is opened as given. Either way only a
// regular file is opened, so a FIFO named "session.jsonl" cannot block the reader.
util::Result<util::UniqueFd> open_preview(const std::filesystem::path& path) {
    if (path.is_absolute()) {
        auto fd = history::open_approved_with(path, O_RDONLY | O_NONBLOCK);
        if (!fd) return std::unexpected(util::os_error_text(fd.error()));
        return std::move(*fd);
    }
    errno = 0;
    util::UniqueFd fd = util::open_regular(path.native());
    if (!fd) return std::unexpected(util::os_error_text(errno != 0 ? errno : EINVAL));
    return fd;
}

// The bytes up to and including the first line feed, or the whole file without one.
util::Result<std::string> read_first_line(int fd) {
    std::string line;
    char buf[65536];
    for (;;) {
        const ssize_t n = util::read_some(fd, buf, sizeof buf);
        if (n < 0) return std::unexpected(util::os_error_text(errno));
        if (n == 0) return line;
        const std::string_view chunk(buf, static_cast<std::size_t>(n));
        const std::size_t lf = chunk.find('\n');
        const std::string_view take =
            lf == std::string_view::npos ? chunk : chunk.substr(0, lf + 1);
        if (line.size() + take.size() > kMaxPreviewLine)
            return std::unexpected(
                std::string("first line of session.jsonl is longer than 64 MiB"));
        line.append(take);
        if (lf != std::string_view::npos) return line;
    }
}

}  // namespace

std::string err(std::string_view message) {
    std::string out = "Codex storage: ";
    out.append(message);
    return out;
}

util::Result<std::optional<Preview>> preview(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    const std::string name = p.filename().native();
    if (name != kFileName) return std::nullopt;

    auto fd = open_preview(p);
    if (!fd) return std::unexpected(err(fd.error()));
    auto line = read_first_line(fd->get());
    if (!line) return std::unexpected(err(line.error()));
    if (!util::is_valid_utf8(*line))
        return std::unexpected(err("stream did not contain valid UTF-8"));

    // A line that is not JSON is an ordinary session file, not a damaged bundle.
    auto value = types::parse_json_text(*line);
    if (!value || !value->is_object()) return std::nullopt;
    const auto kind = value->find("kind");
    if (kind == value->end() || !kind->is_string() ||
        kind->get_ref<const std::string&>() != kPreviewKind)
        return std::nullopt;

    const auto title = value->find("title");
    if (title == value->end()) return std::unexpected(err("missing key \"title\""));
    if (!title->is_string()) return std::unexpected(err("\"title\" must be a string"));
    const auto messages = value->find("messages");
    if (messages == value->end()) return std::unexpected(err("missing key \"messages\""));
    auto read = types::read_messages_json(*messages);
    if (!read) return std::unexpected(err("\"messages\": " + read.error()));

    return Preview{title->get<std::string>(), std::move(*read)};
}

}  // namespace agents::codex::trash_storage
