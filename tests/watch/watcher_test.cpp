#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "agents/claude/source.hpp"
#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/source.hpp"
#include "engine/session_budget.hpp"
#include "support/codex_home.hpp"
#include "support/codex_turns.hpp"
#include "support/session_budget.hpp"
#include "support/temp_env.hpp"
#include "watch/digest.hpp"
#include "watch/snapshot.hpp"
#include "watch_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using watch_test::line;
using watch_test::LineSource;
using watch_test::Probe;

namespace {

util::Sha256Digest digest_from(const nlohmann::json& j) {
    util::Sha256Digest d{};
    EXPECT_EQ(j.size(), 32u);
    for (std::size_t i = 0; i < d.size() && i < j.size(); ++i) d[i] = j[i].get<std::uint8_t>();
    return d;
}

// A notifier the test fires by hand.
struct ManualNotifier {
    std::mutex mutex;
    watch::notify::Handler handler;
    bool fail_create = false;
    bool fail_watch = false;

    void fire(watch::notify::EventKind kind) {
        watch::notify::Handler h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (h) h(watch::notify::Event{kind, false});
    }
};

class ManualDirWatcher final : public watch::notify::DirWatcher {
  public:
    explicit ManualDirWatcher(std::shared_ptr<ManualNotifier> n) : n_(std::move(n)) {}
    ~ManualDirWatcher() override {
        std::lock_guard lock(n_->mutex);
        n_->handler = nullptr;
    }
    std::expected<void, std::string> watch_dir(const fs::path&) override {
        if (n_->fail_watch) return std::unexpected(std::string("No space left on device"));
        return {};
    }

  private:
    std::shared_ptr<ManualNotifier> n_;
};

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings.debounce = 20ms;
        settings.poll = 1h;  // events only, unless a test wants the poll
        settings.throttle = 0ns;
        apply();
        // A Claude Code home of our own, read by the real Claude source.
        ::setenv("FENNELWICK_TEST_HOME", tmp.path().c_str(), 1);
        ::unsetenv("CLAUDE_CONFIG_DIR");
        dir = tmp.path() / ".claude" / "projects" / "-work-app";
        fs::create_directories(dir);
        session = dir / "5b0c6d1e-0000-4000-8000-000000000001.jsonl";
        watch_test::write_file(session, line("one") + line("two"));
    }

    // Reads through the test source, whose reads can be counted, held or failed.
    void use_probe_source() {
        probed = true;
        settings.source =
            [p = probe](
                std::string_view agent) -> agents::Result<std::unique_ptr<agents::SessionSource>> {
            if (agent != "claude" && agent != "codex") {
                return std::unexpected("Unknown agent: " + std::string(agent));
            }
            return std::make_unique<LineSource>(p);
        };
        apply();
    }

    void TearDown() override {
        probe->set_hold(false);
        app->hold(false);
        EXPECT_TRUE(watch::unwatch_session().has_value());
        EXPECT_TRUE(watch_test::eventually([] { return watch::test_seam::live_threads() == 0; }))
            << watch::test_seam::live_threads() << " watch threads still running";
        watch::test_seam::reset();
        ::unsetenv("FENNELWICK_TEST_HOME");
    }

    void apply() { watch::test_seam::configure(settings); }

    void use_manual_notifier() {
        settings.notifier = [n = manual](watch::notify::Handler h)
            -> std::expected<std::unique_ptr<watch::notify::DirWatcher>, std::string> {
            if (n->fail_create) return std::unexpected(std::string("Too many open files"));
            std::lock_guard lock(n->mutex);
            n->handler = std::move(h);
            return std::make_unique<ManualDirWatcher>(n);
        };
        apply();
    }

    util::Result<std::uint64_t> start(const fs::path& p,
                                      std::optional<std::uint64_t> count = std::nullopt,
                                      std::optional<util::Sha256Digest> digest = std::nullopt) {
        return watch::watch_session(app, "claude", p.string(), count, digest);
    }
    util::Result<std::uint64_t> start() { return start(session); }

    // What read_session gives now: its count and its digest.
    watch::MessageSnapshot snapshot_now(const fs::path& p) {
        std::unique_ptr<agents::SessionSource> src;
        if (probed) {
            src = std::make_unique<LineSource>(std::make_shared<Probe>());
        } else {
            src = std::make_unique<agents::claude::ClaudeSource>();
        }
        auto msgs = src->read_session(p.string());
        EXPECT_TRUE(msgs.has_value()) << msgs.error();
        if (!msgs) return {};
        return watch::MessageSnapshot{msgs->size(), *watch::messages_digest(*msgs)};
    }

    nlohmann::json payload(std::size_t i) {
        return nlohmann::json::parse(app->events().at(i).payload);
    }
    std::string event(std::size_t i) { return app->events().at(i).event; }

    // The `i`-th event, for a session shown in part that grew: the page is told, and given
    // none of what grew. Its payload, or nothing when no event came.
    nlohmann::json told_grown(std::size_t i = 0) {
        if (!app->wait_for(i + 1)) {
            ADD_FAILURE() << "no event";
            return {};
        }
        EXPECT_EQ(event(i), "session:append");
        nlohmann::json p = payload(i);
        EXPECT_EQ(p["grown"], true);
        EXPECT_EQ(p["partial"], true);
        EXPECT_TRUE(p["messages"].empty());
        return p;
    }

    // Nothing further arrives: not from pending notifications, and not from a
    // forced check.
    void expect_no_more(std::size_t n) {
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(watch::check_watched_session(app).has_value());
        EXPECT_EQ(app->count(), n);
    }

    watch_test::TempDir tmp;
    fs::path dir;
    fs::path session;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::shared_ptr<ManualNotifier> manual = std::make_shared<ManualNotifier>();
    std::shared_ptr<watch_test::RecordingWindow> app =
        std::make_shared<watch_test::RecordingWindow>();
    watch::test_seam::Settings settings;
    bool probed = false;
};

