/*
 * Turns inotify events on a set of directories into handler calls made from one background thread.
 * The factory opens an inotify descriptor and an eventfd, gives both to the watcher and starts its
 * thread, which sleeps in poll() on the pair. Directories are added afterwards, while the thread
 * already runs. Destroying the watcher signals the eventfd and joins the thread; a failed poll or
 * read instead reports one error event and ends the loop.
 */
#include "watch/notify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "util/io.hpp"

namespace watch::notify {

namespace {

// Directory events that can change a file's content or existence. IN_ATTRIB is
// included because a copied-in mtime or a truncate through some tools shows
// up only there; an event too many costs one fingerprint comparison.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The tests run in order and the first hit decides. Flags that are not tested have no effect, so
// IN_CREATE together with IN_ISDIR is still a create.
EventKind kind_of(std::uint32_t mask) {
    if (mask & (IN_CREATE | IN_MOVED_TO)) return EventKind::create;
    if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) {
        return EventKind::remove;
    }
    if (mask & (IN_MODIFY | IN_ATTRIB)) return EventKind::modify;
    // The kernel's queue overflowed: events were lost, so something may have
    // changed without being reported.
    if (mask & IN_Q_OVERFLOW) return EventKind::modify;
    // Reached, for instance, by IN_IGNORED, which the kernel sends once a watch is gone.
    return EventKind::other;
}

class InotifyWatcher final : public DirWatcher {
  public:
    InotifyWatcher(util::UniqueFd inotify, util::UniqueFd wake, Handler handler)
        : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

    ~InotifyWatcher() override {
        const std::uint64_t one = 1;
        // eventfd writes of 8 bytes cannot be short; a failure would mean the
        // descriptor is gone, and then poll() wakes with an error anyway.
        [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
        // Joined before the members are destroyed, since run() uses both descriptors and the
        // handler. There is nothing to join when start() failed.
        if (thread_.joinable()) thread_.join();
    }

    std::expected<void, std::string> watch_dir(const std::filesystem::path& dir) override {
        if (::inotify_add_watch(inotify_.get(), dir.c_str(), kMask) < 0) {
            return std::unexpected(util::os_error_text(errno));
        }
        return {};
    }

    std::expected<void, std::string> start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(std::string(e.what()));
        }
        return {};
    }

  private:
    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                handler_(Event{EventKind::other, true});
                return;
            }
            // Tested before the inotify descriptor, so a stop drops events that are still unread.
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                handler_(Event{EventKind::other, true});
                return;
            }
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t n = util::read_some(inotify_.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EAGAIN) continue;
                handler_(Event{EventKind::other, true});
                return;
            }
            // Records vary in length: a 16-byte header, then `len` bytes of padded name. With a
            // len of 16 the next record begins 32 bytes on; the name itself is skipped.
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event ev;
                std::memcpy(&ev, buffer + at, sizeof ev);
                handler_(Event{kind_of(ev.mask), false});
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            }
        }
    }

    util::UniqueFd inotify_;
    util::UniqueFd wake_;
    Handler handler_;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<DirWatcher>, std::string> make_inotify_watcher(Handler handler) {
    // Non-blocking, so that a read with nothing to deliver fails with EAGAIN and the loop returns
    // to poll(), where a stop can wake it.
    util::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return std::unexpected(util::os_error_text(errno));
    util::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return std::unexpected(util::os_error_text(errno));
    auto watcher =
        std::make_unique<InotifyWatcher>(std::move(inotify), std::move(wake), std::move(handler));
    if (auto started = watcher->start(); !started) return std::unexpected(started.error());
    return watcher;
}

}  // namespace watch::notify
