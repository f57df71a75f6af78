/*
 * Two layers of session source for tests, where the second replaces the parts of the first that
 * listing, reading, searching and usage go through. Data is built with add_project, whose returned
 * index add_session needs; add_session then records the session in its project and its transcript
 * under the same path. A reader goes the other way: list_projects gives a dir_name, list_sessions
 * turns that into paths, and the remaining calls look things up by path. Only the stamps sit
 * behind the mutex, so projects, transcripts, hooks and canned answers need to be in place before
 * other threads start reading.
 */
#pragma once

// Session sources for tests. StubSource answers every operation that a source must
// provide with an empty or neutral value and keeps every shared default, so a test
// overrides only what it looks at. FakeSource is an in-memory source for the cache and
// search tests: projects, sessions and transcripts are set up front; every operation the
// search and the caches use is counted, and hooks let a test act in the middle of a read.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/source.hpp"
#include "util/text.hpp"

namespace testing_support {

class StubSource : public agents::SessionSource, public agents::SessionActions {
  public:
    explicit StubSource(std::string name = "fake") : name_(std::move(name)) {}

    std::string name() const override { return name_; }
    agents::Result<std::vector<types::ProjectInfo>> list_projects(bool, bool) const override {
        return std::vector<types::ProjectInfo>{};
    }
    agents::Result<types::SessionPage> list_sessions(std::string_view, std::uint64_t, std::uint64_t,
                                                     bool, bool) const override {
        return types::SessionPage{};
    }
    agents::Result<std::vector<types::Msg>> read_session(std::string_view) const override {
        return std::vector<types::Msg>{};
    }
    // Unlike the listing and reading stubs around it, this one answers with an error, so a caller
    // sees a failed child lookup and not an empty transcript.
    agents::Result<types::SessionTranscript> read_child_session(std::string_view,
                                                                std::string_view) const override {
        return std::unexpected(std::string("none"));
    }
    agents::Status rename_session(std::string_view, std::string_view) const override { return {}; }
    std::string trash_title(std::string_view) const override { return {}; }
    std::optional<agents::AgentCommand> resume_command(std::string_view) const override {
        return std::nullopt;
    }
    agents::AgentCommand new_session_command() const override { return {}; }
    std::vector<types::SlashCommand> chat_slash_commands(std::string_view) const override {
        return {};
    }
    agents::ChatEvent parse_chat_line(std::string_view) const override {
        return agents::ChatIgnored{};
    }
    std::optional<std::string> image_src(const nlohmann::json&) const override {
        return std::nullopt;
    }
    agents::Result<types::UsageSummary> usage_summary(std::string_view) const override {
        return types::UsageSummary{};
    }
    agents::Result<std::optional<std::string>> last_prompt(std::string_view) const override {
        // A success that holds an empty optional: the session was readable but has no prompt,
        // which is distinct from an error.
        return std::optional<std::string>{};
    }
    agents::Result<std::vector<usage::types::Turn>> read_turns(std::string_view) const override {
        return std::vector<usage::types::Turn>{};
    }
    std::optional<std::string> metadata_fingerprint(std::string_view) const override {
        return std::nullopt;
    }

  private:
    std::string name_;
};

// Its mutex and atomics make it neither copyable nor movable, so tests share one instance by
// reference or pointer.
class FakeSource final : public StubSource {
  public:
    using StubSource::StubSource;

    struct Project {
        types::ProjectInfo info;
        std::vector<types::SessionMeta> sessions;
    };

    std::vector<Project> projects;
    std::map<std::string, std::vector<types::Msg>> transcripts;  // by path
    // Non-empty makes list_projects fail with this text. It is checked after on_list has run, so
    // that hook can still set or clear it.
    std::string list_projects_error;
    // When set, contains_text answers this instead of looking at the transcript.
    std::optional<bool> contains_answer;
    // Called at the start of read_session (on a search thread) with the path.
    std::function<void(std::string_view)> on_read;
    // Called at the start of list_projects.
    std::function<void()> on_list;
    // When empty, usage_summary answers a default summary; the call is counted either way.
    std::function<agents::Result<types::UsageSummary>(std::string_view)> usage;

    // The counters are mutable because const operations bump them, and atomic because those
    // operations may run on several threads at once.
    mutable std::atomic<int> list_projects_calls{0};
    mutable std::atomic<int> read_calls{0};
    mutable std::atomic<int> contains_calls{0};
    mutable std::atomic<int> usage_calls{0};

    void set_stamp(const std::string& path, std::uint64_t stamp) {
        std::lock_guard lock(mutex_);
        stamps_[path] = stamp;
    }