TEST_F(WatcherTest, AppendSendsTheNewMessagesOnceWithMatchingDigests) {
    const auto before = snapshot_now(session);
    ASSERT_TRUE(start().has_value());
    watch_test::append_file(session, line("three"));

    ASSERT_TRUE(app->wait_for(1));
    EXPECT_EQ(event(0), "session:append");
    const auto p = payload(0);
    EXPECT_EQ(p["path"], session.string());
    EXPECT_EQ(p["startIndex"], 2);
    EXPECT_EQ(digest_from(p["previousWatchDigest"]), *before.digest);
    EXPECT_EQ(digest_from(p["watchDigest"]), *snapshot_now(session).digest);
    ASSERT_EQ(p["messages"].size(), 1u);
    EXPECT_EQ(p["messages"][0]["blocks"][0]["text"], "three");
    expect_no_more(1);
}

// A session shown whole that an agent keeps writing to is read on from where the last read
// ended: each append is announced with the digest a whole read gives, without a whole read,
// and an edit before the old end, though the file only grew, is still a reset.
TEST_F(WatcherTest, AppendsToASessionShownWholeAreNotReadWholeAgain) {
    use_manual_notifier();
    ASSERT_TRUE(start().has_value());
    const std::uint64_t reads = watch::test_seam::whole_reads();
    for (int i = 0; i < 3; ++i) {
        const auto before = snapshot_now(session);
        watch_test::append_file(session, line("more " + std::to_string(i)));
        ASSERT_TRUE(watch::check_watched_session(app).has_value());
        ASSERT_EQ(app->count(), static_cast<std::size_t>(i + 1));
        const auto p = payload(i);
        EXPECT_EQ(event(i), "session:append");
        EXPECT_EQ(p["startIndex"], before.count);
        EXPECT_EQ(digest_from(p["previousWatchDigest"]), *before.digest);
        EXPECT_EQ(digest_from(p["watchDigest"]), *snapshot_now(session).digest);
        ASSERT_EQ(p["messages"].size(), 1u);
    }
    EXPECT_EQ(watch::test_seam::whole_reads(), reads);

    // The first prompt starred out in place, and a line appended.
    std::ifstream in(session, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    const std::size_t at = text.find("\"one\"");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 1, 3, "***");
    watch_test::rewrite_in_place(session, text + line("after the edit"));
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_EQ(app->count(), 4u);
    EXPECT_EQ(event(3), "session:reset");
    EXPECT_EQ(watch::test_seam::whole_reads(), reads + 1);

    // So is an edit that keeps the length far from both ends of a longer file.
    std::string filler;
    for (int i = 0; i < 3000; ++i) filler += line("filler " + std::to_string(i));
    watch_test::append_file(session, filler);
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_EQ(app->count(), 5u);
    EXPECT_EQ(event(4), "session:append");
    EXPECT_EQ(watch::test_seam::whole_reads(), reads + 1);
    std::ifstream again(session, std::ios::binary);
    std::string grown{std::istreambuf_iterator<char>(again), {}};
    const std::size_t mid = grown.find("\"filler 1500\"");
    ASSERT_NE(mid, std::string::npos);
    ASSERT_GT(mid, std::size_t{64} << 10);
    ASSERT_LT(mid + (std::size_t{64} << 10), grown.size());
    grown.replace(mid + 1, 6, "******");
    watch_test::rewrite_in_place(session, grown + line("after the middle edit"));
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_EQ(app->count(), 6u);
    EXPECT_EQ(event(5), "session:reset");
    EXPECT_EQ(watch::test_seam::whole_reads(), reads + 2);
}

