#include "review_runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "history/roots.hpp"
#include "review_runtime/diagnostics.hpp"
#include "util/text.hpp"

namespace review_runtime {

void StartAttempt::complete(StartResult result) {
    {
        std::lock_guard lock(mutex_);
        if (result_) return;
        result_ = std::move(result);
    }
    cv_.notify_all();
}

StartResult StartAttempt::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
}

std::optional<StartResult> StartAttempt::peek() {
    std::lock_guard lock(mutex_);
    return result_;
}

std::optional<std::uint16_t> parse_api_port(const char* raw) {
    if (raw == nullptr) return default_api_port;
    std::string_view text(raw);
    if (!util::is_valid_utf8(text)) return std::nullopt;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::filesystem::path> resource_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path() / "resources";
}

namespace {

constexpr std::string_view unavailable_code = "REVIEW_RUNTIME_UNAVAILABLE";

// The evidence directory inside the data directory, made private to this user; nullopt
// (after the one line on standard error) when it cannot be trusted.
std::optional<std::filesystem::path> prepare_evidence_dir(const std::filesystem::path& data_dir) {
    const auto fail = [] {
        std::fputs("DESKTOP_EVIDENCE_DIRECTORY_UNAVAILABLE\n", stderr);
        return std::nullopt;
    };
    std::error_code ec;
    if (std::filesystem::is_symlink(data_dir, ec)) return fail();
    const auto evidence = data_dir / "evidence";
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail();
    // Made private from the start; an existing one is checked below like any other.
    if (::mkdir(evidence.c_str(), 0700) != 0 && errno != EEXIST) return fail();
    // Checked without following a link, and only then changed, through the handle of what
    // was checked: a link planted here never has its target's mode changed.
    struct stat st {};
    if (::lstat(evidence.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail();
    util::UniqueFd fd(::open(evidence.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail();
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return fail();
    if (::fchmod(fd.get(), 0700) != 0) return fail();
    return evidence;
}

}  // namespace

ReviewRuntime::ReviewRuntime() : port_(parse_api_port(std::getenv("FENNELWICK_API_PORT"))) {}

RuntimeState ReviewRuntime::replace_state(RuntimeState next) {
    std::lock_guard lock(state_mutex_);
    RuntimeState previous = std::move(state_);
    state_ = std::move(next);
    return previous;
}

RuntimeState ReviewRuntime::state() {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void ReviewRuntime::warmup(const std::function<void(std::function<void()>)>& spawn,
                           std::optional<std::filesystem::path> resources,
                           std::filesystem::path data_dir) {
    auto attempt = std::make_shared<StartAttempt>();
    {
        std::lock_guard lock(state_mutex_);
        if (!std::holds_alternative<Idle>(state_)) return;
        state_ = Starting{attempt};
    }
    spawn([this, attempt, resources = std::move(resources), data_dir = std::move(data_dir)] {
        (void)launch_attempt(attempt, resources, data_dir);
    });
}

StartResult ReviewRuntime::service(const std::optional<std::filesystem::path>& resources,
                                   const std::filesystem::path& data_dir) {
    for (;;) {
        std::unique_lock lock(state_mutex_);
        if (auto* ready = std::get_if<Ready>(&state_)) {
            ServiceHandle endpoint = ready->service;
            lock.unlock();
            // Waits while another request holds the connection.
            if (endpoint && endpoint->usable()) return endpoint;
            retire(endpoint);
            continue;
        }
        if (auto* starting = std::get_if<Starting>(&state_)) {
            auto attempt = starting->attempt;
            lock.unlock();
            return attempt->wait();
        }
        if (std::holds_alternative<Stopped>(state_))
            return std::unexpected(std::string(unavailable_code));
        auto attempt = std::make_shared<StartAttempt>();
        state_ = Starting{attempt};
        lock.unlock();
        return launch_attempt(attempt, resources, data_dir);
    }
}

StartResult ReviewRuntime::launch_attempt(const std::shared_ptr<StartAttempt>& attempt,
                                          const std::optional<std::filesystem::path>& resources,
                                          const std::filesystem::path& data_dir) {
    const auto attempt_result = [&]() -> StartResult {
        const auto failed = [] { return std::unexpected(std::string(unavailable_code)); };
        if (!port_) return failed();
        if (attempt->peek()) return failed();  // cancelled before it began
        const auto evidence = prepare_evidence_dir(data_dir);
        if (!evidence) return failed();

        // Logs `code` and answers what the caller may see of it.
        const auto give_up = [&](const std::string& code) -> StartResult {
            desktop_event(*evidence, code);
            return std::unexpected(
                std::string(code == port_in_use ? port_in_use : unavailable_code));
        };
        Discovery found = discover(*evidence, *port_, timing_.discovery);
        if (auto* endpoint = std::get_if<ServiceHandle>(&found)) {
            desktop_event(*evidence, "DESKTOP_RUNTIME_REUSED");
            return *endpoint;
        }
        if (auto* code = std::get_if<std::string>(&found)) {
            desktop_event(*evidence, *code);
            return std::unexpected(*code);
        }
        if (attempt->peek()) return give_up("DESKTOP_RUNTIME_START_CANCELLED");
        if (auto code = java_.ensure_started(resources, data_dir, *evidence, *port_))
            return give_up(*code);

        const auto deadline = std::chrono::steady_clock::now() + timing_.ready_wait;
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline)
                return give_up(java_.is_running() ? "DESKTOP_RUNTIME_READY_TIMEOUT"
                                                  : "DESKTOP_RUNTIME_EXITED_BEFORE_READY");
            if (attempt->peek()) return give_up("DESKTOP_RUNTIME_START_CANCELLED");
            found = discover(*evidence, *port_, timing_.discovery);
            if (auto* endpoint = std::get_if<ServiceHandle>(&found)) {
                desktop_event(*evidence, "DESKTOP_RUNTIME_READY");
                return *endpoint;
            }
            // The service this attempt started listens a moment before it answers, and on a
            // busy machine its first answer can take longer than one discovery waits. While
            // it runs, silence on the port is no sign of another program there: one that held
            // the port would have made it exit, and its exit ends the wait.
            if (auto* code = std::get_if<std::string>(&found);
                code != nullptr && !(*code == port_in_use && java_.is_running()))
                return give_up(*code);
            std::this_thread::sleep_for(timing_.probe_interval);
        }
    };
    StartResult result = attempt_result();

    // Published only while the state still names this attempt; an exit that came first has
    // already released its waiters, and the endpoint goes with this result.
    std::lock_guard lock(state_mutex_);
    auto* starting = std::get_if<Starting>(&state_);
    if (starting == nullptr || starting->attempt != attempt)
        return std::unexpected(std::string(unavailable_code));
    if (result)
        state_ = Ready{*result};
    else
        state_ = Idle{};
    attempt->complete(result);
    return result;
}

std::unique_ptr<CaptureGuard> ReviewRuntime::lock_capture() {
    auto guard = std::make_unique<CaptureGuard>(capture_mutex_, capture_poisoned_);
    if (capture_poisoned_) return nullptr;  // released again on the way out
    return guard;
}

void ReviewRuntime::retire(const ServiceHandle& endpoint) {
    std::lock_guard lock(state_mutex_);
    auto* ready = std::get_if<Ready>(&state_);
    if (ready != nullptr && ready->service == endpoint) state_ = Idle{};
}

JobResult with_service(ReviewRuntime& runtime, const Job& job) {
    const auto resources = resource_dir();
    if (!resources) return std::unexpected(std::string(unavailable_code));
    const auto endpoint = runtime.service(resources, history::app_data_dir());
    if (!endpoint) return std::unexpected(endpoint.error());
    return job(*endpoint);
}

}  // namespace review_runtime
