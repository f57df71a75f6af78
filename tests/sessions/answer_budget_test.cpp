// A read's answer written to a peer that does not take it: the read holds what it built, not
// what it reserved, and small reads go on meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "agents/claude/claude_home.hpp"
#include "engine/session_budget.hpp"
#include "host/app.hpp"
#include "sessions/session_commands.hpp"
#include "support/short_records.hpp"

namespace {

namespace fs = std::filesystem;
using engine::SessionBudget;

constexpr std::uint64_t kAnswerMiB = std::uint64_t{1} << 20;

// A peer that takes the first piece of an answer and then nothing until it is let go, as a
// connection that reads a few bytes and stalls.
struct StalledPeer final : host::AnswerStream {
    bool write(std::string piece) override {
        std::unique_lock lock(mutex);
        if (++pieces > 1) {
            stalled = true;
            changed.notify_all();
            changed.wait(lock, [&] { return let_go; });
        }
        bytes += piece.size();
        return true;
    }
    void release() {
        std::lock_guard lock(mutex);
        let_go = true;
        changed.notify_all();
    }
    bool wait_stalled() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return stalled; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t pieces = 0;
    std::size_t bytes = 0;
    bool stalled = false;
    bool let_go = false;
};

// A session of short records that reserves the whole budget, answered to a peer that stalls:
// the read holds what it built, not what it reserved, and a small session's read is answered
// while the peer stalls.
TEST(AnswerBudget, AStalledPeerHoldsWhatItsReadBuiltAndSmallReadsGoOn) {
    constexpr std::uint64_t kBudget = 256 * kAnswerMiB;
    SessionBudget::set_bytes_for_tests(kBudget);
    struct Reset {
        ~Reset() { SessionBudget::set_bytes_for_tests(0); }
    } reset;
    claude_test::ClaudeHome home;
    const fs::path project = home.project("-w-short");
    const fs::path stalled_path = project / "stalled.jsonl";
    const fs::path next_path = project / "next.jsonl";
    // Some 3 KiB a record read, 200 bytes of text: it reserves the whole budget and builds
    // less than that.
    test_support::short_records::write_file(stalled_path,
                                            test_support::short_records::claude_session(60'000));
    test_support::short_records::write_file(next_path,
                                            test_support::short_records::claude_session(100));
    ASSERT_GE(fs::file_size(stalled_path), kBudget / SessionBudget::kPerTextByte);

    StalledPeer peer;
    auto stalled = std::async(std::launch::async, [&] {
        return sessions::session::read_session("claude", stalled_path.native(), std::nullopt,
                                               std::nullopt, &peer);
    });
    ASSERT_TRUE(peer.wait_stalled());
    const std::uint64_t held_while_stalled = SessionBudget::held();
    // Before, the stalled answer held the whole budget until its peer took it all, and every
    // other read waited as long.
    auto next = std::async(std::launch::async, [&] {
        return sessions::session::read_session("claude", next_path.native(), std::nullopt,
                                               std::nullopt);
    });
    const bool answered = next.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    peer.release();
    const auto first = stalled.get();
    ASSERT_TRUE(answered);
    const auto second = next.get();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE(second->find("\"messages\":["), std::string::npos);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_LT(held_while_stalled, kBudget * 7 / 8);
    EXPECT_GT(peer.bytes, 0u);
    EXPECT_EQ(SessionBudget::held(), 0u);
}

}  // namespace
