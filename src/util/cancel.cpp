/*
 * Keeps one current flag per thread: a scope swaps its own in and puts the displaced one back, so
 * scopes must nest and end on the thread that made them.
 */
#include "util/cancel.hpp"

#include <utility>

namespace util {

namespace {

std::shared_ptr<const CancelFlag>& thread_cancel() {
    thread_local std::shared_ptr<const CancelFlag> flag;
    return flag;
}

}  // namespace

std::shared_ptr<const CancelFlag> current_cancel() {
    return thread_cancel();
}

bool request_abandoned() {
    const auto& flag = thread_cancel();
    return flag && flag->raised();
}

CancelScope::CancelScope(std::shared_ptr<const CancelFlag> flag)
    : saved_(std::exchange(thread_cancel(), std::move(flag))) {}

CancelScope::~CancelScope() {
    thread_cancel() = std::move(saved_);
}

}  // namespace util