// A session shown in part is not read again as it grows (a read costs the whole file, not
// what was appended): the page is told of each growth, with what it shows unchanged, so that
// a read would show in the digests or the messages.
TEST_F(WatcherTest, ASessionShownInPartIsToldOfEachGrowthAndNotReadAgain) {
    const test_support::ScopedSessionBudget small(16 * 1024);
    std::string more;
    for (int i = 0; i < 200; ++i) more += line("entry " + std::to_string(i));
    watch_test::append_file(session, more);
    ASSERT_TRUE(start().has_value());
    watch_test::append_file(session, line("late"));
    const nlohmann::json p = told_grown();
    ASSERT_FALSE(p.is_null());
    EXPECT_EQ(p["previousWatchDigest"], p["watchDigest"]);
    watch_test::append_file(session, line("later"));
    const nlohmann::json again = told_grown(1);
    EXPECT_EQ(again["watchDigest"], p["watchDigest"]);
    EXPECT_EQ(again["startIndex"], p["startIndex"]);
    expect_no_more(2);
}

// A session shown in part whose file was edited in place rather than appended to is read
// again, however it grew: the first bytes, or those before where it ended, differ. An edit of
// an entry the part shows is a reset; one of an entry left out leaves the part to the read.
TEST_F(WatcherTest, ASessionShownInPartThatWasEditedIsReadAgain) {
    const test_support::ScopedSessionBudget small(16 * 1024);
    std::string body = line("one") + line("two");
    for (int i = 0; i < 200; ++i) body += line("entry " + std::to_string(i));
    const auto edited = [&](std::string_view from, std::string_view to) {
        std::string text = body;
        text.replace(text.find(from), from.size(), to);
        return text + line("late");
    };
    std::string rewritten;
    for (int i = 0; i < 220; ++i) rewritten += line("other " + std::to_string(i));
    const struct {
        std::string text;
        bool reset;
    } cases[] = {
        {edited("\"one\"", "\"0ne\""), false},
        {edited("\"entry 199\"", "\"entry 1x9\""), true},
        {rewritten, true},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(watch::unwatch_session().has_value());
        seen = app->events().size();
        watch_test::write_file(session, body);
        ASSERT_TRUE(start().has_value());
        watch_test::rewrite_in_place(session, c.text);
        ASSERT_TRUE(app->wait_for(seen + 1));
        const auto events = app->events();
        std::size_t at = seen;
        while (at < events.size() && events[at].event == "session:unwatched") ++at;
        ASSERT_LT(at, events.size());
        const nlohmann::json p = nlohmann::json::parse(events[at].payload);
        EXPECT_FALSE(p.contains("grown")) << events[at].payload;
        if (c.reset) {
            EXPECT_EQ(events[at].event, "session:reset");
        }
    }
}

// The same for a Codex thread continued across rollouts, whose newest part is shown: each
// growth of its newest file is told, and none of its files is read again.
TEST_F(WatcherTest, ACodexThreadShownInPartIsToldOfEachGrowthAndNotReadAgain) {
    namespace tc = test_support::codex;
    test_support::ScopedEnv env;
    env.unset("CODEX_HOME");
    tc::CodexHome home(tmp.path() / ".codex");
    std::vector<fs::path> files;
    for (int s = 0; s < 2; ++s) {
        std::vector<std::string> lines = {
            tc::session_meta("t-part", "/w", "2025-03-01T1" + std::to_string(s) + ":00:00.000Z")};
        for (int i = 0; i < 100; ++i) {
            lines.push_back(
                tc::user_message("prompt " + std::to_string(s) + "." + std::to_string(i)));
            lines.push_back(
                tc::agent_reply("reply " + std::to_string(s) + "." + std::to_string(i)));
        }
        files.push_back(home.write_rollout(
            "rollout-2025-03-01T1" + std::to_string(s) + "-00-00-t-part.jsonl", lines));
    }
    agents::codex::forget_home_snapshots();
    const test_support::ScopedSessionBudget small(16 * 1024);
    {
        const engine::SessionBudget::CutWatch cut;
        const auto read = agents::codex::CodexSource().read_session(files[0].string());
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_TRUE(cut.seen());
        ASSERT_GT(cut.left_out(), 200u);  // the newest part, in the newest file
    }

    use_manual_notifier();
    ASSERT_TRUE(watch::watch_session(app, "codex", files[0].string(), std::nullopt, std::nullopt)
                    .has_value());
    watch_test::append_file(files[1], tc::user_message("late") + "\n");
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    const nlohmann::json p = told_grown();
    ASSERT_FALSE(p.is_null());
    watch_test::append_file(files[1], tc::agent_reply("later") + "\n");
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    EXPECT_EQ(told_grown(1)["watchDigest"], p["watchDigest"]);
    expect_no_more(2);
}

