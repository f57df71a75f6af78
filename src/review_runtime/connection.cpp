/*
 * Reads the local service's token from disk and converts its small JSON replies to and from
 * records. The parsers share one helper that turns any malformed body into an absent result, so
 * callers have a single failure to handle. read_token instead reports why it refused the file.
 */
#include "review_runtime/connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "review_runtime/record_json.hpp"
#include "types/json.hpp"
#include "util/io.hpp"

namespace review_runtime {

namespace {

constexpr std::size_t token_length = 64;

// Uppercase hex digits are refused, as is any other length.
bool is_token_text(std::string_view text) {
    if (text.size() != token_length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// `read` may throw on a missing or mistyped field. Both the record errors and the JSON library's
// own end here as nullopt, so they do not reach the callers.
template <class T, class Read>
std::optional<T> decode(std::string_view body, Read read) {
    auto parsed = types::parse_json_text(body);
    if (!parsed) return std::nullopt;
    try {
        return read(record_json::object(*parsed));
    } catch (const record_json::RecordError&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

namespace connection {

std::expected<std::string, std::string> read_token(const std::filesystem::path& evidence_dir) {
    const std::string invalid = "invalid local API credential";
    const std::string permissions = "invalid local API credential permissions";
    const auto path = evidence_dir / token_file_name;
    // O_NOCTTY keeps a terminal device at this path from becoming the controlling terminal before
    // the type check can refuse it.
    util::UniqueFd fd = util::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::unexpected(util::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::os_error_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(token_length))
        return std::unexpected(invalid);
    // The mask takes in the setuid, setgid and sticky bits, so 04600 is refused just like 0640.
    if ((st.st_mode & 07777) != 0600) return std::unexpected(permissions);
    if (st.st_uid != ::geteuid()) return std::unexpected(permissions);
    // One byte more than a token, so a file that grew since the check reads as too long.
    char buffer[token_length + 1];
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until end of file or a full
    // buffer. A file that shrank since the check yields fewer than 64 bytes and fails the text
    // check below.
    while (got < sizeof buffer) {
        const ssize_t n = util::read_some(fd.get(), buffer + got, sizeof buffer - got);
        if (n < 0) return std::unexpected(util::os_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string text(buffer, got);
    if (!is_token_text(text)) return std::unexpected(invalid);
    return text;
}

std::optional<Status> parse_status(std::string_view body) {
    return decode<Status>(body, [](const nlohmann::json& obj) {
        return Status{record_json::required_text(obj, "status")};
    });
}

}  // namespace connection

std::optional<ServiceProblem> parse_service_problem(std::string_view body) {
    return decode<ServiceProblem>(body, [](const nlohmann::json& obj) {
        return ServiceProblem{record_json::required_text(obj, "code")};
    });
}

std::optional<ReviewReceipt> parse_review_receipt(std::string_view body) {
    return decode<ReviewReceipt>(body, [](const nlohmann::json& obj) {
        ReviewReceipt receipt;
        receipt.capture_id = record_json::required_text(obj, "captureId");
        receipt.token_count = record_json::required_unsigned(obj, "tokenCount");
        // Each element goes through the unsigned reader, so one bad entry rejects the whole
        // receipt.
        receipt.missing_locations = record_json::list<std::uint64_t>(
            record_json::required(obj, "missingLocations"), record_json::unsigned_number);
        return receipt;
    });
}

std::string to_json(const ReviewReceipt& receipt) {
    // The ordered type keeps the keys as inserted; the plain one would sort them.
    nlohmann::ordered_json out;
    out["captureId"] = receipt.capture_id;
    out["tokenCount"] = receipt.token_count;
    out["missingLocations"] = receipt.missing_locations;
    // The indent of -1 gives compact output, and the replace handler substitutes invalid UTF-8
    // where the default would throw.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace review_runtime
