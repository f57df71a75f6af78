#include "host/window_close.hpp"

#include <gtest/gtest.h>

namespace {

using host::WindowClose;
using Step = WindowClose::Step;

TEST(WindowClose, ThePageDecidesWhileItAnswers) {
    WindowClose close;
    // A page with nothing unsaved lets the window close at once.
    const Step first = close.requested();
    ASSERT_EQ(first.kind, Step::ask);
    EXPECT_TRUE(close.answered(first.question, false));
    EXPECT_TRUE(close.closing());
    // Its wait ending later, or another request, starts nothing again.
    EXPECT_FALSE(close.waited(first.question));
    EXPECT_EQ(close.requested().kind, Step::let_close);
}

TEST(WindowClose, AHeldCloseKeepsTheWindowOpenThroughEveryLaterRequest) {
    WindowClose close;
    const Step first = close.requested();
    // A second request before the answer asks nothing more.
    const Step meanwhile = close.requested();
    EXPECT_EQ(meanwhile.kind, Step::wait);
    EXPECT_EQ(meanwhile.question, first.question);
    EXPECT_FALSE(close.answered(first.question, true));
    // The wait of an answered question ends without closing.
    EXPECT_FALSE(close.waited(first.question));
    EXPECT_FALSE(close.closing());

    // The user closes again while the page's dialog is shown: the page is asked again.
    const Step again = close.requested();
    ASSERT_EQ(again.kind, Step::ask);
    EXPECT_NE(again.question, first.question);
    // A late answer to the earlier question decides nothing.
    EXPECT_FALSE(close.answered(first.question, false));
    EXPECT_FALSE(close.answered(again.question, true));
    EXPECT_FALSE(close.closing());
}

TEST(WindowClose, APageThatDoesNotAnswerLetsTheWindowClose) {
    WindowClose close;
    const Step first = close.requested();
    EXPECT_TRUE(close.waited(first.question));
    EXPECT_TRUE(close.closing());
    // Its answer, when it comes after all, changes nothing.
    EXPECT_FALSE(close.answered(first.question, true));
    EXPECT_EQ(close.requested().kind, Step::let_close);
}

}  // namespace
