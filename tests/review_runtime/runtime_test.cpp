/*
 * Runs a ReviewRuntime against local fake services and small shell scripts, to check how it finds,
 * proves, launches and gives up a review service. Each test makes a Home, points the runtime at a
 * port with configure, and calls service(), which gives an endpoint or an error code. The proof
 * depends on the port, so the shared atomic must hold the right number before the runtime
 * connects. Results are read from the returned value, the runtime's state, the service's
 * connection count, the diagnostics log and marker files.
 */
#include "review_runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using review_runtime::ReviewRuntime;
using test_support::FakeService;

// Both sides use this value: Home writes it to the token file and proving computes its answers
// from it.
const std::string token(64, 'c');

using test_support::slurp;

// A data folder with the service's token in place, and a resource folder whose "java" is a
// shell script.
struct Home {
    // Declared first because the paths below are built from it.
    test_support::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path evidence = data / "evidence";
    fs::path resources = dir.path() / "resources";

    Home() {
        fs::create_directories(evidence);
        // The unnamed stream closes at the end of the statement, so the token is on disk before
        // its mode is narrowed to the owner.
        std::ofstream(evidence / "local-api.token") << token;
        ::chmod((evidence / "local-api.token").c_str(), 0600);
    }
    // Installs the script where the launcher looks under the resource folder. Without this call
    // there is nothing to start, which the "cannot start" case relies on.
    void java(const std::string& script) {
        const auto path = resources / "review-runtime" / "bin" / "java";
        fs::create_directories(path.parent_path());
        // The stream is closed again at once; a file still open for writing may be refused for
        // execution.
        std::ofstream(path) << "#!/bin/sh\n" << script;
        fs::permissions(path, fs::perms::owner_all);
    }
    std::string log() const { return slurp(evidence / "desktop-diagnostics.log"); }
};

// A service that proves itself with `token` on every connection and answers each later
// request with `{}`; connections it closes after the first answer when `close_after_one`.
FakeService::Script proving(std::atomic<std::uint16_t>& port, bool close_after_one = false) {
    // The port is captured by reference because it is known only after the service has been built
    // with this script. The atomic must therefore outlive the service.
    return [&port, close_after_one](int fd) {
        while (auto request = FakeService::read_request(fd)) {
            if (request->starts_with("GET /v1/runtime/status")) {
                const auto challenge = FakeService::header(*request, "X-Fennelwick-Challenge");
                // The proof covers the token, the port and the caller's challenge, so a wrong port
                // number makes it fail.
                const std::string proof =
                    review_runtime::identity_proof(token, port.load(), challenge.value_or(""));
                FakeService::send_all(fd,
                                      FakeService::answer(200, R"({"status":"READY"})",
                                                          "X-Fennelwick-Proof: " + proof + "\r\n"));
                // A proof doesn't count as the one answer, so with close_after_one a connection
                // still serves one ordinary request.
                continue;
            }
            FakeService::send_all(fd, FakeService::answer(200, "{}"));
            if (close_after_one) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
        }
    };
}

// Call it before service(). The 20ms probes keep the tests quick, and ready_wait is shortened or
// lengthened by tests that depend on when the wait ends.
void configure(ReviewRuntime& r, std::uint16_t port, std::chrono::milliseconds ready_wait = 15s) {
    r.set_port_for_testing(port);
    review_runtime::AttemptTiming timing;
    timing.ready_wait = ready_wait;
    timing.probe_interval = 20ms;
    timing.discovery.proof = 500ms;
    r.set_timing_for_testing(timing);
}

// The service lives only until the return, which leaves a port number on which nothing listens any
// more.
std::uint16_t closed_service_port() {
    FakeService gone([](int) {});
    return gone.port();
}

TEST(ReviewRuntimeService, ConcurrentCallersShareOneAttemptAndReuseARunningService) {
    Home home;
    std::atomic<std::uint16_t> port = 0;
    FakeService service(proving(port));
    // Must come before the first service() call, since the proof is computed from this number.
    port = service.port();
    ReviewRuntime runtime;
    configure(runtime, port);
    // No resources: had the launcher been asked, the attempt would have failed.
    auto first =
        std::async(std::launch::async, [&] { return runtime.service(std::nullopt, home.data); });
    auto second =
        std::async(std::launch::async, [&] { return runtime.service(std::nullopt, home.data); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // The same pointer for both callers, with a single connection below, shows one attempt was
    // shared rather than two that both succeeded.
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(service.connections(), 1);
    EXPECT_NE(home.log().find("DESKTOP_RUNTIME_REUSED"), std::string::npos);
    EXPECT_TRUE(std::holds_alternative<review_runtime::Ready>(runtime.state()));

    // A later call gets the same endpoint without a new proof.
    auto again = runtime.service(std::nullopt, home.data);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), a->get());
    EXPECT_EQ(service.connections(), 1);
}