TEST_F(WatcherTest, ManyLinesAndAHalfWrittenLineCompletedLater) {
    ASSERT_TRUE(start().has_value());
    const std::string six = line("six");
    const std::size_t half = six.size() / 2;
    watch_test::append_file(session, line("3") + line("4") + line("5") + six.substr(0, half));
    ASSERT_TRUE(app->wait_for(1));
    auto p = payload(0);
    EXPECT_EQ(event(0), "session:append");
    EXPECT_EQ(p["startIndex"], 2);
    ASSERT_EQ(p["messages"].size(), 3u);
    EXPECT_EQ(p["messages"][2]["blocks"][0]["text"], "5");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app->count(), 1u);

    watch_test::append_file(session, six.substr(half));
    ASSERT_TRUE(app->wait_for(2));
    p = payload(1);
    EXPECT_EQ(event(1), "session:append");
    EXPECT_EQ(p["startIndex"], 5);
    EXPECT_EQ(digest_from(p["previousWatchDigest"]), digest_from(payload(0)["watchDigest"]));
    ASSERT_EQ(p["messages"].size(), 1u);
    EXPECT_EQ(p["messages"][0]["blocks"][0]["text"], "six");
    EXPECT_EQ(digest_from(p["watchDigest"]), *snapshot_now(session).digest);
    expect_no_more(2);
}

