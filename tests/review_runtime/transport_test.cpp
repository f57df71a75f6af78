/*
 * Checks how a local evidence service is found and proven, and how requests then travel to it.
 * Discovery sends a challenge, and the listener must answer with a proof computed from the shared
 * token, the port and that challenge before its status counts. status_script() plays the listener,
 * discover_on() runs discovery with short limits, and code_of() reduces the result to a string. A
 * proven endpoint keeps its connection for later requests, until a timeout, an oversized body or a
 * close ends it. Tests that need a proof must write the token file and set port before discovery
 * starts, because the proof callbacks read port when called. The last test checks, without a
 * connection, how replies become error codes.
 */
#include "review_runtime/transport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <variant>

#include "review_runtime/discovery.hpp"
#include "review_runtime/model.hpp"
#include "support/fake_service.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using review_runtime::Discovery;
using review_runtime::NothingListening;
using test_support::FakeService;

// Shared by both ends: write_token() stores it for discovery, and the scripts compute their proofs
// from it. It is 64 lower-case hex digits, like the key of the known answer below.
const std::string kApiToken(64, 'a');

// The default mode gives access to the owner alone. One test passes 0644 to have the same token
// refused.
void write_token(const fs::path& dir, mode_t mode = 0600) {
    fs::create_directories(dir);
    const fs::path file = dir / "local-api.token";
    // The stream is a temporary, so the file is written and closed before the chmod. The mode is
    // set explicitly because the one given at creation depends on the process's umask.
    std::ofstream(file, std::ios::binary) << kApiToken;
    ::chmod(file.c_str(), mode);
}

std::string challenge_of(const std::string& request) {
    return FakeService::header(request, "X-Fennelwick-Challenge").value_or("");
}

// Answers the status request with `proof(challenge)` and then `status_answer`.
FakeService::Script status_script(std::uint16_t* port,
                                  std::function<std::string(std::string)> proof,
                                  std::string status_answer,
                                  std::vector<std::string>* seen = nullptr,
                                  std::vector<std::string> later = {}) {
    // Captures by copy, but port and seen are pointers: what they point to must outlive the
    // service running the script.
    return [=](int fd) {
        auto request = FakeService::read_request(fd);
        if (!request) return;
        // Recorded before the answer goes out, so a request whose answer the client has received
        // is already in the list.
        if (seen) seen->push_back(*request);
        const std::string p = proof(challenge_of(*request));
        // An empty proof leaves the header out altogether instead of sending it with an empty
        // value.
        std::string head_extra = p.empty() ? "" : "X-Fennelwick-Proof: " + p + "\r\n";
        // Finds the end of the status line, so the proof goes in as the first header. With
        // "HTTP/1.1 200 OK" the position is 15, and the cut falls at 17, after the line break.
        const auto blank = status_answer.find("\r\n");
        FakeService::send_all(
            fd, status_answer.substr(0, blank + 2) + head_extra + status_answer.substr(blank + 2));
        // Later requests on the same connection get the scripted answers in turn.
        for (const auto& answer : later) {
            auto next = FakeService::read_request(fd);
            if (!next) return;
            if (seen) seen->push_back(*next);
            FakeService::send_all(fd, answer);
        }
        // Goes on reading without answering, so the client meets silence and not a close. The time
        // limit cases depend on this.
        while (FakeService::read_request(fd)) {
        }
        (void)port;
    };
}

// Short limits keep the failing cases quick: connecting and proving together may take 1,000 + 600
// = 1,600 ms, which stays under the 2 s that the silent listener test allows.
Discovery discover_on(FakeService& service, const fs::path& evidence) {
    review_runtime::DiscoveryLimits limits;
    limits.connect = 1000ms;
    limits.proof = 600ms;
    return review_runtime::discover(evidence, service.port(), limits);
}

// A string in the result is an error code and is returned as it is. What is neither a code nor
// NothingListening counts as an endpoint, so callers can then take the pointer out of the variant.
std::string code_of(const Discovery& d) {
    if (std::holds_alternative<std::string>(d)) return std::get<std::string>(d);
    if (std::holds_alternative<NothingListening>(d)) return "nothing";
    return "endpoint";
}

