/*
 * Pins down which label and URL pairs count as local: path, query and fragment may vary, while
 * label, scheme and authority must match exactly.
 */
#include "host/local_window.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(LocalWindow, OnlyTheMainWindowOnTheAssetOrigin) {
    EXPECT_TRUE(host::is_local_main_window("main", "fennelwick://localhost/index.html"));
    EXPECT_TRUE(host::is_local_main_window("main", "fennelwick://localhost"));
    EXPECT_TRUE(host::is_local_main_window("main", "fennelwick://localhost/?tab=1#x"));
    EXPECT_FALSE(host::is_local_main_window("Main", "fennelwick://localhost/index.html"));
    // With no URL there is no origin to compare, so the right label alone is not enough.
    EXPECT_FALSE(host::is_local_main_window("main", std::nullopt));
    EXPECT_FALSE(host::is_local_main_window("main", "http://localhost:5173/"));
    EXPECT_FALSE(host::is_local_main_window("main", "http://localhost/"));
    EXPECT_FALSE(host::is_local_main_window("main", "https://localhost/"));
    EXPECT_FALSE(host::is_local_main_window("main", "fennelwick://localhost:1420/"));
    EXPECT_FALSE(host::is_local_main_window("main", "fennelwick://localhost.evil/"));
    EXPECT_FALSE(host::is_local_main_window("main", "fennelwick://user@localhost/"));
    EXPECT_FALSE(host::is_local_main_window("main", "fennelwick-ipc://localhost/"));
    EXPECT_FALSE(host::is_local_main_window("review", "fennelwick://localhost/"));
}

}  // namespace
