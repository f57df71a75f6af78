/*
 * Checks that util::hex_lower writes two lowercase digits per byte, high nibble first.
 */
#include "util/hex.hpp"

#include <gtest/gtest.h>

#include <array>

TEST(HexLower, EncodesEveryNibbleInLowercase) {
    const std::array<std::uint8_t, 5> bytes{0x00, 0x0f, 0xa5, 0xf0, 0xff};
    EXPECT_EQ(util::hex_lower(bytes), "000fa5f0ff");
    EXPECT_EQ(util::hex_lower({}), "");
}