TEST(EvidenceDiscovery, ProofIsAnHmacOfPortAndChallenge) {
    // Known answer computed with another HMAC implementation.
    EXPECT_EQ(review_runtime::identity_proof(std::string(32, 'a') + std::string(32, 'b'), 18765,
                                             "0123456789abcdef0123456789abcdef")
                  .size(),
              64u);
    std::string key;
    // 32 times two digits gives a key of 64 hex digits.
    for (int i = 0; i < 32; ++i) key += "ab";
    EXPECT_EQ(review_runtime::identity_proof(key, 18765, "0123456789abcdef0123456789abcdef"),
              "37982624e22e7b34e2c095a89875902e13fde09f42f43e3619d0e00a084c0b51");
    // This key is too short and in capitals; it yields an empty string, not a proof.
    EXPECT_EQ(review_runtime::identity_proof("ABAB", 1, "x"), "");
}

// The proof is judged before the status. An unproven listener gives REVIEW_RUNTIME_PORT_IN_USE
// even though its status says READY, while a proven one with a bad status gives
// REVIEW_RUNTIME_UNAVAILABLE.
TEST(EvidenceDiscovery, OutcomesOfTheProofAndTheStatus) {
    test_support::TempDir dir;
    const fs::path evidence = dir.path() / "evidence";
    write_token(evidence);
    const std::string ready = FakeService::answer(200, R"({"status":"READY"})");
    struct Case {
        const char* name;
        std::function<std::string(std::string)> proof;
        std::string answer;
        std::string expected;
    };
    // Captured by reference below, since the real port is known only once a service exists.
    std::uint16_t port = 0;
    auto good = [&](std::string c) { return review_runtime::identity_proof(kApiToken, port, c); };
    // The same proof value in capitals must be refused, so the comparison is on exact text. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    auto upper = [&](std::string c) {
        std::string p = review_runtime::identity_proof(kApiToken, port, c);
        for (char& ch : p) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return p;
    };
    // The body limit is met exactly on both sides. The fixed text around the padding takes 25 + 2
    // = 27 bytes, so 4,069 fill characters give 4,096 bytes, which pass, and 4,070 give 4,097,
    // which don't.
    const Case cases[] = {
        {"no proof header", [](std::string) { return std::string(); }, ready,
         "REVIEW_RUNTIME_PORT_IN_USE"},
        {"wrong proof", [](std::string) { return std::string(64, '0'); }, ready,
         "REVIEW_RUNTIME_PORT_IN_USE"},
        {"upper-case proof", upper, ready, "REVIEW_RUNTIME_PORT_IN_USE"},
        {"63 digits", [&](std::string c) { return good(c).substr(1); }, ready,
         "REVIEW_RUNTIME_PORT_IN_USE"},
        {"65 digits", [&](std::string c) { return good(c) + "0"; }, ready,
         "REVIEW_RUNTIME_PORT_IN_USE"},
        {"proven, 503", good, FakeService::answer(503, R"({"status":"READY"})"),
         "REVIEW_RUNTIME_UNAVAILABLE"},
        {"proven, not ready", good, FakeService::answer(200, R"({"status":"STARTING"})"),
         "REVIEW_RUNTIME_UNAVAILABLE"},
        {"proven, 4,097-byte body", good,
         FakeService::answer(200,
                             R"({"status":"READY","pad":")" + std::string(4097 - 27, 'x') + "\"}"),
         "REVIEW_RUNTIME_UNAVAILABLE"},
        {"proven, 4,096-byte body", good,
         FakeService::answer(200,
                             R"({"status":"READY","pad":")" + std::string(4096 - 27, 'x') + "\"}"),
         "endpoint"},
        {"proven and ready", good, ready, "endpoint"},
    };
    for (const Case& c : cases) {
        FakeService service(status_script(&port, c.proof, c.answer));
        // Must come before discovery connects; otherwise the proof would be computed for the
        // previous case's port, or for 0 in the first case.
        port = service.port();
        EXPECT_EQ(code_of(discover_on(service, evidence)), c.expected) << c.name;
    }
}