TEST_F(WatcherTest, EachKindOfChangeGivesItsEventOnce) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* event;
    };
    const Case cases[] = {
        {"rewrite in place",
         [](const fs::path& p) {
             watch_test::rewrite_in_place(p, line("uno") + line("dos") + line("tres"));
         },
         "session:reset"},
        {"truncate", [](const fs::path& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
         "session:reset"},
        {"rename over with other content",
         [](const fs::path& p) {
             watch_test::write_file(p.string() + ".tmp", line("other"));
             fs::rename(p.string() + ".tmp", p);
         },
         "session:reset"},
        {"rename over with the content extended",
         [](const fs::path& p) {
             std::ifstream in(p, std::ios::binary);
             const std::string before{std::istreambuf_iterator<char>(in), {}};
             watch_test::write_file(p.string() + ".tmp", before + line("3"));
             fs::rename(p.string() + ".tmp", p);
         },
         "session:append"},
        {"delete", [](const fs::path& p) { fs::remove(p); }, "session:gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / (std::string("c") + std::to_string(&c - cases) + ".jsonl");
        watch_test::write_file(p, line("one") + line("two"));
        ASSERT_TRUE(start(p).has_value());
        // Counted after the start, which announces the end of the previous case's watch.
        const std::size_t base = app->count();
        c.change(p);
        ASSERT_TRUE(app->wait_for(base + 1));
        EXPECT_EQ(event(base), c.event);
        EXPECT_EQ(payload(base)["path"], p.string());
        expect_no_more(base + 1);
    }
}

TEST_F(WatcherTest, GoneOnceThenRestoredGivesReset) {
    ASSERT_TRUE(start().has_value());
    fs::remove(session);
    ASSERT_TRUE(app->wait_for(1));
    EXPECT_EQ(event(0), "session:gone");
    expect_no_more(1);

    // The watch stays: the file coming back is a reset, with no snapshot left.
    watch_test::place_file(session, tmp.path() / "restored.jsonl", line("one") + line("two"));
    ASSERT_TRUE(app->wait_for(2));
    EXPECT_EQ(event(1), "session:reset");
    expect_no_more(2);

    watch_test::append_file(session, line("three"));
    ASSERT_TRUE(app->wait_for(3));
    EXPECT_EQ(event(2), "session:append");
    EXPECT_EQ(payload(2)["startIndex"], 2);
}

// A Codex home keeps a state-database row for every thread: the watched rollout deleted
// under it is gone all the same, not a session quietly watched through the databases or
// the thread's other segments.
TEST_F(WatcherTest, AWatchedCodexRolloutThatGoesIsGoneWhateverTheDatabaseHolds) {
    namespace tc = test_support::codex;
    test_support::ScopedEnv env;
    env.unset("CODEX_HOME");
    tc::CodexHome home(tmp.path() / ".codex");
    const fs::path rollout = home.write_rollout(
        "rollout-2025-03-01T10-00-00-t-w.jsonl",
        {tc::session_meta("t-w", "/w"), tc::user_message("hi"), tc::agent_reply("yo")});
    home.write_rollout("rollout-2025-03-01T10-10-00-t-w.jsonl",
                       {tc::session_meta("t-w", "/w"), tc::user_message("again")});
    home.write_state(1, {{.id = "t-w", .rollout_path = rollout.string(), .title = "Held"}});
    agents::codex::forget_home_snapshots();

    use_manual_notifier();
    ASSERT_TRUE(watch::watch_session(app, "codex", rollout.string(), std::nullopt, std::nullopt)
                    .has_value());
    fs::remove(rollout);
    agents::codex::forget_home_snapshots();  // the home as the next look at it finds it
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_TRUE(app->wait_for(1));
    EXPECT_EQ(event(0), "session:gone");
    EXPECT_EQ(payload(0)["path"], rollout.string());
    expect_no_more(1);
}

// Codex writes a reply's event and then, on the next line, the assistant's message with its
// phase. A check between the two sends the reply without a phase; the next append changes
// that message, so the page is told to read the session again, and reads the phase.
TEST_F(WatcherTest, ACodexReplyWhosePhaseComesInTheNextAppendGetsIt) {
    namespace tc = test_support::codex;
    test_support::ScopedEnv env;
    env.unset("CODEX_HOME");
    tc::CodexHome home(tmp.path() / ".codex");
    const auto lines = tc::replies_fixture();
    ASSERT_GE(lines.size(), 11u);
    // Line 10 is the first reply event, line 11 the message with its phase.
    ASSERT_NE(lines[9].find("\"agent_message\""), std::string::npos);
    ASSERT_NE(lines[10].find("\"commentary\""), std::string::npos);
    const fs::path rollout = home.write_rollout(
        "rollout-2025-10-02T09-14-03-" + std::string(tc::kRepliesThread) + ".jsonl",
        std::vector<std::string>(lines.begin(), lines.begin() + 9));
    agents::codex::forget_home_snapshots();

    use_manual_notifier();
    ASSERT_TRUE(watch::watch_session(app, "codex", rollout.string(), std::nullopt, std::nullopt)
                    .has_value());
    watch_test::append_file(rollout, lines[9] + "\n");
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_TRUE(app->wait_for(1));
    EXPECT_EQ(event(0), "session:append");
    const auto appended = payload(0)["messages"];
    ASSERT_EQ(appended.size(), 1u);
    EXPECT_EQ(appended[0]["blocks"][0]["text"], "I'll read the line loop in the parser first.");
    EXPECT_FALSE(appended[0].contains("phase"));

    watch_test::append_file(rollout, lines[10] + "\n");
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_TRUE(app->wait_for(2));
    EXPECT_EQ(event(1), "session:reset");
    const auto read = agents::codex::CodexSource().read_session(rollout.string());
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_FALSE(read->empty());
    EXPECT_EQ(read->back().phase, "commentary");
    expect_no_more(2);
}

// A Codex session shown whole, plain or compressed, is read on from where the last read
// ended: each turn appended is announced with the digest a whole read gives, without a whole
// read. An edit before the old end that keeps the length, a shorter file and a file replaced
// by another are still resets.
TEST_F(WatcherTest, AppendsToACodexSessionShownWholeAreNotReadWholeAgain) {
    namespace tc = test_support::codex;
    test_support::ScopedEnv env;
    env.unset("CODEX_HOME");
    tc::CodexHome home(tmp.path() / ".codex");
    use_manual_notifier();
    const auto turn_text = [](std::size_t k) { return tc::joined(tc::turn(k)); };
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        const auto framed = [&](const std::string& text) {
            return compressed ? tc::zstd_compress(text) : text;
        };
        const fs::path rollout = compressed
                                     ? home.write_zst("rollout-watched.jsonl", tc::thread(3))
                                     : home.write_rollout("rollout-watched.jsonl", tc::thread(3));
        agents::codex::forget_home_snapshots();
        const std::size_t base = app->count();
        ASSERT_TRUE(watch::watch_session(app, "codex", rollout.string(), std::nullopt, std::nullopt)
                        .has_value());
        const std::uint64_t reads = watch::test_seam::whole_reads();
        const auto whole = [&] {
            auto read = agents::codex::CodexSource().read_session(rollout.string());
            EXPECT_TRUE(read.has_value()) << read.error();
            return read.value_or(std::vector<types::Msg>{});
        };
        std::size_t shown = whole().size();
        for (std::size_t k = 3; k < 6; ++k) {
            watch_test::append_file(rollout, framed(turn_text(k)));
            ASSERT_TRUE(watch::check_watched_session(app).has_value());
            const std::size_t i = base + k - 3;
            ASSERT_TRUE(app->wait_for(i + 1));
            ASSERT_EQ(event(i), "session:append");
            const auto p = payload(i);
            const auto now = whole();
            EXPECT_EQ(p["startIndex"], shown);
            EXPECT_EQ(digest_from(p["watchDigest"]), *watch::messages_digest(now));
            EXPECT_EQ(p["messages"].size(), now.size() - shown);
            shown = now.size();
        }
        EXPECT_EQ(watch::test_seam::whole_reads(), reads);

        std::size_t told = base + 3;
        const auto expect_reset = [&](const char* what) {
            ASSERT_TRUE(watch::check_watched_session(app).has_value());

            ASSERT_TRUE(app->wait_for(told + 1)) << what;
            EXPECT_EQ(event(told), "session:reset") << what;
            ++told;
        };
        // The first prompt changed in place (its length kept), and a turn appended. A
        // compressed file has its first frame made again from the changed text.
        const auto first_prompt_changed = [](std::size_t turns) {
            std::string text = tc::joined(tc::thread(turns));
            text.replace(text.find("do step 0"), 9, "do step X");
            return text;
        };
        std::string bytes = framed(first_prompt_changed(3));
        for (std::size_t k = 3; k < 7; ++k) bytes += framed(turn_text(k));
        ASSERT_GE(bytes.size(), fs::file_size(rollout));
        watch_test::rewrite_in_place(rollout, bytes);
        expect_reset("an edit in the middle");
        // Shorter: the turns after the third cut off.
        if (compressed) {
            watch_test::write_file(rollout, tc::zstd_compress(tc::joined(tc::thread(3))));
        } else {
            fs::resize_file(rollout, tc::joined(tc::thread(3)).size());
        }
        expect_reset("a shorter file");
        // Another file in its place, longer than the one it replaced, whose first prompt
        // differs from the one shown.
        const fs::path other = rollout.string() + ".new";
        watch_test::write_file(
            other, framed(compressed ? first_prompt_changed(8) : tc::joined(tc::thread(8))));
        fs::rename(other, rollout);
        expect_reset("a file replaced");
        EXPECT_TRUE(watch::unwatch_session().has_value());
        fs::remove(rollout);
    }
}

