/*
 * Runs the watch, unwatch, exit and child-session commands through the application's dispatch and
 * checks their answers and the events that reach the page. The fixture points the test home at a
 * temporary directory, writes one session file and gives the App a recording sink. A command
 * starts or ends the one shared watch, the watcher posts to the sink, and the test waits there for
 * the message. The watch outlives a single call, so its timings are configured before the first
 * command and teardown stops it before they are reset.
 */
#include "sessions/watch_commands.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "agents/claude/claude_home.hpp"
#include "agents/claude/source.hpp"
#include "lifecycle/hooks.hpp"
#include "registry/commands.hpp"
#include "support/dispatch.hpp"
#include "watch/digest.hpp"
#include "watch/watch_test_support.hpp"
#include "watch/watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Takes the page's place and keeps the posted messages, parsed, in order of arrival. A post may
// come from another thread while the test reads, so messages_ is touched only under mutex_.
class PageRecorder final : public host::PageSink {
  public:
    void post(std::string message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(nlohmann::json::parse(message));
        cv_.notify_all();
    }
    // Waits for n messages in total since construction, not for n more, and returns false when
    // kPatience runs out. The condition is tested before sleeping, so messages that came earlier
    // count at once.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, watch_test::kPatience, [&] { return messages_.size() >= n; });
    }
    // Returns a copy made under the lock, because a later post can make the vector move its
    // elements. An index that has not arrived yet throws, so tests call wait_for(i + 1) first.
    nlohmann::json at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return messages_.at(i);
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> messages_;
};

class WatchCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short timings keep the tests from waiting long for the watcher's events.
        watch::test_seam::Settings s;
        s.debounce = 20ms;
        s.throttle = 0ns;
        watch::test_seam::configure(s);
        ::setenv("FENNELWICK_TEST_HOME", tmp.path().c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        // With CLAUDE_CONFIG_DIR unset the history is looked for below the test home, so the
        // session has to lie under .claude/projects there to be accepted.
        const fs::path dir = tmp.path() / ".claude" / "projects" / "-work-app";
        fs::create_directories(dir);
        session = dir / "5b0c6d1e-0000-4000-8000-000000000002.jsonl";
        watch_test::write_file(session, watch_test::line("one"));
        // The callback notes the status instead of ending the process. It captures the fixture, so
        // it must not run after the fixture is gone.
        app = std::make_shared<host::App>([this](int status) { exit_status = status; });
        page = std::make_shared<PageRecorder>();
        app->set_sink(page);
    }
    // The watch ends first, while the page and the temporary directory still exist. The answer is
    // dropped because a test may have stopped the watch itself.
    void TearDown() override {
        (void)watch::unwatch_session();
        watch::test_seam::reset();
        ::unsetenv("FENNELWICK_TEST_HOME");
    }

    // Waits at most kPatience for the command's answer. If none comes, the failure is recorded and
    // an error is returned, so callers always have an Answer to look at.
    host::Answer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto answer = test_support::dispatched(name, args, app, watch_test::kPatience);
        EXPECT_TRUE(answer.has_value());
        return answer ? std::move(*answer) : std::unexpected("no answer");
    }

    watch_test::TempDir tmp;
    fs::path session;
    std::shared_ptr<host::App> app;
    std::shared_ptr<PageRecorder> page;
    // -1 means that no exit was asked for, which keeps it apart from a real status of 0.
    int exit_status = -1;
};