TEST(EvidenceDiscovery, NothingListeningSilentListenersAndBadTokens) {
    test_support::TempDir dir;
    const fs::path evidence = dir.path() / "evidence";
    std::uint16_t free_port = 0;
    {
        // Borrows a port and gives it back when the block ends, which leaves a port number with no
        // listener behind it.
        FakeService gone([](int) {});
        free_port = gone.port();
    }
    // Nothing on the port: no token is needed to learn that.
    EXPECT_EQ(code_of(review_runtime::discover(evidence, free_port)), "nothing");

    // Written only now, so the discovery above ran before this test had stored a token.
    write_token(evidence);
    // Accepts the request and never answers. Its 3 s wait is longer than the 600 ms proof limit,
    // so the client is the one to give up.
    FakeService silent([](int fd) {
        while (FakeService::read_request(fd, 3s)) {
        }
    });
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(discover_on(silent, evidence)), "REVIEW_RUNTIME_PORT_IN_USE");
    EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);

    // A token the application cannot trust: whatever listens is not proven.
    std::uint16_t port = 0;
    FakeService honest(status_script(
        &port, [&](std::string c) { return review_runtime::identity_proof(kApiToken, port, c); },
        FakeService::answer(200, R"({"status":"READY"})")));
    port = honest.port();
    // The token's text is unchanged and this listener could prove itself, so the file mode alone
    // decides the result.
    write_token(evidence, 0644);
    EXPECT_EQ(code_of(discover_on(honest, evidence)), "REVIEW_RUNTIME_PORT_IN_USE");
}

// The script holds four answers after the status, used in order by GET, POST, GET /a and PUT /b. A
// request out of turn would get another one's answer.
TEST(EvidenceTransport, RequestsTravelOnTheProvenConnectionWithFixedHeaders) {
    test_support::TempDir dir;
    const fs::path evidence = dir.path() / "evidence";
    write_token(evidence);
    std::uint16_t port = 0;
    std::vector<std::string> seen;
    const std::string limit_body(1000, 'b');
    FakeService service(status_script(
        &port, [&](std::string c) { return review_runtime::identity_proof(kApiToken, port, c); },
        FakeService::answer(200, R"({"status":"READY"})"), &seen,
        {FakeService::answer(200, "{}"), FakeService::answer(404, R"({"code":"REVIEW_NOT_FOUND"})"),
         FakeService::answer(200, limit_body), FakeService::answer(200, limit_body + "!")}));
    port = service.port();
    auto found = discover_on(service, evidence);
    ASSERT_EQ(code_of(found), "endpoint");
    auto endpoint = std::get<std::shared_ptr<review_runtime::EvidenceProcess>>(found);

    auto get = endpoint->request_with_timeout("GET", "/v1/reviews?x=1", "", 4096, 2s);
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(get->first, 200);
    auto post =
        endpoint->request_with_timeout("POST", "/v1/evidence/snapshots/abc", "bytes", 4096, 2s);
    ASSERT_TRUE(post) << post.error();
    // An HTTP error status is an answer, and keeps the connection.
    EXPECT_EQ(post->first, 404);
    EXPECT_EQ(review_runtime::problem_code(post->second), "REVIEW_NOT_FOUND");
    // A body of exactly the limit is accepted; one byte more costs the connection.
    auto exact = endpoint->request_with_timeout("GET", "/a", "", 1000, 2s);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->second, limit_body);
    auto over = endpoint->request_with_timeout("PUT", "/b", "{}", 1000, 2s);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "REVIEW_RUNTIME_UNAVAILABLE");
    EXPECT_FALSE(endpoint->usable());
    // Refused without reaching the service: seen ends with five requests, the status request and
    // the four scripted ones.
    EXPECT_EQ(endpoint->request_with_timeout("GET", "/c", "", 10, 2s).error(),
              "REVIEW_RUNTIME_UNAVAILABLE");
    std::stringstream log;
    // If the file doesn't exist, nothing is inserted and the search below fails on an empty text.
    log << std::ifstream(evidence / "desktop-diagnostics.log").rdbuf();
    EXPECT_NE(log.str().find("DESKTOP_RUNTIME_TRANSPORT_FAILED"), std::string::npos);

    // One connection carried every request.
    EXPECT_EQ(service.connections(), 1);
    ASSERT_EQ(seen.size(), 5u);
    const auto fields = [](const std::string& request) {
        std::vector<std::string> names;
        std::istringstream in(request.substr(0, request.find("\r\n\r\n")));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) names.push_back(line.substr(0, line.find(':')));
        return names;
    };
    using Names = std::vector<std::string>;
    // The status request carries no Authorization. The token may go out only after the proof, or
    // any program holding the port would receive it.
    EXPECT_EQ(fields(seen[0]), (Names{"Host", "Origin", "X-Fennelwick-Challenge"}));
    EXPECT_TRUE(seen[1].starts_with("GET /v1/reviews?x=1 HTTP/1.1\r\n"));
    EXPECT_EQ(fields(seen[1]), (Names{"Host", "Origin", "Authorization"}));
    EXPECT_EQ(FakeService::header(seen[1], "Host"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(FakeService::header(seen[1], "Origin"), "fennelwick://localhost");
    EXPECT_EQ(FakeService::header(seen[1], "Authorization"), "Bearer " + kApiToken);
    // The body's framing is the client's; the fields of the request are those above.
    EXPECT_EQ(fields(seen[2]),
              (Names{"Host", "Origin", "Authorization", "Content-Type", "Content-Length"}));
    // The caller passes no content type; the endpoint chose this one for the snapshot POST and
    // JSON for the PUT.
    EXPECT_EQ(FakeService::header(seen[2], "Content-Type"), "application/octet-stream");
    EXPECT_TRUE(seen[2].ends_with("\r\n\r\nbytes"));
    EXPECT_EQ(FakeService::header(seen[4], "Content-Type"), "application/json");
    EXPECT_TRUE(seen[4].starts_with("PUT /b HTTP/1.1\r\n"));
}

TEST(EvidenceTransport, TimeLimitsAndAPeerThatCloses) {
    test_support::TempDir dir;
    const fs::path evidence = dir.path() / "evidence";
    write_token(evidence);
    struct Case {
        const char* name;
        std::string answer;  // sent after the request; then the connection idles
        bool close_after = false;
    };
    // The second answer promises 10 bytes and sends 5, so the client has a head but waits for the
    // rest until its limit.
    const Case cases[] = {
        {"no head", ""},
        {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"},
        {"closed after answering", FakeService::answer(200, "{}", "Connection: close\r\n"), true},
    };
    for (const Case& c : cases) {
        std::uint16_t port = 0;
        // An empty answer becomes an empty list, not a list with an empty string, so the request
        // falls through to the script's silent reading loop.
        FakeService service(status_script(
            &port,
            [&](std::string ch) { return review_runtime::identity_proof(kApiToken, port, ch); },
            FakeService::answer(200, R"({"status":"READY"})"), nullptr,
            c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer}));
        port = service.port();
        auto found = discover_on(service, evidence);
        ASSERT_EQ(code_of(found), "endpoint") << c.name;
        auto endpoint = std::get<std::shared_ptr<review_runtime::EvidenceProcess>>(found);
        const auto t = std::chrono::steady_clock::now();
        auto r = endpoint->request_with_timeout("GET", "/x", "", 100, 400ms);
        // The reply itself is complete, so the request succeeds; it's the connection that can't be
        // used again after Connection: close.
        if (c.close_after) {
            ASSERT_TRUE(r) << c.name;
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(endpoint->usable()) << c.name;
            continue;
        }
        EXPECT_FALSE(r) << c.name;
        // With a 400 ms limit, the lower bound shows that the call really waited, with 50 ms of
        // tolerance, and the upper one that it didn't wait much longer.
        EXPECT_GE(std::chrono::steady_clock::now() - t, 350ms) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t, 1500ms) << c.name;
        EXPECT_FALSE(endpoint->usable()) << c.name;
    }
}