TEST(ReviewRuntimeService, AConnectionClosedByTheServiceIsReprovedTransparently) {
    Home home;
    std::atomic<std::uint16_t> port = 0;
    FakeService service(proving(port, true));
    port = service.port();
    ReviewRuntime runtime;
    configure(runtime, port);
    auto endpoint = runtime.service(std::nullopt, home.data);
    ASSERT_TRUE(endpoint) << endpoint.error();
    // This uses up the connection's one ordinary answer, after which the service shuts it down.
    auto answer = (*endpoint)->request_with_timeout("GET", "/x", "", 100, 2s);
    ASSERT_TRUE(answer) << answer.error();
    std::this_thread::sleep_for(100ms);  // the service has closed the connection

    auto next = runtime.service(std::nullopt, home.data);
    ASSERT_TRUE(next) << next.error();
    // The first endpoint is still held here, so its address can't have been reused and differing
    // pointers mean a new endpoint.
    EXPECT_NE(next->get(), endpoint->get());
    EXPECT_TRUE((*next)->request_with_timeout("GET", "/y", "", 100, 2s).has_value());
    EXPECT_EQ(service.connections(), 2);
}

// The callers see one and the same error for every case; only the log tells the causes apart.
TEST(ReviewRuntimeService, FailuresLeaveTheStateIdle) {
    struct Case {
        const char* name;
        std::string java;  // empty: no launcher script
        // Only whether it is set matters: 0 is not used as a port, and nullopt switches the port
        // off.
        std::optional<std::uint16_t> port;
        bool link_evidence = false;
        std::string logged;
    };
    // With a 600ms limit, the script that sleeps 30 seconds is still alive when time runs out,
    // while "exit 3" ends well before it. The last case has no script at all, so the start itself
    // fails.
    const Case cases[] = {
        {"disabled", "", std::nullopt, false, ""},
        {"evidence folder is a link", "", 0, true, ""},
        {"alive but never ready", "exec /bin/sleep 30\n", 0, false,
         "DESKTOP_RUNTIME_READY_TIMEOUT"},
        {"exited before ready", "exit 3\n", 0, false, "DESKTOP_RUNTIME_EXITED_BEFORE_READY"},
        {"cannot start", "", 0, false, "DESKTOP_RUNTIME_SPAWN_FAILED"},
    };
    for (const Case& c : cases) {
        Home home;
        if (!c.java.empty()) home.java(c.java);
        if (c.link_evidence) {
            // The real folder goes away with its token, and a link to another folder takes its
            // place.
            fs::remove_all(home.evidence);
            fs::create_directories(home.dir.path() / "elsewhere");
            // Set explicitly so that the umask can't influence the comparison further down.
            fs::permissions(home.dir.path() / "elsewhere", fs::perms(0755));
            fs::create_directory_symlink(home.dir.path() / "elsewhere", home.evidence);
        }
        ReviewRuntime runtime;
        configure(runtime, closed_service_port(), 600ms);
        // Has to follow configure, which always sets a port.
        if (!c.port) runtime.set_port_for_testing(std::nullopt);
        auto result = runtime.service(home.resources, home.data);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), "REVIEW_RUNTIME_UNAVAILABLE") << c.name;
        EXPECT_TRUE(std::holds_alternative<review_runtime::Idle>(runtime.state())) << c.name;
        if (!c.logged.empty()) {
            EXPECT_NE(home.log().find(c.logged), std::string::npos) << c.name;
        }
        if (c.link_evidence) {
            // The check follows the link, so it also shows that no log was written into the folder
            // behind it.
            EXPECT_FALSE(fs::exists(home.evidence / "desktop-diagnostics.log"));
            // Refused before anything changed: the link's target keeps its mode.
            EXPECT_EQ(fs::status(home.dir.path() / "elsewhere").permissions(), fs::perms(0755));
        }
        // Ends a script that is still sleeping, so it doesn't outlive its case.
        runtime.java().shutdown();
    }
}

TEST(ReviewRuntimeService, SomethingElseOnThePortIsNeverLaunchedOver) {
    Home home;
    // The marker file is the evidence that the script ran; its absence is checked at the end.
    home.java("touch \"$FENNELWICK_DATA_DIR/launched\"\nexec /bin/sleep 30\n");
    // Answers every request with a plain 200 and no proof, so the port is taken but not by the
    // expected service. This gives an error of its own instead of the general one.
    FakeService stranger([](int fd) {
        while (FakeService::read_request(fd))
            FakeService::send_all(fd, FakeService::answer(200, "hi"));
    });
    ReviewRuntime runtime;
    configure(runtime, stranger.port());
    auto result = runtime.service(home.resources, home.data);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "REVIEW_RUNTIME_PORT_IN_USE");
    EXPECT_NE(home.log().find("REVIEW_RUNTIME_PORT_IN_USE"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.data / "launched"));
}

