/*
 * Builds each path once, on the first call, from a macro and returns a lasting reference.
 */
#include "support/test_paths.hpp"

namespace test_paths {

const std::filesystem::path& fixtures() {
    static const std::filesystem::path dir = FENNELWICK_FIXTURES;
    return dir;
}

const std::filesystem::path& resources() {
    static const std::filesystem::path dir = FENNELWICK_RESOURCES;
    return dir;
}

}  // namespace test_paths