TEST(EvidenceTransport, ServiceRepliesAndSafeCodes) {
    const auto decode = [](std::string_view body) {
        return review_runtime::model::parse_model_config(body);
    };
    using review_runtime::service_reply;
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string error;
    };
    // Known codes pass through or are translated, as with the mismatch that becomes REVIEW_STALE.
    // Unknown codes, bodies that aren't JSON, and a 200 with text after its document share one
    // general code.
    const Case cases[] = {
        {404, R"({"code":"REVIEW_NOT_FOUND","message":"x"})", "REVIEW_NOT_FOUND"},
        {409, R"({"code":"REVIEW_MATERIAL_MISMATCH"})", "REVIEW_STALE"},
        {500, R"({"code":"SOMETHING_ELSE"})", "REVIEW_RUNTIME_UNAVAILABLE"},
        {502, "<html>bad gateway</html>", "REVIEW_RUNTIME_UNAVAILABLE"},
        {200, "{} trailing", "REVIEW_RUNTIME_UNAVAILABLE"},
        {200, "not json", "REVIEW_RUNTIME_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        auto r = service_reply<review_runtime::model::ModelConfig>(c.status, c.body, decode);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
    EXPECT_EQ(review_runtime::safe_service_code("REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED"),
              "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED");
    // Codes are matched by case, so a known code in small letters counts as unknown.
    EXPECT_EQ(review_runtime::safe_service_code("review_not_found"), "REVIEW_RUNTIME_UNAVAILABLE");
    // White space around the document is allowed, unlike the trailing word in the cases above.
    EXPECT_TRUE(review_runtime::single_json_document(" {\"a\":1} \n"));
}

}  // namespace
