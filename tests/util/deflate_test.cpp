#include "util/deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

std::string inflated(const std::string& packed, std::size_t size) {
    std::string out(size, '\0');
    uLongf got = size;
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &got,
                              reinterpret_cast<const Bytef*>(packed.data()), packed.size());
    EXPECT_EQ(rc, Z_OK);
    out.resize(got);
    return out;
}

// What the page inflates is the answer byte for byte, whatever it holds; text that repeats,
// as a long trace does, comes out far smaller.
TEST(DeflateFast, InflatesToTheSameBytes) {
    std::string repeated;
    for (int i = 0; i < 40000; ++i)
        repeated += "{\"id\":\"req_" + std::to_string(i) + "\",\"gaps\":[\"缺少请求记录\"]},";
    std::string noise(1 << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    struct Case {
        std::string bytes;
        bool repeats;
    };
    const Case cases[] = {{"", false}, {"{}", false}, {repeated, true}, {noise, false}};
    for (const Case& c : cases) {
        const std::string packed = util::deflate_fast(c.bytes);
        EXPECT_EQ(inflated(packed, c.bytes.size()), c.bytes);
        if (c.repeats) {
            EXPECT_LT(packed.size(), c.bytes.size() / 8);
        }
    }
}

}  // namespace
