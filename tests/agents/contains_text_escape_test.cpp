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

// A writer that keeps its output ASCII writes every other character as a \u escape, in
// either case of hex digits, and a character past U+FFFF as a surrogate pair: such text is
// found by the characters it stands for. Escaped quotes and backslashes, an escaped
// backslash before a "u", and an unpaired surrogate (U+FFFD) read as the transcript reads
// them.
TEST(DefaultContainsText, FindsTextWrittenWithUnicodeEscapes) {
    const fs::path file =
        fs::temp_directory_path() / ("fw-uescape-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream(file, std::ios::binary)
        << R"({"type":"user","message":{"content":"\u041f\u0440\u0418\u0432\u0435\u0442 )"
        << R"(\u4F60\u597D \ud83d\ude00 caf\u00e9 \"\u0416\" C:\\u0416 lone\ud800x"}})"
        << "\n";
    const testing_support::StubSource source;
    const struct {
        std::string needle;
        bool found;
    } cases[] = {
        {"привет", true},       // lower-case needle, upper-case escapes
        {"你好", true},         // CJK, upper-case hex digits
        {"\U0001F600", true},   // a surrogate pair
        {"café", true},         // mixed ASCII and one escaped letter
        {"\"ж\"", true},        // escaped quotes around an escaped letter
        {"c:\\ж", false},       // "\\u0416" is a backslash and the text "u0416"
        {"c:\\u0416", true},    // ... found as that text (an ASCII needle)
        {"lone\uFFFDx", true},  // an unpaired surrogate reads as U+FFFD
        {"приветы", false},    {"你好吗", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source.contains_text(file.string(), c.needle), c.found) << c.needle;
    }
    fs::remove(file);
}

}  // namespace
