#pragma once

// A scripted evidence service for command tests: it proves itself with a known token on
// every connection, records every later request, and answers each with the bytes the
// test's route function returns (which may also write to the socket itself, for streams
// and delays). `ReviewCommands` puts an application in front of it: a data folder holding
// the token, the runtime pointed at the fake's port, and a call that runs a command row
// the way the dispatcher does.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "host/app.hpp"
#include "registry/commands.hpp"
#include "review_runtime/discovery.hpp"
#include "support/fake_service.hpp"
#include "support/temp_env.hpp"

namespace test_support {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string head;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        return FakeService::header(head, name);
    }
};

class ReviewServiceFake {
  public:
    // Returns the bytes to send back; empty sends nothing (the route wrote them itself).
    using Route = std::function<std::string(int fd, const SeenRequest& request)>;

    static inline const std::string token = std::string(64, 'd');

    explicit ReviewServiceFake(Route route)
        : route_(std::move(route)), service_([this](int fd) { serve(fd); }) {}

    std::uint16_t port() const { return service_.port(); }
    int connections() const { return service_.connections(); }

    std::vector<SeenRequest> requests() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    static std::string json(int status, const nlohmann::json& body) {
        return FakeService::answer(status, body.dump());
    }

  private:
    void serve(int fd) {
        while (auto raw = FakeService::read_request(fd, std::chrono::seconds(30))) {
            SeenRequest request;
            const auto head_end = raw->find("\r\n\r\n");
            request.head = raw->substr(0, head_end + 2);
            request.body = raw->substr(head_end + 4);
            const auto space = raw->find(' ');
            request.method = raw->substr(0, space);
            request.path = raw->substr(space + 1, raw->find(' ', space + 1) - space - 1);
            if (request.path == "/v1/runtime/status") {
                const auto challenge = FakeService::header(*raw, "X-Fennelwick-Challenge");
                const std::string proof =
                    review_runtime::identity_proof(token, port(), challenge.value_or(""));
                FakeService::send_all(fd,
                                      FakeService::answer(200, R"({"status":"READY"})",
                                                          "X-Fennelwick-Proof: " + proof + "\r\n"));
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(request);
            }
            const std::string reply = route_(fd, request);
            if (!reply.empty()) FakeService::send_all(fd, reply);
        }
    }

    Route route_;
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
    FakeService service_;
};

// Messages the application posts to the page (events and channel messages), in order.
class CapturingSink : public host::PageSink {
  public:
    void post(std::string message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

class ReviewCommands {
  public:
    explicit ReviewCommands(std::uint16_t port) {
        env_.set("FENNELWICK_DATA_DIR", data_.string());
        std::filesystem::create_directories(evidence_);
        const auto file = evidence_ / "local-api.token";
        std::ofstream(file, std::ios::binary) << ReviewServiceFake::token;
        ::chmod(file.c_str(), 0600);
        app_->review_runtime().set_port_for_testing(port);
        review_runtime::AttemptTiming timing;
        timing.ready_wait = std::chrono::milliseconds(500);
        timing.probe_interval = std::chrono::milliseconds(20);
        timing.discovery.proof = std::chrono::milliseconds(2000);
        app_->review_runtime().set_timing_for_testing(timing);
        app_->set_sink(sink_);
    }

    // Runs `name` with `args` as the dispatcher would on its pool thread; `local` says
    // whether the caller is the local main window.
    commands::Result call(std::string_view name,
                          const nlohmann::json& args = nlohmann::json::object(),
                          bool local = true) {
        const commands::CommandSpec* row = registry::dispatcher().find(name);
        if (row == nullptr) return std::unexpected("no such command: " + std::string(name));
        const commands::Context ctx{
            app_, local ? host::Window{"main", "fennelwick://localhost/index.html"}
                        : host::Window{"other", "https://example.com/"}};
        return commands::run_command(*row, args.dump(), ctx, local ? &always_local : &never_local);
    }

    std::shared_ptr<host::App>& app() { return app_; }
    const std::filesystem::path& data() const { return data_; }
    const std::filesystem::path& evidence() const { return evidence_; }
    std::vector<std::string> page_messages() { return sink_->messages(); }

    std::string log() const {
        std::ifstream in(evidence_ / "desktop-diagnostics.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    static bool always_local(const host::Window&) { return true; }
    static bool never_local(const host::Window&) { return false; }

    TempDir dir_;
    ScopedEnv env_;
    std::filesystem::path data_ = dir_.path() / "data";
    std::filesystem::path evidence_ = data_ / "evidence";
    std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
    std::shared_ptr<host::App> app_ = std::make_shared<host::App>(nullptr);
};

}  // namespace test_support