TEST_F(WatchCommands, WatchSendsItsEventsToThePage) {
    // The count and digest passed below describe the file as it stands with one line, so the watch
    // starts level with the page and only later lines are news.
    const auto msgs = agents::claude::ClaudeSource().read_session(session.string());
    ASSERT_TRUE(msgs.has_value());
    const auto digest = *watch::messages_digest(*msgs);
    const auto answer = call("watch_session", {{"agent", "claude"},
                                               {"path", session.string()},
                                               {"knownCount", 1},
                                               {"knownDigest", digest}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(nlohmann::json::parse(*answer)["watch"].is_number_unsigned()) << *answer;

    watch_test::append_file(session, watch_test::line("two"));
    ASSERT_TRUE(page->wait_for(1));
    const auto message = page->at(0);
    EXPECT_EQ(message["kind"], "event");
    EXPECT_EQ(message["event"], "session:append");
    EXPECT_EQ(message["payload"]["path"], session.string());
    // One message was known, so the appended one has index 1.
    EXPECT_EQ(message["payload"]["startIndex"], 1);
    // The event names the digest it builds on, so a page can tell whether it continues the
    // messages it holds.
    EXPECT_EQ(message["payload"]["previousWatchDigest"], nlohmann::json(digest));

    EXPECT_EQ(call("check_watched_session").value(), "null");
    EXPECT_EQ(call("unwatch_session").value(), "null");
    EXPECT_EQ(watch::test_seam::current_identity(), nullptr);
}

// Pages share the one watch: each learns the number of its own, and when another
// session is watched or a watch is stopped, every page hears which number ended.
// A stop that names a number leaves any other watch running.
TEST_F(WatchCommands, TheEndOfEachWatchIsAnnouncedByItsNumber) {
    const fs::path other = session.parent_path() / "5b0c6d1e-0000-4000-8000-000000000003.jsonl";
    watch_test::write_file(other, watch_test::line("other"));
    const auto number_of = [&](const fs::path& p) {
        const auto answer = call("watch_session", {{"agent", "claude"}, {"path", p.string()}});
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return nlohmann::json::parse(*answer)["watch"].get<std::uint64_t>();
    };
    const std::uint64_t first = number_of(session);
    EXPECT_EQ(number_of(session), first);  // the same session: the same watch, nothing ends

    const std::uint64_t second = number_of(other);
    // Numbers rise with each new watch, so the late stop that names the first one below cannot hit
    // the second.
    EXPECT_GT(second, first);
    ASSERT_TRUE(page->wait_for(1));
    EXPECT_EQ(page->at(0)["event"], "session:unwatched");
    EXPECT_EQ(page->at(0)["payload"], nlohmann::json({{"watch", first}}));

    // The first page, now showing nothing, stops only its own watch.
    EXPECT_EQ(call("unwatch_session", {{"watch", first}}).value(), "null");
    // A stop that hits nothing also answers null, so only the identity shows that the second watch
    // still runs.
    EXPECT_NE(watch::test_seam::current_identity(), nullptr);
    EXPECT_EQ(call("unwatch_session", {{"watch", second}}).value(), "null");
    EXPECT_EQ(watch::test_seam::current_identity(), nullptr);
    ASSERT_TRUE(page->wait_for(2));
    // Message 1 is the end of the second watch, which also shows that the late stop announced
    // nothing.
    EXPECT_EQ(page->at(1)["payload"], nlohmann::json({{"watch", second}}));

    const std::uint64_t third = number_of(session);
    EXPECT_GT(third, second);
    EXPECT_EQ(call("unwatch_session").value(), "null");  // no number: whatever is watched
    EXPECT_EQ(watch::test_seam::current_identity(), nullptr);
    ASSERT_TRUE(page->wait_for(3));
    EXPECT_EQ(page->at(2)["payload"], nlohmann::json({{"watch", third}}));
}

// Only what the reader would open is watched: a FIFO, a socket or a directory named like
// a session inside the history root is refused, and no watch starts.
TEST_F(WatchCommands, OnlyRegularSessionFilesAreWatched) {
    const fs::path dir = session.parent_path();
    const fs::path fifo = dir / "5b0c6d1e-0000-4000-8000-00000000000f.jsonl";
    // Opening a FIFO for reading normally blocks until a writer comes, so a watch that opened it
    // unchecked could hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir / "5b0c6d1e-0000-4000-8000-00000000000d.jsonl";
    fs::create_directories(folder);
    const fs::path socket_path = dir / "5b0c6d1e-0000-4000-8000-00000000000e.jsonl";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array; strictly less leaves room for the terminating zero that
    // strcpy writes.
    ASSERT_LT(socket_path.native().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    // Binding is what creates the socket's file in the directory; nobody has to listen on it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (const fs::path& p : {fifo, folder, socket_path}) {
        SCOPED_TRACE(p.string());
        const auto answer = call("watch_session", {{"agent", "claude"}, {"path", p.string()}});
        EXPECT_FALSE(answer.has_value());
        EXPECT_EQ(watch::test_seam::current_identity(), nullptr);
    }
    ::close(sock);
    // The regular file in the same directory is accepted, so neither the directory nor the agent
    // caused the refusals above.
    ASSERT_TRUE(call("watch_session", {{"agent", "claude"}, {"path", session.string()}}));
    EXPECT_NE(watch::test_seam::current_identity(), nullptr);
}

TEST_F(WatchCommands, PathsAndAgentsAreCheckedFirst) {
    EXPECT_EQ(call("watch_session", {{"agent", "gemini"}, {"path", session.string()}}).error(),
              "R7 supports Codex and Claude Code history only");
    // The file exists and holds a proper line, so it is refused for where it lies and not for
    // being missing or empty.
    const fs::path outside = tmp.path() / "elsewhere.jsonl";
    watch_test::write_file(outside, watch_test::line("x"));
    EXPECT_FALSE(call("watch_session", {{"agent", "claude"}, {"path", outside.string()}}));
    EXPECT_FALSE(
        call("read_child_session",
             {{"agent", "claude"}, {"parentPath", outside.string()}, {"childThreadId", "a1"}}));
    EXPECT_EQ(watch::test_seam::current_identity(), nullptr);
}

TEST_F(WatchCommands, ClosingOrExitingStopsTheWatch) {
    ASSERT_TRUE(call("watch_session", {{"agent", "claude"}, {"path", session.string()}}));
    ASSERT_NE(watch::test_seam::current_identity(), nullptr);
    lifecycle::leaving();  // the window's close path
    EXPECT_EQ(watch::test_seam::current_identity(), nullptr);

    // leaving() ended the first watch, so the exit command needs a new one to stop. This also
    // shows that a watch can start again afterwards.
    ASSERT_TRUE(call("watch_session", {{"agent", "claude"}, {"path", session.string()}}));
    EXPECT_EQ(call("window_exit_app").value(), "null");
    EXPECT_EQ(watch::test_seam::current_identity(), nullptr);
    EXPECT_EQ(exit_status, 0);
}

TEST_F(WatchCommands, ReadChildSessionAnswersTheTranscript) {
    claude_test::ClaudeHome home;  // CLAUDE_CONFIG_DIR wins over the test home
    const fs::path parent = home.session("-Users-ann-proj", "sess-main.jsonl");
    const auto answer =
        call("read_child_session",
             {{"agent", "claude"}, {"parentPath", parent.string()}, {"childThreadId", "abc123"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto t = nlohmann::json::parse(*answer);
    EXPECT_EQ(t["schemaVersion"], 1);
    EXPECT_EQ(t["agent"], "claude");
    // The child's path follows from the parent's: sess-main.jsonl gives the directory sess-main,
    // and the thread id abc123 gives subagents/agent-abc123.jsonl in it.
    EXPECT_TRUE(t["path"].get<std::string>().ends_with("/sess-main/subagents/agent-abc123.jsonl"));
    EXPECT_EQ(t["messages"].size(), 2u);
    EXPECT_FALSE(t.contains("watchDigest"));

    // The parent is the one accepted above, so this error concerns the child id alone.
    EXPECT_EQ(
        call("read_child_session",
             {{"agent", "claude"}, {"parentPath", parent.string()}, {"childThreadId", "nope"}})
            .error(),
        "No linked Claude Code child transcript for this parent");
}

}  // namespace
