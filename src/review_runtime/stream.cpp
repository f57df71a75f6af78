/*
 * Reads UUIDs in several written forms and turns a newline-delimited response body into review
 * updates and one final outcome. StreamReader supplies the callbacks that run during an HTTP
 * exchange: the head callback records the status and checks the media type, and the data callback
 * cuts the body into lines and decodes each one. Progress frames go straight to the update
 * callback, while a completion or error frame is stored as the outcome. Call finish once the
 * exchange has ended, since it weighs the exchange result, the failure flag, the status and the
 * stored outcome together.
 */
#include "review_runtime/stream.hpp"

#include <strings.h>

#include "review_runtime/history.hpp"

namespace review_runtime::reports {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits, with hyphens exactly where the hyphenated form has them when
// `hyphens` is set.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
    // The exact length keeps the writes in bounds: 36 characters less 4 hyphens, or 32 plain ones,
    // give 32 digits, so n / 2 ends at 15.
    if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
    Uuid out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        // An even digit fills the high half of a byte and the next one the low half: "3f" gives
        // 0x30, then 0x30 | 0x0f = 0x3f.
        out[n / 2] = static_cast<std::uint8_t>(out[n / 2] | (n % 2 == 0 ? v << 4 : v));
        ++n;
    }
    return out;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
    if (text.size() == 36) return parse_digits(text, true);
    if (text.size() == 32) return parse_digits(text, false);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return parse_digits(text.substr(1, 36), true);
    if (text.size() == 45 && strncasecmp(text.data(), "urn:uuid:", 9) == 0)
        return parse_digits(text.substr(9), true);
    return std::nullopt;
}

std::string uuid_text(const Uuid& id) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    return out;
}

StreamReader::StreamReader(Uuid expected, std::function<void(const ReviewUpdate&)> on_update,
                           std::chrono::milliseconds frame_limit)
    : expected_(expected), on_update_(std::move(on_update)) {
    // The callbacks below capture this object's address, so it must stay in place for as long as
    // the handler is in use.
    handler_.body_timeout = frame_limit;
    handler_.per_piece = true;
    handler_.head = [this](std::uint16_t status, const Headers& headers) {
        if (!on_head(status, headers)) failed_ = true;
    };
    handler_.data = [this](std::string_view data) {
        // Failure is sticky: after a refused head or piece, no later piece is looked at.
        if (failed_ || !on_data(data)) {
            failed_ = true;
            return false;
        }
        return true;
    };
}

bool StreamReader::on_head(std::uint16_t status, const Headers& headers) {
    status_ = status;
    if (status < 200 || status > 299) return true;  // the error body is read whole below
    const std::string* type = nullptr;
    for (const auto& [name, value] : headers) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            type = &value;
            break;
        }
    }
    if (type == nullptr) return false;
    for (char c : *type) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 32 || u > 126)) return false;
    }
    // Parameters after ';' are ignored, but the rest must match exactly, including case:
    // "application/x-ndjson; charset=utf-8" passes, "application/x-ndjson ;" does not.
    return std::string_view(*type).substr(0, type->find(';')) == "application/x-ndjson";
}

bool StreamReader::on_data(std::string_view data) {
    if (status_ < 200 || status_ > 299) {
        if (buffer_.size() + data.size() > stream_line_limit) return false;
        buffer_.append(data);
        return true;
    }
    while (!data.empty()) {
        const auto lf = data.find('\n');
        // A piece keeps its newline, which therefore counts towards the limit. With "a\nb", "a\n"
        // is decoded at once and "b" waits in buffer_ for the next call.
        const std::string_view piece = lf == std::string_view::npos ? data : data.substr(0, lf + 1);
        data.remove_prefix(piece.size());
        if (outcome_) return false;  // nothing may follow the final frame
        if (buffer_.size() + piece.size() > stream_line_limit) return false;
        buffer_.append(piece);
        if (piece.back() == '\n' && !on_line()) return false;
    }
    return true;
}

bool StreamReader::on_line() {
    auto frame = parse_frame(buffer_);
    buffer_.clear();
    if (!frame) return false;
    if (auto* e = std::get_if<Extraction>(&*frame)) {
        // Progress must make sense as a fraction: 2 of 2 passes, while 3 of 2 or a total of 0
        // fails the stream.
        if (e->total == 0 || e->completed > e->total) return false;
        if (on_update_) on_update_(ReviewUpdate{std::move(*e)});
        return true;
    }
    if (auto* a = std::get_if<Assessment>(&*frame)) {
        if (on_update_) on_update_(ReviewUpdate{std::move(*a)});
        return true;
    }
    if (auto* c = std::get_if<CompletedFrame>(&*frame)) {
        auto id = parse_uuid(c->request_id);
        // Comparing decoded bytes makes the written form and letter case of the id irrelevant.
        if (!id || *id != expected_) return false;
        outcome_ = StreamCompleted{};
        return true;
    }
    // The remaining alternative is taken to be ErrorFrame; std::get throws for any other, so a new
    // frame type needs its own branch above.
    outcome_ = StreamError{safe_service_code(std::get<ErrorFrame>(*frame).code)};
    return true;
}

StreamOutcome StreamReader::finish(bool exchange_ok) {
    // This comes first so that a failure outweighs a stored outcome: a completion frame followed
    // by more bytes ends as StreamFailure.
    if (!exchange_ok || failed_ || status_ == 0) return StreamFailure{};
    if (status_ < 200 || status_ > 299) {
        if (status_ == 405) return StreamError{std::string(upgrade_required)};
        auto mapped = report_reply(status_, buffer_);
        // A non-2xx status never counts as success, so even a reply that maps to a value is
        // reported as an error.
        return StreamError{mapped ? std::string(runtime_unavailable) : mapped.error()};
    }
    // Bytes of an unfinished last line are dropped undecoded.
    if (!outcome_) return StreamFailure{};
    return *outcome_;
}

}  // namespace review_runtime::reports