    // What listing_stamp answers; none until set.
    void set_listing_stamp(std::optional<agents::ListingStamp> stamp) {
        std::lock_guard lock(mutex_);
        listing_stamp_ = std::move(stamp);
    }

    // Adds a session with one user message holding `text`; returns its path.
    std::string add_session(std::size_t project, const std::string& id, const std::string& title,
                            std::uint64_t modified, const std::string& text) {
        // `project` must be an index returned by add_project; it is not range-checked. With
        // dir_name "p1" and id "a" the path becomes "/fake/p1/a.jsonl" and the message uuid "u-a".
        types::SessionMeta meta;
        meta.id = id;
        meta.title = title;
        meta.modified = modified;
        meta.path = "/fake/" + projects[project].info.dir_name + "/" + id + ".jsonl";
        projects[project].sessions.push_back(meta);
        types::Msg m;
        m.role = "user";
        m.uuid = "u-" + id;
        types::Block b;
        b.kind = "text";
        b.text = text;
        m.blocks.push_back(b);
        // Assignment replaces the transcript, while the push_back above appends. Adding the same
        // id twice to a project therefore lists two sessions that share the later text.
        transcripts[meta.path] = {m};
        return meta.path;
    }

    // Directory names are not checked for duplicates; list_sessions answers with the first project
    // that matches. Projects are appended, so earlier indexes stay valid.
    std::size_t add_project(const std::string& dir, const std::string& display) {
        Project p;
        p.info.dir_name = dir;
        p.info.display_path = display;
        projects.push_back(p);
        return projects.size() - 1;
    }

    agents::Result<std::vector<types::ProjectInfo>> list_projects(bool, bool) const override {
        // Counted before the hook and the error check, so failed listings count too.
        ++list_projects_calls;
        if (on_list) on_list();
        if (!list_projects_error.empty()) return std::unexpected(list_projects_error);
        std::vector<types::ProjectInfo> out;
        for (const auto& p : projects) out.push_back(p.info);
        return out;
    }
    agents::Result<types::SessionPage> list_sessions(std::string_view key, std::uint64_t,
                                                     std::uint64_t, bool, bool) const override {
        for (const auto& p : projects) {
            // Paging arguments and flags are ignored: every session is returned at once, in the
            // order added, along with their number.
            if (p.info.dir_name == key) return types::SessionPage{p.sessions.size(), p.sessions};
        }
        return std::unexpected(std::string("no such project"));
    }
    agents::Result<std::vector<types::Msg>> read_session(std::string_view path) const override {
        ++read_calls;
        // Runs before the lookup and with no lock held, so the hook can call set_stamp, and a
        // transcript it changes is what this read returns.
        if (on_read) on_read(path);
        const auto it = transcripts.find(std::string(path));
        if (it == transcripts.end()) return std::unexpected(std::string("unreadable"));
        return it->second;
    }
    std::uint64_t source_mtime(std::string_view path) const override {
        std::lock_guard lock(mutex_);
        const auto it = stamps_.find(std::string(path));
        // A path without a stamp reports 1, so a test that wants to show a changed file sets some
        // other value.
        return it == stamps_.end() ? 1 : it->second;
    }
    // Only the transcript text is lowercased, so the needle must already be lowercase: "Hello
    // World" matches "world" but not "World". An unknown path gives false here, where read_session
    // gives an error.
    bool contains_text(std::string_view path, std::string_view needle) const override {
        ++contains_calls;
        if (contains_answer) return *contains_answer;
        const auto it = transcripts.find(std::string(path));
        if (it == transcripts.end()) return false;
        for (const auto& m : it->second) {
            for (const auto& b : m.blocks) {
                if (b.text && util::to_lower(*b.text).find(needle) != std::string::npos) {
                    return true;
                }
                // Question and answer are joined and searched as one string: "Proceed?" and "Yes"
                // become "proceed?yes".
                if (b.question_reply &&
                    util::to_lower(b.question_reply->question + b.question_reply->answer)
                            .find(needle) != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    }
    agents::Result<types::UsageSummary> usage_summary(std::string_view path) const override {
        ++usage_calls;
        if (usage) return usage(path);
        return types::UsageSummary{};
    }

    std::optional<agents::ListingStamp> listing_stamp() const override {
        std::lock_guard lock(mutex_);
        return listing_stamp_;
    }

  private:
    // Mutable so the const readers can lock it. It guards the two members below, which lets a test
    // change stamps while other threads read them.
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> stamps_;
    std::optional<agents::ListingStamp> listing_stamp_;
};

}  // namespace testing_support
