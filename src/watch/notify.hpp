#pragma once

// File-system notification for the live watch: a watcher of whole directories
// (never recursive) that reports, on a thread of its own, that something in one
// of them was created, modified or removed. The watch re-reads the session and
// compares fingerprints itself, so events carry only their kind, not the name
// of the file they concern.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace watch::notify {

enum class EventKind {
    create,  // a file appeared: created, or renamed into the directory
    modify,  // content or metadata changed
    remove,  // a file went away: deleted, or renamed out of the directory
    other,   // anything else the facility reports (the watch counts none of it)
};

struct Event {
    EventKind kind = EventKind::other;
    // The facility failed; no kind applies.
    bool error = false;
};

// Called on the watcher's own thread, one event at a time. It must return
// quickly: a slow handler delays every later event.
using Handler = std::function<void(const Event&)>;

class DirWatcher {
  public:
    // Ends all notifications: once the destructor returns, the handler is not
    // called again and no thread of the watcher is left running. It waits for
    // a handler call in progress, so it must not run inside the handler.
    virtual ~DirWatcher() = default;

    // Adds a directory, non-recursively. The error is the facility's text.
    virtual std::expected<void, std::string> watch_dir(const std::filesystem::path& dir) = 0;
};

using Factory =
    std::function<std::expected<std::unique_ptr<DirWatcher>, std::string>(Handler handler)>;

// The system's watcher (inotify). The error is the system's text.
std::expected<std::unique_ptr<DirWatcher>, std::string> make_inotify_watcher(Handler handler);

}  // namespace watch::notify
