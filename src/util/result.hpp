#pragma once

// The result of a fallible operation: the value, or the user-facing message that says what
// went wrong, word for word.

#include <expected>
#include <string>

namespace util {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

}  // namespace util
