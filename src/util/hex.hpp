#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace util {

// Lowercase hexadecimal form of a byte sequence ("00ff...").
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace util
