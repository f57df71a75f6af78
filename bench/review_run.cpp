// The review service's data paths, one run each, with their baselines in the same run:
//  1. a 160 MiB answer through request_with_timeout on a verified endpoint, beside the curl
//     program fetching the same answer from the same loopback server (target <= 1.5x);
//  2. a review of a capture of a generated 100 MB session, split into its material (fetch
//     and decoding of the service's answer), verification (every referenced text re-read
//     and proved) and stream (submission and a stream of frames read), beside one
//     read_session of the same file (target: verification <= 2x).
//
//   build/release/bench/bench_review_run

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "../tests/support/fake_service.hpp"
#include "claude_bench_support.hpp"
#include "claude_home_gen.hpp"
#include "review_material/decode.hpp"
#include "review_material/references.hpp"
#include "review_runtime/discovery.hpp"
#include "review_runtime/stream.hpp"
#include "sessions/session_commands.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using test_support::FakeService;

// Runs two measurements against an in-process loopback service: transport() for one large answer
// and review() for the steps of a whole review. Both start the service with serve(), publish its
// port, and let endpoint() discover it before sending requests through the returned process. The
// token ties the two sides together: main writes it to the evidence directory and serve() derives
// its identity proofs from it, so the file must exist before either measurement starts. In
// review() each step feeds the next: session digest, manifest, decoded material, proved texts,
// submission.
const std::string token(64, 'e');

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// A loopback service that proves itself and answers each request with what `answer` says.
std::unique_ptr<FakeService> serve(std::function<std::string(const std::string& request)> answer,
                                   std::atomic<std::uint16_t>& port) {
    // The port is held by reference and loaded at each status request, because it is known only
    // once the service is up. The caller's atomic must therefore outlive the service; both callers
    // declare it first.
    return std::make_unique<FakeService>([answer, &port](int fd) {
        // One connection can carry several requests. Status requests are answered here and do not
        // reach `answer`.
        while (auto request = FakeService::read_request(fd, std::chrono::seconds(120))) {
            if (request->starts_with("GET /v1/runtime/status")) {
                const auto challenge = FakeService::header(*request, "X-Fennelwick-Challenge");
                // The proof covers the token, the port and the caller's challenge; a request
                // without the challenge header is proved over an empty string.
                const std::string proof =
                    review_runtime::identity_proof(token, port.load(), challenge.value_or(""));
                FakeService::send_all(fd,
                                      FakeService::answer(200, R"({"status":"READY"})",
                                                          "X-Fennelwick-Proof: " + proof + "\r\n"));
                continue;
            }
            FakeService::send_all(fd, answer(*request));
        }
    });
}

// Ends the program when discovery yields anything other than a process handle, so callers can use
// the result without a check.
std::shared_ptr<review_runtime::EvidenceProcess> endpoint(const fs::path& evidence,
                                                          std::uint16_t port) {
    auto found = review_runtime::discover(evidence, port);
    auto* handle = std::get_if<std::shared_ptr<review_runtime::EvidenceProcess>>(&found);
    if (handle == nullptr) {
        std::fprintf(stderr, "discovery failed\n");
        std::exit(1);
    }
    return *handle;
}

void transport(const fs::path& evidence) {
    // 160 * 1024 * 1024 bytes. The reply's body must have exactly this length to count as a
    // success.
    constexpr std::size_t size = 167'772'160;
    // Built once, before the clock starts. The handler still returns a copy for each request, a
    // cost that both our client and curl pay.
    const std::string big = FakeService::answer(200, std::string(size, 'x'));
    std::atomic<std::uint16_t> port = 0;
    auto service = serve([&](const std::string&) { return big; }, port);
    // Must come before endpoint(): until then the proof would be computed for port 0.
    port = service->port();
    auto process = endpoint(evidence, port);

    auto start = clock_type::now();
    auto reply = process->request_with_timeout("GET", "/big", {}, size, std::chrono::seconds(60));
    const double ours = ms_since(start);
    if (!reply || reply->second.size() != size) {
        std::fprintf(stderr, "transport failed\n");
        std::exit(1);
    }
    // Lets go of the 160 MiB body before curl runs; clear() could have kept the buffer.
    reply->second = std::string();

    // --noproxy keeps proxy settings in the environment from diverting the loopback request. The
    // curl time includes starting the shell and the program.
    const std::string command =
        "curl -s -o /dev/null --noproxy '*' http://127.0.0.1:" + std::to_string(port.load()) +
        "/big";
    start = clock_type::now();
    const int status = std::system(command.c_str());
    const double curl = ms_since(start);
    std::printf(
        "160 MiB answer: request_with_timeout %.1f ms, curl program %.1f ms (%.2fx; "
        "target <= 1.5x)%s\n",
        ours, curl, curl > 0 ? ours / curl : 0.0, status == 0 ? "" : " [curl failed]");
}