// The service it started listens before it answers: a first proof that comes later than one
// discovery waits is waited for, while the service runs.
TEST(ReviewRuntimeService, AStartedServiceSlowToAnswerIsWaitedFor) {
    Home home;
    // The script only leaves its marker and sleeps; the fake service below does the answering.
    // Because of exec the sleep replaces the shell, so shutting down the started process ends the
    // sleep too.
    home.java("touch \"$FENNELWICK_DATA_DIR/launched\"\nexec /bin/sleep 30\n");
    // Nothing listens here at first, so the runtime has to launch. The fake service takes over
    // this same number later.
    std::atomic<std::uint16_t> port = closed_service_port();
    ReviewRuntime runtime;
    configure(runtime, port);
    // Runs on another thread because service() blocks until the attempt ends, and the test has to
    // open the port meanwhile.
    auto started =
        std::async(std::launch::async, [&] { return runtime.service(home.resources, home.data); });
    while (!fs::exists(home.data / "launched")) std::this_thread::sleep_for(10ms);
    // The first connection hears nothing until the discovery has given up on it.
    std::atomic<bool> first = true;
    const auto answer = proving(port);
    FakeService service(
        [&](int fd) {
            // exchange returns true just once, so exactly one connection is left without an answer
            // even if several arrive together.
            if (first.exchange(false)) {
                // Requests are read and dropped until the other side closes, which happens after
                // the 500ms proof limit.
                while (FakeService::read_request(fd)) {
                }
                return;
            }
            answer(fd);
        },
        port);
    // The runtime keeps probing the old number, so the test means nothing if the service got
    // another port.
    ASSERT_EQ(service.port(), port.load());
    auto result = started.get();
    ASSERT_TRUE(result) << result.error();
    // One connection that heard nothing and at least one that was proved.
    EXPECT_GE(service.connections(), 2);
    EXPECT_NE(home.log().find("DESKTOP_RUNTIME_READY"), std::string::npos);
    runtime.java().shutdown();
}

TEST(ReviewRuntimeService, ExitDuringTheReadinessWaitReleasesEveryone) {
    Home home;
    home.java("exec /bin/sleep 30\n");
    ReviewRuntime runtime;
    // Far longer than the test should last, so a quick end can come only from the stop below.
    configure(runtime, closed_service_port(), 20s);
    // The warm-up runs the attempt; a command waits for it.
    std::promise<review_runtime::StartResult> warm;
    std::thread worker;
    // The runtime hands over its job and the caller decides where it runs. The thread takes a
    // copy, since the parameter is gone when the callback returns.
    runtime.warmup([&](std::function<void()> job) { worker = std::thread([job] { job(); }); },
                   home.resources, home.data);
    // Expected as soon as warmup returns, whether or not the thread has begun, so the command
    // below joins this attempt instead of making its own.
    ASSERT_TRUE(std::holds_alternative<review_runtime::Starting>(runtime.state()));
    auto waiter =
        std::async(std::launch::async, [&] { return runtime.service(home.resources, home.data); });
    // Gives the waiter time to be blocked on the attempt before it is stopped.
    std::this_thread::sleep_for(300ms);

    // The exit path: stopped, the pending attempt failed, the launcher shut down.
    const auto t = std::chrono::steady_clock::now();
    // Stopped goes in before the attempt is completed, so a caller that wakes up already finds the
    // runtime stopped. The old state is handed back because it holds the attempt to complete.
    auto previous = runtime.replace_state(review_runtime::Stopped{});
    std::get<review_runtime::Starting>(previous).attempt->complete(
        std::unexpected(std::string("REVIEW_RUNTIME_UNAVAILABLE")));
    auto result = waiter.get();
    // Under a second against a 20 second wait: the waiter was released, not timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "REVIEW_RUNTIME_UNAVAILABLE");
    // Joined before the log is read, so whatever the worker writes on its way out is there. A
    // thread still joinable at destruction would end the program.
    worker.join();
    runtime.java().shutdown();
    EXPECT_NE(home.log().find("DESKTOP_RUNTIME_START_CANCELLED"), std::string::npos);
    // The cancelled worker must not put the state back to Idle, and the next call is refused
    // instead of beginning a new attempt.
    EXPECT_TRUE(std::holds_alternative<review_runtime::Stopped>(runtime.state()));
    EXPECT_FALSE(runtime.service(home.resources, home.data).has_value());
}

}  // namespace
