#pragma once

// The process environment and the user's home as the operating system knows it. Nothing
// here caches: a changed variable counts from the next call on.

#include <filesystem>
#include <optional>
#include <string>

namespace util {

// The value of an environment variable, absent when it is unset or empty.
std::optional<std::string> env_path(const char* name);

// The operating system's idea of the user's home ($HOME, else the password database).
std::optional<std::filesystem::path> os_home_dir();

}  // namespace util
