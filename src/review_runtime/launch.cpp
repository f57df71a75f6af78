/*
 * Starts a Java child with posix_spawn, watches it from a thread of its own and stops it on
 * request. ensure_started builds the command and passes it to reaper_main, which spawns the child,
 * reports the start through a promise and stays in reap_child until the child is gone. Launcher
 * and reaper share a StopChannel, which carries the stop request, and an atomic flag, which the
 * reaper sets as its last step so that the launcher can see the end without joining. After
 * shutdown no further start is accepted.
 */
#include "review_runtime/launch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "review_runtime/diagnostics.hpp"

namespace review_runtime::launch {

void StopChannel::send() {
    {
        // Changing the flag under the mutex keeps a waiter from missing the notification between
        // testing the flag and going to sleep. The flag is never reset, so later waits return at
        // once.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

void StopChannel::close() {
    send();
}

bool StopChannel::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wakeups, and its final value is the result: a stop sent
    // before the wait began gives true immediately.
    return cv_.wait_for(lock, timeout, [&] { return stopped_; });
}

namespace {

// Owns its strings, so the raw pointers handed to posix_spawn stay valid on the reaper's thread
// after the launcher has moved on.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string cwd;
};

// The child as posix_spawn creates it: the null device on 0, 1 and 2 and nothing else
// open, every signal at its default and none blocked, a group of its own.
std::expected<pid_t, int> spawn(const Command& command) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(ENOMEM);
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(ENOMEM);
    }
    // These functions return the error number and do not set errno. Each later step runs only
    // while rc is 0, so the first failure is the one returned. The file actions run in the child
    // in the order added.
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors opened without close-on-exec by other threads (libraries, the front end)
    // must not leak into the service.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0)
        rc = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 makes the child's own pid its group id, so signals sent to the application's group,
    // such as a terminal's Ctrl-C, do not reach it.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    // Without this the child would inherit the signal mask of the spawning thread.
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);

    pid_t pid = -1;
    if (rc == 0) {
        std::vector<char*> argv;
        // By convention the first argument is the program itself, and both arrays must end with a
        // null pointer.
        argv.push_back(const_cast<char*>(command.program.c_str()));
        for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        rc = posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

// One non-blocking poll of the child.
struct Poll {
    int error = 0;  // errno of a failed poll
    bool exited = false;
    int status = 0;
};

Poll poll_child(pid_t pid) {
    Poll poll;
    pid_t got;
    do {
        got = ::waitpid(pid, &poll.status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) poll.error = errno;
    // waitpid returns 0 while the child still runs, which leaves both error and exited unset. A
    // positive result has also reaped the child, so its pid must not be polled or signalled
    // afterwards.
    poll.exited = got > 0;
    return poll;
}

// Blocks without a time limit, which is why it is used only after SIGKILL has been delivered.
std::expected<int, int> wait_child(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(errno);
    return status;
}

// The reaper's wait-and-stop loop: the child's wait status, or the errno of a failed poll,
// kill or wait.
std::expected<int, int> reap_child(pid_t pid, StopChannel& stop,
                                   const std::filesystem::path& evidence_dir) {
    for (;;) {
        const Poll polled = poll_child(pid);
        if (polled.error != 0) return std::unexpected(polled.error);
        if (polled.exited) return polled.status;
        // The wait doubles as the pause between polls: it lasts 100 ms when nothing happens and
        // ends early on a stop.
        if (stop.wait_for(reap_poll_interval)) break;
    }
    // The child has not been reaped yet, so its pid cannot have passed to another process. If the
    // signal fails, the grace period is skipped.
    if (::kill(pid, SIGTERM) == 0) {
        const auto deadline = std::chrono::steady_clock::now() + stop_grace;
        while (std::chrono::steady_clock::now() < deadline) {
            const Poll polled = poll_child(pid);
            if (polled.error != 0) return std::unexpected(polled.error);
            if (polled.exited) return polled.status;
            std::this_thread::sleep_for(reap_poll_interval);
        }
    }
    // One more poll catches a child that ended during the last sleep, so a forced stop is logged
    // only for one that still had not been seen to exit.
    Poll polled = poll_child(pid);
    if (polled.error != 0) return std::unexpected(polled.error);
    if (polled.exited) return polled.status;
    desktop_event(evidence_dir, "DESKTOP_RUNTIME_FORCE_STOP");
    if (::kill(pid, SIGKILL) == 0) return wait_child(pid);
    // Saved at once because the waitpid in poll_child may overwrite errno. A child found to have
    // exited still counts as reaped despite the failed kill.
    const int kill_error = errno;
    polled = poll_child(pid);
    if (polled.error != 0) return std::unexpected(polled.error);
    if (polled.exited) return polled.status;
    return std::unexpected(kill_error);
}

void reaper_main(Command command, std::promise<void> started, std::shared_ptr<StopChannel> stop,
                 std::filesystem::path evidence_dir, std::shared_ptr<std::atomic<bool>> finished) {
    // A thread name holds at most 15 bytes: "fennelwick-java-reaper" is cut there.
    pthread_setname_np(pthread_self(), "fennelwick-java");
    auto pid = spawn(command);
    if (!pid) {
        // The promise dies unfulfilled: the launcher reads that as the failed start.
        finished->store(true);
        return;
    }
    started.set_value();
    auto reaped = reap_child(*pid, *stop, evidence_dir);
    desktop_event(evidence_dir, reaped ? "DESKTOP_RUNTIME_EXITED" : "DESKTOP_RUNTIME_REAP_FAILED");
    // Set after the log line: ensure_started launches a successor only once this flag is true, so
    // the exit is recorded before the next launch.
    finished->store(true);
}

}  // namespace

OwnedJava::~OwnedJava() {
    shutdown();
}

std::optional<std::string> OwnedJava::ensure_started(
    const std::optional<std::filesystem::path>& resources, const std::filesystem::path& data_dir,
    const std::filesystem::path& evidence_dir, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<ShutDown>(state_)) return "DESKTOP_RUNTIME_START_CANCELLED";
    // A Running state whose reaper has finished does not count as running, and a new child is
    // started in its place.
    if (auto* running = std::get_if<Running>(&state_);
        running != nullptr && !running->reaper.finished->load())
        return std::nullopt;
    const std::string failed = "DESKTOP_RUNTIME_SPAWN_FAILED";
    if (!resources) return failed;
    desktop_event(evidence_dir, "DESKTOP_RUNTIME_LAUNCH");

    std::error_code ec;
    // canonical fails for a path that does not exist, so a missing directory ends here as a start
    // failure before any thread is made.
    const auto resource_dir = std::filesystem::canonical(*resources, ec);
    if (ec) return failed;
    const auto data = std::filesystem::canonical(data_dir, ec);
    if (ec) return failed;

    Command command{
        .program = (resource_dir / "review-runtime" / "bin" / "java").string(),
        .args = {"-jar", (resource_dir / "fennelwick-evidence.jar").string()},
        .env = {"FENNELWICK_DATA_DIR=" + data.string(),
                "FENNELWICK_API_PORT=" + std::to_string(port)},
        .cwd = data.string(),
    };
    auto stop = std::make_shared<StopChannel>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> started;
    // The future must be taken before the promise is moved into the thread.
    auto started_future = started.get_future();
    std::thread thread;
    try {
        thread = std::thread(reaper_main, std::move(command), std::move(started), stop,
                             evidence_dir, finished);
    } catch (const std::system_error&) {
        return failed;
    }
    try {
        // Blocks until the reaper reports the child, or until its promise is destroyed
        // unfulfilled, which arrives here as a future_error.
        started_future.get();
    } catch (const std::future_error&) {
        // Destroying a joinable std::thread would call std::terminate. This reaper has no child to
        // watch and is about to return.
        thread.detach();
        return failed;
    }
    if (auto* old = std::get_if<Running>(&state_)) {
        old->reaper.stop->close();
        // The old reaper has already set its finished flag, so the join is short. It must come
        // before the assignment below, which would otherwise destroy a joinable thread.
        if (old->reaper.thread.joinable()) old->reaper.thread.join();
    }
    state_ = Running{Reaper{std::move(stop), std::move(thread), std::move(finished)}};
    return std::nullopt;
}

bool OwnedJava::is_running() {
    std::lock_guard lock(mutex_);
    const auto* running = std::get_if<Running>(&state_);
    return running != nullptr && !running->reaper.finished->load();
}

void OwnedJava::shutdown() {
    std::lock_guard lock(mutex_);
    // The state changes before the join, and a second call finds ShutDown and does nothing, so the
    // destructor may follow an explicit shutdown.
    ProcessState old = std::exchange(state_, ShutDown{});
    if (auto* running = std::get_if<Running>(&old)) {
        running->reaper.stop->send();
        if (running->reaper.thread.joinable()) running->reaper.thread.join();
    }
}

bool OwnedJava::is_shut_down() {
    std::lock_guard lock(mutex_);
    return std::holds_alternative<ShutDown>(state_);
}

}  // namespace review_runtime::launch
