#include "review_runtime/runtime.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace review_runtime {

void StartAttempt::complete(StartResult result) {
    {
        std::lock_guard lock(mutex_);
        if (result_) return;
        result_ = std::move(result);
    }
    cv_.notify_all();
}

StartResult StartAttempt::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
}

std::optional<StartResult> StartAttempt::peek() {
    std::lock_guard lock(mutex_);
    return result_;
}

namespace {

std::uint16_t port_setting() {
    const char* raw = std::getenv("FENNELWICK_API_PORT");
    if (raw == nullptr || *raw == '\0') return default_api_port;
    std::string_view text(raw);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
        return default_api_port;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

ReviewRuntime::ReviewRuntime() : port_(port_setting()) {}

RuntimeState ReviewRuntime::replace_state(RuntimeState next) {
    std::lock_guard lock(state_mutex_);
    RuntimeState previous = std::move(state_);
    state_ = std::move(next);
    return previous;
}

RuntimeState ReviewRuntime::state() {
    std::lock_guard lock(state_mutex_);
    return state_;
}

}  // namespace review_runtime