// A compressed rollout grows by frames: each appended frame is an append of what a read of
// the whole file gives, and the file written anew is a reset.
TEST_F(WatcherTest, FramesAppendedToACompressedRolloutAreAppendsAndARewriteResets) {
    namespace tc = test_support::codex;
    test_support::ScopedEnv env;
    env.unset("CODEX_HOME");
    tc::CodexHome home(tmp.path() / ".codex");
    const auto lines = tc::replies_fixture();
    ASSERT_GE(lines.size(), 11u);
    const std::string name =
        "rollout-2025-10-02T09-14-03-" + std::string(tc::kRepliesThread) + ".jsonl";
    const fs::path rollout =
        home.write_zst(name, std::vector<std::string>(lines.begin(), lines.begin() + 9));
    agents::codex::forget_home_snapshots();

    use_manual_notifier();
    ASSERT_TRUE(watch::watch_session(app, "codex", rollout.string(), std::nullopt, std::nullopt)
                    .has_value());
    watch_test::append_file(rollout, tc::zstd_compress(lines[9] + "\n"));
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_TRUE(app->wait_for(1));
    EXPECT_EQ(event(0), "session:append");
    const auto read = agents::codex::CodexSource().read_session(rollout.string());
    ASSERT_TRUE(read.has_value()) << read.error();
    const auto p = payload(0);
    EXPECT_EQ(digest_from(p["watchDigest"]), *watch::messages_digest(*read));
    ASSERT_EQ(p["messages"].size(), 1u);
    EXPECT_EQ(p["messages"][0]["blocks"][0]["text"],
              "I'll read the line loop in the parser first.");

    home.write_zst(name, std::vector<std::string>(lines.begin(), lines.begin() + 8));
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_TRUE(app->wait_for(2));
    EXPECT_EQ(event(1), "session:reset");
    expect_no_more(2);
}

TEST_F(WatcherTest, AChangedTitleTurnsAnAppendIntoAReset) {
    ASSERT_TRUE(start().has_value());
    watch_test::append_file(session, watch_test::title_line("Renamed") + line("three"));
    ASSERT_TRUE(app->wait_for(1));
    EXPECT_EQ(event(0), "session:reset");
    watch_test::append_file(session, line("four"));
    ASSERT_TRUE(app->wait_for(2));
    EXPECT_EQ(event(1), "session:append");
}

