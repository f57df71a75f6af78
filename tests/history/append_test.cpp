#include "history/append.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_env.hpp"
#include "util/fail_point.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void append_raw(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

struct HookReset {
    ~HookReset() { util::test_seam::set_fail_hook({}); }
};

// The agent appends to its own file while a rename writes its records: between the size
// the append reads and its write, the agent's line lands first.
TEST(HistoryAppend, AnotherWritersBytesSurviveAFailedAppendAndTheOffsetIsWhereOursWent) {
    test_support::TempDir dir;
    const fs::path file = fs::canonical(dir.path()) / "s.jsonl";
    std::ofstream(file, std::ios::binary) << "{\"a\":1}\n";
    const std::string agent_line = "{\"agent\":\"meanwhile\"}\n";
    HookReset reset;

    for (const bool fail : {true, false}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\"a\":1}\n";
        util::test_seam::set_fail_hook([&](std::string_view at) {
            if (at == "append") append_raw(file, agent_line);
            return fail && at == "append";
        });
        const auto appended = history::append_lines(file, "{\"ours\":1}");
        util::test_seam::set_fail_hook({});
        if (fail) {
            ASSERT_FALSE(appended);
            EXPECT_EQ(appended.error(), "Failed to write rename entry: No space left on device");
            // Our half line is gone; the agent's line stays whole.
            EXPECT_EQ(read(file), "{\"a\":1}\n" + agent_line);
        } else {
            ASSERT_TRUE(appended);
            EXPECT_EQ(read(file), "{\"a\":1}\n" + agent_line + "{\"ours\":1}\n");
            EXPECT_EQ(appended->offset, 8u + agent_line.size());
            // Taken back where it went, leaving the agent's line.
            EXPECT_TRUE(history::undo_append(file, *appended));
            EXPECT_EQ(read(file), "{\"a\":1}\n" + agent_line);
        }
    }

    // Behind a failed append's own bytes nothing is cut either.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\"a\":1}\n";
    const auto appended = history::append_lines(file, "{\"ours\":2}");
    ASSERT_TRUE(appended);
    append_raw(file, agent_line);
    EXPECT_FALSE(history::undo_append(file, *appended));
    EXPECT_EQ(read(file), "{\"a\":1}\n{\"ours\":2}\n" + agent_line);
}

}  // namespace
