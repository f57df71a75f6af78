#pragma once

// Reading the review stream: the newline-delimited frames of POST "/api/reviews/stream",
// progress forwarded as it arrives, one final frame, nothing after it. The body is never
// collected whole: one line of at most 1,052,672 bytes is held at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "review_runtime/reports.hpp"
#include "review_runtime/transport.hpp"

namespace review_runtime::reports {

using Uuid = std::array<std::uint8_t, 16>;

// A UUID in any of its four written forms, either letter case: hyphenated, 32 digits,
// hyphenated within braces, or "urn:uuid:" and the hyphenated form.
std::optional<Uuid> parse_uuid(std::string_view text);
// The hyphenated lowercase form.
std::string uuid_text(const Uuid& id);

inline constexpr std::size_t stream_line_limit = 1'052'672;
inline constexpr std::chrono::seconds stream_frame_limit{150};

struct StreamCompleted {};
struct StreamError {
    std::string code;  // the service's answer, made safe
};
struct StreamFailure {};
using StreamOutcome = std::variant<StreamCompleted, StreamError, StreamFailure>;

// One stream's reading: hand `handler()` to the connection's exchange, then `finish` with
// whether the exchange itself succeeded. Updates go to `on_update` in stream order.
class StreamReader {
  public:
    StreamReader(Uuid expected, std::function<void(const ReviewUpdate&)> on_update,
                 std::chrono::milliseconds frame_limit = stream_frame_limit);

    ResponseHandler& handler() { return handler_; }
    StreamOutcome finish(bool exchange_ok);

  private:
    bool on_head(std::uint16_t status, const Headers& headers);
    bool on_data(std::string_view data);
    bool on_line();

    Uuid expected_;
    std::function<void(const ReviewUpdate&)> on_update_;
    ResponseHandler handler_;
    std::uint16_t status_ = 0;
    bool failed_ = false;
    std::string buffer_;
    std::optional<StreamOutcome> outcome_;
};

}  // namespace review_runtime::reports
