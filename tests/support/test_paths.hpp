#pragma once

#include <filesystem>

// Where the checked-in fixtures and the staged resources are. The paths are compiled into
// one file only, so that every other test file stays the same from one checkout to the next
// and the compiler cache can share it.
namespace test_paths {

const std::filesystem::path& fixtures();
const std::filesystem::path& resources();

}  // namespace test_paths
