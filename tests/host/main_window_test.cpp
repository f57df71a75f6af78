#include "host/main_window.hpp"

#include <gtest/gtest.h>

namespace {

struct Placement {
    host::ScreenRect area;
    host::ScreenRect window;
    host::ScreenRect smallest;
};

TEST(MainWindowPlacement, FitsTheWorkAreaAndKeepsThePreferredSizeWhereThereIsRoom) {
    const Placement rows[] = {
        // A screen larger than the window: its preferred size, centred.
        {{0, 0, 1920, 1080}, {280, 115, 1360, 850}, {0, 0, 880, 560}},
        // 1280×800 with no panel: the whole screen, never beyond it.
        {{0, 0, 1280, 800}, {0, 0, 1280, 800}, {0, 0, 880, 560}},
        // A top panel and a dock on the left move the area's origin.
        {{64, 27, 1216, 773}, {64, 27, 1216, 773}, {0, 0, 880, 560}},
        // Only one side too small.
        {{0, 0, 1440, 768}, {40, 0, 1360, 768}, {0, 0, 880, 560}},
        // A second monitor to the right of the first.
        {{1920, 0, 1280, 1024}, {1920, 87, 1280, 850}, {0, 0, 880, 560}},
        // Smaller than the window's usual minimum: the minimum gives way too.
        {{0, 0, 800, 480}, {0, 0, 800, 480}, {0, 0, 800, 480}},
        // No monitor known: the preferred size and the usual minimum.
        {{0, 0, 0, 0}, {0, 0, 1360, 850}, {0, 0, 880, 560}},
    };
    for (const auto& row : rows) {
        const auto got = host::fit_main_window(row.area);
        const auto min = host::smallest_main_window(row.area);
        SCOPED_TRACE(testing::Message() << row.area.x << "," << row.area.y << " " << row.area.width
                                        << "x" << row.area.height);
        EXPECT_EQ(got.x, row.window.x);
        EXPECT_EQ(got.y, row.window.y);
        EXPECT_EQ(got.width, row.window.width);
        EXPECT_EQ(got.height, row.window.height);
        EXPECT_EQ(min.width, row.smallest.width);
        EXPECT_EQ(min.height, row.smallest.height);
    }
}

}  // namespace
