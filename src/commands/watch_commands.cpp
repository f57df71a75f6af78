/*
 * Connects the page's watch commands to the live watcher and reads sub-agent transcripts.
 * main_window wraps the application handle in the window type the watcher emits through, and
 * answer turns the watcher's status into null or its error message. History paths from the page
 * are validated before the watcher or a source receives them.
 */
#include "commands/watch_commands.hpp"

#include "agents/source.hpp"
#include "history/sandbox.hpp"
#include "types/json.hpp"
#include "watch/watcher.hpp"

namespace commands::watch_commands {

namespace {

// The watcher's events go to the page through the host's own emission.
class HostMainWindow final : public watch::MainWindow {
  public:
    explicit HostMainWindow(std::shared_ptr<host::App> app) : app_(std::move(app)) {}
    void emit(std::string_view event, std::string_view payload_json) override {
        // Without an application handle the event is dropped silently.
        if (app_) app_->emit(event, payload_json);
    }

  private:
    std::shared_ptr<host::App> app_;
};

watch::AppHandle main_window(const Context& ctx) {
    // Every call makes a new wrapper that shares ownership of the application, so the watcher can
    // keep it after the command has returned.
    return std::make_shared<HostMainWindow>(ctx.app);
}

Result answer(watch::Status status) {
    if (!status) return std::unexpected(std::move(status.error()));
    return null_answer();
}

}  // namespace

Result watch_session(const Args& args, const Context& ctx) {
    const std::string& agent = args.text("agent");
    const std::string& path = args.text("path");
    if (auto approved = history::validate_history_path(agent, path); !approved) {
        return std::unexpected(std::move(approved.error()));
    }
    // The watch keeps the path as the page sent it: that is the text its
    // events carry back.
    return answer(watch::watch_session(main_window(ctx), agent, path, args.opt_number("knownCount"),
                                       args.opt_digest("knownDigest")));
}

Result unwatch_session(const Args&, const Context&) {
    return answer(watch::unwatch_session());
}

Result check_watched_session(const Args&, const Context& ctx) {
    return answer(watch::check_watched_session(main_window(ctx)));
}

Result read_child_session(const Args& args, const Context&) {
    const std::string& agent = args.text("agent");
    const std::string& parent = args.text("parentPath");
    // The check covers the parent's path; the child is named by a thread id, which the source
    // resolves against that parent.
    if (auto approved = history::validate_history_path(agent, parent); !approved) {
        return std::unexpected(std::move(approved.error()));
    }
    auto source = agents::source(agent);
    if (!source) return std::unexpected(std::move(source.error()));
    auto transcript = (*source)->read_child_session(parent, args.text("childThreadId"));
    if (!transcript) return std::unexpected(std::move(transcript.error()));
    return types::to_json(*transcript);
}

// The status is discarded on purpose, so a failed stop does not hold up the exit.
void stop_live_watch() {
    (void)watch::unwatch_session();
}

}  // namespace commands::watch_commands
