/*
 * Runs leaving with nothing to stop, then shut_down, and checks that the app's review runtime and
 * its Java side have both ended.
 */
#include "lifecycle/hooks.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace {

TEST(Lifecycle, ShutDownStopsTheReviewRuntimeAndLeavingIsHarmlessWhenIdle) {
    host::App app(nullptr);
    lifecycle::leaving();  // no watch running
    lifecycle::shut_down(app);
    EXPECT_TRUE(std::holds_alternative<review_runtime::Stopped>(app.review_runtime().state()));
    EXPECT_TRUE(app.review_runtime().java().is_shut_down());
}

}  // namespace
