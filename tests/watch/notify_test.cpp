/*
 * Runs the inotify watcher against real directories and checks which kinds of event it reports.
 * The watcher hands events to a Recorder, which stores them under a mutex and wakes the test
 * waiting for a kind. A test notes the number of events so far, changes a file, then waits for a
 * matching event past that mark.
 */
#include "watch/notify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "watch_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using watch::notify::Event;
using watch::notify::EventKind;

namespace {

class Recorder {
  public:
    // The handler keeps a pointer to this Recorder, which therefore has to outlive the watcher;
    // the tests declare it first, so it is destroyed last.
    watch::notify::Handler handler() {
        return [this](const Event& ev) {
            std::lock_guard lock(mutex_);
            events_.push_back(ev);
            cv_.notify_all();
        };
    }
    // Waits until an event of `kind` arrived after the first `from` events.
    bool wait_for(EventKind kind, std::size_t from = 0) {
        // The wait releases the mutex, which lets the handler add events meanwhile. The predicate
        // searches the stored events, so one that arrived before this call still counts. Returns
        // false once kPatience runs out.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, watch_test::kPatience, [&] {
            for (std::size_t i = from; i < events_.size(); ++i) {
                if (!events_[i].error && events_[i].kind == kind) return true;
            }
            return false;
        });
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

TEST(InotifyWatcher, ReportsCreatesChangesRemovalsAndRenames) {
    watch_test::TempDir tmp;
    const fs::path dir = tmp.path() / "proj";
    fs::create_directories(dir);
    Recorder rec;
    auto w = watch::notify::make_inotify_watcher(rec.handler());
    ASSERT_TRUE(w.has_value()) << w.error();
    ASSERT_TRUE((*w)->watch_dir(dir).has_value());

    const fs::path file = dir / "s.jsonl";
    watch_test::write_file(file, "a\n");
    EXPECT_TRUE(rec.wait_for(EventKind::create));

    // Read before the append, because the event may be recorded before wait_for is entered.
    std::size_t mark = rec.size();
    watch_test::append_file(file, "b\n");
    EXPECT_TRUE(rec.wait_for(EventKind::modify, mark));

    mark = rec.size();
    // Shrinking a file writes no bytes but must still be reported as a modification.
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    EXPECT_TRUE(rec.wait_for(EventKind::modify, mark));

    // An atomic replace: a temporary file renamed over the session.
    mark = rec.size();
    watch_test::write_file(dir / "s.jsonl.tmp", "c\n");
    fs::rename(dir / "s.jsonl.tmp", file);
    EXPECT_TRUE(rec.wait_for(EventKind::create, mark));
    EXPECT_TRUE(rec.wait_for(EventKind::remove, mark));

    mark = rec.size();
    // The target lies in the parent directory, which is not watched, so the move looks like a
    // removal; moving the file back below looks like a creation.
    fs::rename(file, tmp.path() / "moved-away.jsonl");
    EXPECT_TRUE(rec.wait_for(EventKind::remove, mark));

    mark = rec.size();
    fs::rename(tmp.path() / "moved-away.jsonl", file);
    EXPECT_TRUE(rec.wait_for(EventKind::create, mark));

    mark = rec.size();
    fs::remove(file);
    EXPECT_TRUE(rec.wait_for(EventKind::remove, mark));
}

TEST(InotifyWatcher, IsNotRecursiveAndStopsWhenDiscarded) {
    watch_test::TempDir tmp;
    const fs::path dir = tmp.path() / "proj";
    fs::create_directories(dir / "sub");
    Recorder rec;
    auto w = watch::notify::make_inotify_watcher(rec.handler());
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->watch_dir(dir).has_value());

    // A file inside a subdirectory is not reported; a marker file written
    // afterwards proves that the watcher was running meanwhile.
    watch_test::write_file(dir / "sub" / "deep.jsonl", "x\n");
    watch_test::write_file(dir / "marker", "m");
    ASSERT_TRUE(rec.wait_for(EventKind::create));
    // Leaves time for late events, so that a report about the deep file would show up in the
    // count.
    std::this_thread::sleep_for(50ms);
    const std::size_t seen = rec.size();
    // Events for "marker" only: its create and its modification.
    EXPECT_LE(seen, 2u);

    // Resets the owning pointer held in the result, which destroys the watcher. The recorder is
    // cleared only afterwards, so that events delivered up to then do not count against the check
    // for silence.
    w->reset();
    rec.clear();
    watch_test::write_file(dir / "after", "x");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.size(), 0u);
}

TEST(InotifyWatcher, RefusesAMissingDirectory) {
    watch_test::TempDir tmp;
    Recorder rec;
    auto w = watch::notify::make_inotify_watcher(rec.handler());
    ASSERT_TRUE(w.has_value());
    // Creating the watcher succeeds; the missing directory is reported by watch_dir, with the
    // system's text for the error.
    const auto added = (*w)->watch_dir(tmp.path() / "nope");
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), "No such file or directory");
}

}  // namespace
