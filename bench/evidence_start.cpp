// Launch of the evidence service to a verified READY, beside `java -version` through the same
// staged runtime: the cost of the service's own start-up over the bare JVM start. One run
// each, as the application starts the service once per session. Target: READY within 1 s.
//
//   build/release/bench/bench_evidence_start

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "review_runtime/connection.hpp"
#include "review_runtime/launch.hpp"
#include "util/hex.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Times a bare `java -version` run, then the launch of the evidence service, and prints both with
// their ratio. The launch uses a port the kernel picked and a data directory named after this
// process. From then on the loop in main waits for the token to appear in the evidence directory
// and probes the status endpoint with it, until a probe passes or 15 seconds go by. The exit code
// is 0 within the target, 2 when the service was ready but too slow, and 1 when it failed to
// launch or to become ready.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The port was left at 0, so bind let the kernel choose a free one; getsockname reads it back.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One status probe with a challenge; true when the proof matches the token and it is READY.
bool verified_ready(std::uint16_t port, const std::string& token) {
    const std::string challenge = "00112233445566778899aabbccddeeff";
    CURL* curl = curl_easy_init();
    std::string headers, body;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/runtime/status";
    curl_slist* list = curl_slist_append(nullptr, ("X-Fennelwick-Challenge: " + challenge).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // "*" turns proxies off for every host, so proxy settings in the environment cannot divert the
    // loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 2L);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning n tells curl that all the bytes were taken; any other
    // count would abort the transfer.
    auto append = +[](char* p, size_t, size_t n, void* ud) -> size_t {
        static_cast<std::string*>(ud)->append(p, n);
        return n;
    };
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    // Stays 0 when the transfer fails, so a connection refused during start-up counts as not ready
    // yet.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (status != 200) return false;
    unsigned char key[32];
    // Two hex digits make one key byte ("1f" gives 31), so the token must hold at least 64 digits;
    // stoi and substr throw on bad or missing ones.
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(std::stoi(token.substr(2 * i, 2), nullptr, 16));
    // The port is part of the signed text, as in "40123:0011...", so a proof made for another port
    // does not match.
    const std::string message = std::to_string(port) + ":" + challenge;
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &len);
    const auto proof = util::hex_lower(std::span<const std::uint8_t>(mac, len));
    return headers.find(proof) != std::string::npos &&
           review_runtime::connection::parse_status(body) &&
           review_runtime::connection::parse_status(body)->status == "READY";
}

double java_version_ms(const fs::path& java) {
    const auto start = clock_type::now();
    std::string program = java.string();
    std::string flag = "-version";
    char* argv[] = {program.data(), flag.data(), nullptr};
    // The empty environment keeps variables such as JAVA_TOOL_OPTIONS from changing the baseline.
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // `java -version` prints to standard error, which is descriptor 2.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int st;
    ::waitpid(pid, &st, 0);
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace

int main() {
    const fs::path resources = FENNELWICK_RESOURCES;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto baseline = java_version_ms(resources / "review-runtime/bin/java");

    const fs::path data =
        fs::temp_directory_path() / ("fw-bench-evidence-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data / "evidence");
    const auto port = free_port();
    review_runtime::launch::OwnedJava java;
    // Started before ensure_started, so all the work done inside that call counts towards the
    // launch time.
    const auto start = clock_type::now();
    if (auto code = java.ensure_started(resources, data, data / "evidence", port)) {
        std::fprintf(stderr, "launch failed: %s\n", code->c_str());
        return 1;
    }
    bool ready = false;
    while (!ready && clock_type::now() - start < std::chrono::seconds(15)) {
        // The token is read again on each round, and no probe is sent while there is none to check
        // a proof against.
        if (auto token = review_runtime::connection::read_token(data / "evidence"))
            ready = verified_ready(port, *token);
        // This pause limits the precision: readiness may be noticed about 5 ms late, plus the time
        // of a probe.
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken before shutdown, so stopping the service is not part of the figure.
    const double launch_ms =
        std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    java.shutdown();
    fs::remove_all(data);
    if (!ready) {
        std::fprintf(stderr, "the service never became ready\n");
        return 1;
    }
    std::printf("java -version through review-runtime/bin/java: %8.1f ms (baseline)\n", baseline);
    std::printf("launch to verified READY:                      %8.1f ms (target <= 1000 ms)\n",
                launch_ms);
    std::printf("ratio to baseline: %.2fx\n", launch_ms / baseline);
    return launch_ms <= 1000.0 ? 0 : 2;
}
