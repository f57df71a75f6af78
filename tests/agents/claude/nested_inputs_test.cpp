// Tool inputs shown indented grow with their nesting, not with their length: a value nested
// seven hundred deep takes some 1.4 KB in the line and nearly a megabyte indented. A line of
// thousands of them, or a session of thousands of lines of one each, made a read build
// gigabytes from a file of a few megabytes. The sessions are written here and read in a child
// process of this test program (the test "NestedInputsChild.DISABLED_Run"), which measures
// how far each read's peak rises above where it began.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/source.hpp"
#include "support/child_report.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Deep enough that each value indented nearly fills the megabyte every value may take.
constexpr int kDepth = 700;
constexpr int kParts = 2000;
// What one read may take above where it began; the files are 3 MB, and each read built some
// two gigabytes before the indented texts of a line shared what the line allows.
constexpr std::uint64_t kGrownBound = 256 * kMiB;

// An ordinary tool input, as agents write them, and how it is shown.
constexpr std::string_view kPlainInput = R"({"command":"ls -la","description":"List"})";
constexpr std::string_view kPlainShown =
    "{\n  \"command\": \"ls -la\",\n  \"description\": \"List\"\n}";

std::string deep_value() {
    return "{\"a\":" + std::string(kDepth, '[') + "1" + std::string(kDepth, ']') + "}";
}

std::string tool_use(int n, std::string_view input) {
    return R"({"type":"tool_use","id":"toolu_)" + std::to_string(n) +
           R"(","name":"Probe","input":)" + std::string(input) + "}";
}

std::string assistant_line(int n, const std::string& parts) {
    const std::string uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
    return R"({"parentUuid":null,"cwd":"/w/deep","sessionId":"deep","type":"assistant",)"
           R"("message":{"role":"assistant","model":"claude-x","content":[)" +
           parts + R"(],"stop_reason":"tool_use"},"uuid":")" + uuid +
           R"(","timestamp":"2025-03-01T10:00:00.000Z"})" + "\n";
}

// One line: an ordinary input, then kParts deep ones.
std::string one_wide_line() {
    std::string parts = tool_use(0, kPlainInput);
    const std::string deep = deep_value();
    for (int n = 1; n <= kParts; ++n) parts += "," + tool_use(n, deep);
    return assistant_line(0, parts);
}

// kParts lines, each an ordinary input and a deep one.
std::string many_lines() {
    std::string text;
    const std::string deep = deep_value();
    for (int n = 0; n < kParts; ++n)
        text += assistant_line(n, tool_use(2 * n, kPlainInput) + "," + tool_use(2 * n + 1, deep));
    return text;
}

fs::path session(const fs::path& dir, std::string_view name) {
    return dir / "claude" / "projects" / "-w-deep" / (std::string(name) + ".jsonl");
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// --- The child -------------------------------------------------------------------------------

// What a read gave: its tool inputs, how many were shown indented as ever, how many deep ones
// were whole in their compact form, and how many bytes of input text it built in all.
std::string read_summary(const std::string& path) {
    auto source = agents::source("claude");
    if (!source) return source.error();
    auto messages = (*source)->read_session(path);
    if (!messages) return messages.error();
    const std::string deep = deep_value();
    std::size_t inputs = 0, plain = 0, compact = 0, bytes = 0;
    for (const auto& m : *messages) {
        for (const auto& b : m.blocks) {
            if (b.kind != "tool_use" || !b.tool_input) continue;
            ++inputs;
            bytes += b.tool_input->size();
            if (*b.tool_input == kPlainShown) ++plain;
            if (*b.tool_input == deep) ++compact;
        }
    }
    return std::to_string(inputs) + " " + std::to_string(plain) + " " + std::to_string(compact) +
           " " + std::to_string(bytes);
}

void nested_child(const fs::path& dir) {
    ::setenv("CLAUDE_CONFIG_DIR", (dir / "claude").c_str(), 1);
    for (const char* name : {"wide", "many"}) {
        test_support::measured_step("NESTED ", name, [&] {
            test_support::child_say("NESTED ", name, read_summary(session(dir, name)));
        });
    }
}

}  // namespace

TEST(NestedInputsChild, DISABLED_Run) {
    const char* dir = std::getenv("FW_NESTED_DIR");
    if (dir == nullptr) GTEST_SKIP() << "run by NestedInputs only";
    nested_child(dir);
}

// Every input is read; the ordinary ones are shown indented as ever, and the deep ones that
// the line cannot afford indented are shown compact, whole. What the read builds stays a
// small multiple of the file, and so does its peak.
TEST(NestedInputs, ALineOfDeepInputsBuildsASmallMultipleOfItself) {
    test_support::TempDir dir;
    const std::string wide = one_wide_line();
    const std::string many = many_lines();
    write_text(session(dir.path(), "wide"), wide);
    write_text(session(dir.path(), "many"), many);
    const test_support::ChildReport r = test_support::run_test_child(
        "NestedInputsChild.DISABLED_Run", {"FW_NESTED_DIR=" + dir.path().native()}, "NESTED ");
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    r.print();
    const struct {
        const char* name;
        std::size_t inputs;
        std::size_t plain;
        std::size_t file;
    } cases[] = {
        {"wide", kParts + 1, 1, wide.size()},
        {"many", 2 * kParts, kParts, many.size()},
    };
    for (const auto& c : cases) {
        std::size_t inputs = 0, plain = 0, compact = 0, bytes = 0;
        ASSERT_EQ(
            std::sscanf(r[c.name].c_str(), "%zu %zu %zu %zu", &inputs, &plain, &compact, &bytes), 4)
            << c.name << ": " << r[c.name];
        EXPECT_EQ(inputs, c.inputs) << c.name;
        EXPECT_EQ(plain, c.plain) << c.name;
        EXPECT_GT(compact, 0u) << c.name;
        EXPECT_LT(bytes, 10 * c.file) << c.name;
        if (test_support::kMeasuresMemory) {
            EXPECT_LT(r.grown(c.name), kGrownBound) << c.name;
        }
    }
}
