// The default text pre-test looks at the raw JSON bytes of a session file; a needle holding
// a character that JSON escapes must still find the text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agents/fake_source.hpp"

namespace fs = std::filesystem;

namespace {

TEST(DefaultContainsText, FindsNeedlesThatJsonEscapes) {
    const fs::path file =
        fs::temp_directory_path() / ("fw-escape-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream(file, std::ios::binary)
        << R"({"type":"user","message":{"content":"say \"Hi\" to C:\\dir\tnow\u001F \u00fc \"Ärger\" Привет"}})"
        << "\n";
    // Unlike FakeSource, the stub keeps the shared contains_text.
    const testing_support::StubSource source;
    const struct {
        std::string needle;
        bool found;
    } cases[] = {
        {"say \"hi\"", true},      // quote
        {"c:\\dir", true},         // backslash
        {"dir\tnow", true},        // control character with a short escape
        {"now\x1f", true},         // control character written as \u00XX (any hex case)
        {"\"\u00e4rger\"", true},  // quote in a needle that is not ASCII
        {"привет", true},          // no ASCII letter, yet the file's text is folded
        {"приветы", false},       {"say \"hello\"", false},
        {"to c:", true},  // nothing to escape: unchanged behaviour
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source.contains_text(file.string(), c.needle), c.found) << c.needle;
    }
    fs::remove(file);
}

}  // namespace