// Runs one review from capture to finished stream. Preparing the manifest and parsing the
// transcript are left untimed; a failed read, capture, decoding or verification ends the program.
void review(const fs::path& evidence, const fs::path& projects) {
    bench_gen::Rng rng(5);
    bench_gen::SessionOptions opt;
    opt.session_id = bench_gen::uuid(rng);
    opt.target_bytes = 100u << 20;
    opt.subagents = false;
    const fs::path file =
        fs::canonical(bench_gen::write_session(projects / "-Users-dev-proj", rng, opt));
    std::printf("session: %.1f MB\n", static_cast<double>(fs::file_size(file)) / 1e6);

    // The baseline: one read_session of the file, as the reader opens it.
    auto start = clock_type::now();
    auto read =
        sessions::session::read_session("claude", file.string(), std::nullopt, std::nullopt);
    const double read_ms = ms_since(start);
    if (!read) {
        std::fprintf(stderr, "read_session: %s\n", read.error().c_str());
        std::exit(1);
    }
    const nlohmann::json transcript = nlohmann::json::parse(*read);
    read->clear();
    // The transcript carries the digest as an array of byte numbers. prepare() gets it so that the
    // capture refers to the session state just read.
    util::Sha256Digest digest{};
    const auto& d = transcript.at("watchDigest");
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = d[i].get<std::uint8_t>();
    // The last rounds of the session, as a user selects a stretch to review.
    const std::size_t count = transcript.at("messages").size();
    std::vector<std::uint64_t> selected;
    // 1,000 messages give indices 600 to 999. With 400 or fewer the start is 0, which also keeps
    // the unsigned subtraction from wrapping.
    for (std::size_t i = count > 400 ? count - 400 : 0; i < count; ++i) selected.push_back(i);

    auto manifest = review_references::prepare("claude", file.string(), digest, selected, {}, {},
                                               std::nullopt, std::nullopt);
    if (!manifest) {
        std::fprintf(stderr, "capture: %s\n", manifest.error().c_str());
        std::exit(1);
    }
    // The closing frame, the submission and the stream reader all use this same id.
    const std::string request_id = "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6";
    // One JSON object per line: 200 assessments with dimensions d1 to d200, then the completion
    // frame.
    std::string frames;
    for (int i = 1; i <= 200; ++i)
        frames += R"({"assessment":{"dimension":"d)" + std::to_string(i) +
                  R"(","rating":"good","comment":"fine","evidenceIds":["M1"]}})"
                  "\n";
    frames += R"({"completed":")" + request_id + "\"}\n";

    std::atomic<std::uint16_t> port = 0;
    // Anything but the material request is answered with the frames. The manifest and the frames
    // are captured by reference, so they have to outlive the service.
    auto service = serve(
        [&](const std::string& request) {
            if (request.starts_with("GET /api/reviews/material"))
                return FakeService::answer(200, *manifest);
            return FakeService::answer(200, frames, "Content-Type: application/x-ndjson\r\n");
        },
        port);
    port = service->port();
    auto process = endpoint(evidence, port);

    // Covers the transfer and the decoding together. The decoder reads through a view, so the
    // reply must stay alive during the call.
    start = clock_type::now();
    auto material_reply = process->request_with_timeout("GET", "/api/reviews/material?x", {},
                                                        167'772'160, std::chrono::seconds(60));
    auto material =
        review_references::decode_pending_material(std::string_view(material_reply->second));
    const double material_ms = ms_since(start);
    if (!material) {
        std::fprintf(stderr, "material: %s\n", material.error().c_str());
        std::exit(1);
    }

    start = clock_type::now();
    // Takes the material over by move; it must not be used after this call.
    auto texts = review_references::PendingMaterial::texts(std::move(*material));
    const double verify_ms = ms_since(start);
    if (!texts) {
        std::fprintf(stderr, "verification: %s\n", texts.error().c_str());
        std::exit(1);
    }

    // Started before the submission is built, so hashing the manifest, copying the texts and
    // writing the JSON count towards the stream time.
    start = clock_type::now();
    review_runtime::reports::Submission submission;
    submission.capture_id = util::hex_lower(util::sha256(*manifest));
    submission.prompt_version = "execution-2-task";
    submission.request_id = request_id;
    // A copy, because the size of `texts` is still printed at the end.
    submission.texts = std::map<std::string, std::string>(texts->begin(), texts->end());
    std::size_t updates = 0;
    review_runtime::reports::StreamReader reader(
        *review_runtime::reports::parse_uuid(request_id),
        [&](const review_runtime::reports::ReviewUpdate&) { ++updates; });
    bool ok = false;
    {
        // Held from building the request until the last of the response has gone through the
        // reader's handler, and released before finish().
        auto lock = process->lock();
        auto request = process->authenticated("POST", "/api/reviews/stream",
                                              review_runtime::reports::to_json(submission));
        ok = process->connection_locked()
                 ->request_with_response(request, std::chrono::seconds(150), reader.handler())
                 .has_value();
    }
    // finish() is told whether the transfer succeeded. A stream that did not complete is marked in
    // the output but does not end the program.
    const bool completed =
        std::holds_alternative<review_runtime::reports::StreamCompleted>(reader.finish(ok));
    const double stream_ms = ms_since(start);

    std::printf("review of %zu selected messages (%zu texts, manifest %.1f KB):\n", selected.size(),
                texts->size(), static_cast<double>(manifest->size()) / 1e3);
    std::printf("  material %.1f ms, verification %.1f ms, stream %.1f ms (%zu updates%s)\n",
                material_ms, verify_ms, stream_ms, updates, completed ? "" : ", not completed");
    std::printf("  read_session of the file: %.1f ms; verification is %.2fx of it (target <= 2x)\n",
                read_ms, read_ms > 0 ? verify_ms / read_ms : 0.0);
}

}  // namespace

int main() {
    bench_support::ScratchHome home("review-run");
    const fs::path data = home.projects().parent_path().parent_path() / "data";
    const fs::path evidence = data / "evidence";
    fs::create_directories(evidence);
    {
        // The temporary stream closes at the end of this statement, so the token is on disk before
        // its mode is narrowed to the owner and before discovery needs it.
        std::ofstream(evidence / "local-api.token", std::ios::binary) << token;
        ::chmod((evidence / "local-api.token").c_str(), 0600);
    }
    transport(evidence);
    review(evidence, home.projects());
    return 0;
}
