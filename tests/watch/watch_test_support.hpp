#pragma once

// Shared helpers of the watch tests: temporary directories, file writes, a
// window that records the events it receives, and a small session source over
// real files whose reads can be counted and held.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agents/fake_source.hpp"
#include "watch/events.hpp"

namespace watch_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for something that must happen. Every such wait ends as soon as
// it happens, so the limit only bounds a failing test: it is generous, since a sanitizer
// build on a loaded machine can be many times slower than usual.
inline constexpr std::chrono::milliseconds kPatience = 60s;

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "fwk-watch-XXXXXX").string();
        const char* made = ::mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path_ = fs::canonical(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void append_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << text;
}

// Replaces the content of an existing file in place (same file, no truncation) with one
// write, so that a watcher can only ever see the old or the new content. `text` must not
// be shorter than what the file holds.
inline void rewrite_in_place(const fs::path& p, std::string_view text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_GE(text.size(), static_cast<std::size_t>(st.st_size));
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Puts a file with `text` at `p` in one step: written elsewhere on the same file system,
// then renamed into place, so that a watcher never sees it empty or half written.
inline void place_file(const fs::path& p, const fs::path& scratch, std::string_view text) {
    write_file(scratch, text);
    fs::rename(scratch, p);
}

// Waits until `done` holds, looking every few milliseconds; false after kPatience.
inline bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Received {
    std::string event;
    std::string payload;
};

// The window "main" of the tests.
class RecordingWindow final : public watch::MainWindow {
  public:
    void emit(std::string_view event, std::string_view payload) override {
        std::unique_lock lock(mutex_);
        events_.push_back({std::string(event), std::string(payload)});
        cv_.notify_all();
        // A page that does not take the event yet: the emitter is stuck until
        // the test lets it go.
        cv_.wait(lock, [&] { return !hold_; });
    }

    // Waits until at least `n` events arrived; false after the timeout, which is only
    // there so that a lost event fails the test instead of hanging it.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }
    std::vector<Received> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        hold_ = on;
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> events_;
    bool hold_ = false;
};

// What the tests observe of, and impose on, the line source's reads.
struct Probe {
    std::atomic<int> reads{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false;  // reads wait while set
    int waiting = 0;    // reads waiting right now
    bool fail = false;  // reads fail
    bool no_targets = false;

    void set_hold(bool on) {
        std::lock_guard lock(mutex);
        hold = on;
        cv.notify_all();
    }
    bool wait_until_waiting(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kPatience, [&] { return waiting >= n; });
    }
};

// A session file of JSON lines: {"text": ...} or a user record is a message
// ({"text": ...} with "childIds" is a tool result linking sub-agents), a title
// record sets the metadata fingerprint; anything else, including a line not
// yet finished, is skipped as a real reader skips it.
class LineSource final : public testing_support::StubSource {
  public:
    explicit LineSource(std::shared_ptr<Probe> probe)
        : StubSource("claude"), probe_(std::move(probe)) {}

    agents::Result<std::vector<types::Msg>> read_session(std::string_view path) const override {
        ++probe_->reads;
        {
            std::unique_lock lock(probe_->mutex);
            ++probe_->waiting;
            probe_->cv.notify_all();
            probe_->cv.wait(lock, [&] { return !probe_->hold; });
            --probe_->waiting;
            if (probe_->fail) return std::unexpected(std::string("read failed"));
        }
        std::ifstream in{std::string(path), std::ios::binary};
        if (!in) return std::unexpected("Failed to open session: " + std::string(path));
        std::vector<types::Msg> out;
        std::string line;
        std::uint64_t no = 0;
        while (std::getline(in, line)) {
            ++no;
            const auto j = nlohmann::json::parse(line, nullptr, false);
            const auto text = text_of(j);
            if (!text) continue;
            types::Msg m;
            m.msg_id = "line-" + std::to_string(no);
            m.role = "user";
            m.source_locator = types::JsonlLocator{std::string(path), no};
            types::Block b;
            b.block_id = m.msg_id + ":0";
            b.kind = "text";
            b.text = *text;
            // A tool result that spawned sub-agents.
            if (j.contains("childIds")) {
                b.kind = "tool_result";
                b.child_thread_ids = j["childIds"].get<std::vector<std::string>>();
            }
            m.blocks.push_back(std::move(b));
            out.push_back(std::move(m));
        }
        return out;
    }

    std::optional<std::string> metadata_fingerprint(std::string_view path) const override {
        std::ifstream in{std::string(path), std::ios::binary};
        std::optional<std::string> title;
        std::string line;
        while (std::getline(in, line)) {
            const auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.is_object() && j.contains("customTitle")) {
                title = j["customTitle"].get<std::string>();
            }
        }
        return title;
    }

    std::vector<std::filesystem::path> watch_targets(std::string_view path) const override {
        if (probe_->no_targets) return {};
        return SessionSource::watch_targets(path);
    }

  private:
    // {"text": ...}, or the prompt text of a Claude Code user record.
    static std::optional<std::string> text_of(const nlohmann::json& j) {
        if (j.is_discarded() || !j.is_object()) return std::nullopt;
        if (j.contains("text") && j["text"].is_string()) return j["text"].get<std::string>();
        const auto m = j.find("message");
        if (m != j.end() && m->is_object() && m->contains("content") &&
            (*m)["content"].is_string()) {
            return (*m)["content"].get<std::string>();
        }
        return std::nullopt;
    }

    std::shared_ptr<Probe> probe_;
};

// One Claude Code user prompt record, as a line.
inline std::string line(std::string_view text) {
    static std::atomic<int> n{0};
    const std::string uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++n);
    return nlohmann::json{
               {"type", "user"},        {"uuid", uuid},
               {"parentUuid", nullptr}, {"sessionId", "s"},
               {"isSidechain", false},  {"timestamp", "2025-03-01T10:00:00.000Z"},
               {"cwd", "/work/app"},    {"message", {{"role", "user"}, {"content", text}}}}
               .dump() +
           "\n";
}

// A Claude Code title record.
inline std::string title_line(std::string_view title) {
    return nlohmann::json{{"type", "custom-title"}, {"customTitle", title}, {"sessionId", "s"}}
               .dump() +
           "\n";
}

}  // namespace watch_test