TEST_F(WatcherTest, ReplacedWatchGoesQuiet) {
    const fs::path other = dir / "t.jsonl";
    watch_test::write_file(other, line("a"));
    const auto first_number = start();
    ASSERT_TRUE(first_number.has_value());
    const auto first = watch::test_seam::current_identity();
    ASSERT_TRUE(start(other).has_value());
    EXPECT_NE(watch::test_seam::current_identity(), first);
    // The one event is the end of the first watch, by its number.
    ASSERT_EQ(app->count(), 1u);
    EXPECT_EQ(event(0), "session:unwatched");
    EXPECT_EQ(payload(0), nlohmann::json({{"watch", *first_number}}));

    watch_test::append_file(session, line("three"));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(app->count(), 1u);
    // The old watch's worker ended; only the new one runs.
    EXPECT_TRUE(watch_test::eventually([] { return watch::test_seam::live_threads() <= 1; }));
    EXPECT_EQ(watch::test_seam::live_threads(), 1u);
    // A check on behalf of the old watch does nothing.
    watch::process_change_inner(app, "claude", session.string(), first, false);
    EXPECT_EQ(app->count(), 1u);

    watch_test::append_file(other, line("b"));
    ASSERT_TRUE(app->wait_for(2));
    EXPECT_EQ(payload(1)["path"], other.string());
    EXPECT_EQ(payload(1)["startIndex"], 1);
}

TEST_F(WatcherTest, SameSessionAgainRefreshesWithoutRereading) {
    use_probe_source();
    use_manual_notifier();
    ASSERT_TRUE(start().has_value());
    EXPECT_EQ(probe->reads.load(), 1);
    const auto id = watch::test_seam::current_identity();

    ASSERT_TRUE(start().has_value());  // no count: nothing at all
    EXPECT_EQ(probe->reads.load(), 1);
    EXPECT_EQ(watch::test_seam::current_identity(), id);
    EXPECT_EQ(watch::test_seam::live_threads(), 1u);

    // The page holds only the first message: the stored snapshot is replaced,
    // the next check re-reads and appends relative to the page.
    const auto one = [&] {
        auto msgs = LineSource(std::make_shared<Probe>()).read_session(session.string());
        msgs->resize(1);
        return watch::MessageSnapshot{}.compare(*msgs)->snapshot;
    }();
    ASSERT_TRUE(start(session, 1, one.digest).has_value());
    EXPECT_EQ(watch::test_seam::current_identity(), id);
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_EQ(app->count(), 1u);
    EXPECT_EQ(event(0), "session:append");
    EXPECT_EQ(payload(0)["startIndex"], 1);
    EXPECT_EQ(digest_from(payload(0)["previousWatchDigest"]), *one.digest);
    EXPECT_EQ(payload(0)["messages"].size(), 1u);
    EXPECT_EQ(probe->reads.load(), 2);
}

TEST_F(WatcherTest, UnreadableAtStartAppendsEverythingOnceReadable) {
    use_probe_source();
    use_manual_notifier();
    probe->fail = true;
    ASSERT_TRUE(start().has_value());
    probe->fail = false;
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    ASSERT_EQ(app->count(), 1u);
    EXPECT_EQ(event(0), "session:append");
    EXPECT_EQ(payload(0)["startIndex"], 0);
    EXPECT_TRUE(payload(0)["previousWatchDigest"].is_null());
    EXPECT_EQ(payload(0)["messages"].size(), 2u);
}

TEST_F(WatcherTest, FailuresLeaveTheCurrentWatchAlone) {
    use_probe_source();
    use_manual_notifier();
    ASSERT_TRUE(start().has_value());
    const auto id = watch::test_seam::current_identity();
    const fs::path other = dir / "t.jsonl";
    watch_test::write_file(other, line("a"));

    auto r = watch::watch_session(app, "gemini", other.string(), std::nullopt, std::nullopt);
    EXPECT_EQ(r.error(), "Unknown agent: gemini");
    r = start(dir / "missing.jsonl");
    EXPECT_EQ(r.error(), "File does not exist: " + (dir / "missing.jsonl").string());
    manual->fail_watch = true;
    EXPECT_EQ(start(other).error(), "watch failed: No space left on device");
    manual->fail_watch = false;
    manual->fail_create = true;
    EXPECT_EQ(start(other).error(),
              "Cannot initialise file-system notifications: Too many open files");
    manual->fail_create = false;
    probe->no_targets = true;
    EXPECT_EQ(start(other).error(), "No watchable file for: " + other.string());
    EXPECT_EQ(watch::test_seam::current_identity(), id);

    // A watch whose source names no file any more: checks do nothing.
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    probe->no_targets = false;
    EXPECT_EQ(app->count(), 0u);
    watch_test::append_file(session, line("three"));
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    EXPECT_EQ(app->count(), 1u);
}

TEST_F(WatcherTest, NothingWatchedIsNotAnError) {
    EXPECT_TRUE(watch::unwatch_session().has_value());
    EXPECT_TRUE(watch::check_watched_session(app).has_value());
    EXPECT_EQ(app->count(), 0u);
    EXPECT_EQ(watch::test_seam::current_identity(), nullptr);
}

TEST_F(WatcherTest, ABurstOfEventsIsOneCheckOnOneThread) {
    use_probe_source();
    use_manual_notifier();
    ASSERT_TRUE(start().has_value());
    const int reads = probe->reads.load();
    watch_test::append_file(session, line("three"));
    for (int i = 0; i < 1000; ++i) manual->fire(watch::notify::EventKind::modify);
    EXPECT_EQ(watch::test_seam::live_threads(), 1u);
    ASSERT_TRUE(app->wait_for(1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe->reads.load(), reads + 1);
    EXPECT_EQ(app->count(), 1u);

    // Kinds that do not count start nothing.
    watch_test::append_file(session, line("four"));
    manual->fire(watch::notify::EventKind::other);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe->reads.load(), reads + 1);
}

TEST_F(WatcherTest, ThePollCatchesWhatNoEventReported) {
    settings.poll = 30ms;
    use_manual_notifier();
    ASSERT_TRUE(start().has_value());
    watch_test::append_file(session, line("three"));
    ASSERT_TRUE(app->wait_for(1));
    EXPECT_EQ(event(0), "session:append");
}

TEST_F(WatcherTest, ThrottleDropsACheckWithin400Ms) {
    auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    settings.throttle = 400ms;
    settings.clock = [now] {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load()));
    };
    use_manual_notifier();
    ASSERT_TRUE(start().has_value());
    const auto id = watch::test_seam::current_identity();
    const auto check = [&](bool throttled) {
        watch::process_change_inner(app, "claude", session.string(), id, throttled);
    };
    watch_test::append_file(session, line("3"));
    check(true);
    EXPECT_EQ(app->count(), 1u);

    watch_test::append_file(session, line("4"));
    *now += 399'999'999;
    check(true);
    EXPECT_EQ(app->count(), 1u);
    check(false);  // not throttled, and leaves the throttle as it was
    EXPECT_EQ(app->count(), 2u);

    watch_test::append_file(session, line("5"));
    check(true);
    EXPECT_EQ(app->count(), 2u);
    *now += 1;
    check(true);
    EXPECT_EQ(app->count(), 3u);
}

TEST_F(WatcherTest, ACheckThatFindsAnotherRunningIsDropped) {
    use_probe_source();
    use_manual_notifier();
    ASSERT_TRUE(start().has_value());
    watch_test::append_file(session, line("three"));
    probe->set_hold(true);
    auto first = std::async(std::launch::async, [&] { (void)watch::check_watched_session(app); });
    ASSERT_TRUE(probe->wait_until_waiting(1));
    const int reads = probe->reads.load();
    ASSERT_TRUE(watch::check_watched_session(app).has_value());
    EXPECT_EQ(probe->reads.load(), reads);
    probe->set_hold(false);
    first.get();
    EXPECT_EQ(app->count(), 1u);
}

// The main thread stops a watch without waiting for anything slow.
TEST_F(WatcherTest, UnwatchDoesNotWaitForAWatchStartThatIsReading) {
    use_probe_source();
    use_manual_notifier();
    probe->set_hold(true);
    auto starting = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE(probe->wait_until_waiting(1));

    auto stopping = std::async(std::launch::async, [] { return watch::unwatch_session(); });
    const bool returned = stopping.wait_for(watch_test::kPatience) == std::future_status::ready;
    probe->set_hold(false);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(stopping.get().has_value());
    EXPECT_TRUE(starting.get().has_value());
    // The start was overtaken by the stop: nothing is watched.
    EXPECT_EQ(watch::test_seam::current_identity(), nullptr);
}

TEST_F(WatcherTest, UnwatchDoesNotWaitForACheckThatIsReading) {
    use_probe_source();
    use_manual_notifier();
    ASSERT_TRUE(start(session, 2, snapshot_now(session).digest).has_value());
    watch_test::append_file(session, line("three"));
    probe->set_hold(true);
    auto checking =
        std::async(std::launch::async, [&] { return watch::check_watched_session(app); });
    ASSERT_TRUE(probe->wait_until_waiting(1));

    auto stopping = std::async(std::launch::async, [] { return watch::unwatch_session(); });
    const bool returned = stopping.wait_for(watch_test::kPatience) == std::future_status::ready;
    probe->set_hold(false);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(checking.get().has_value());
    // The check finished after the stop and sent nothing.
    EXPECT_EQ(app->count(), 0u);
}

TEST_F(WatcherTest, UnwatchDoesNotWaitForAStuckEventDelivery) {
    ASSERT_TRUE(start().has_value());
    app->hold(true);
    watch_test::append_file(session, line("three"));
    ASSERT_TRUE(app->wait_for(1));  // the event is inside emit(), which does not return

    auto stopping = std::async(std::launch::async, [] { return watch::unwatch_session(); });
    const bool returned = stopping.wait_for(watch_test::kPatience) == std::future_status::ready;
    app->hold(false);
    EXPECT_TRUE(returned);
    EXPECT_EQ(watch::test_seam::current_identity(), nullptr);
}

}  // namespace
