// The real evidence service: the staged jar run through the staged java link, on a free
// loopback port with a temporary data folder. Nothing here reaches beyond 127.0.0.1: the
// model provider is a loopback fake.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "review_runtime/connection.hpp"
#include "review_runtime/discovery.hpp"
#include "review_runtime/launch.hpp"
#include "review_runtime/model.hpp"
#include "review_runtime/reports.hpp"
#include "support/files.hpp"
#include "support/temp_env.hpp"
#include "support/test_paths.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Root of the staged files. DirectService takes the java link and the jar from it, and the
// launcher tests hand the same folder to ensure_started.
const fs::path resources = test_paths::resources();

// Port 0 in the zeroed address makes the kernel pick an unused port, which getsockname then reads
// back. The socket is closed before returning so that the service can bind the number itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // An in-out argument: it must hold the buffer size on entry, and getsockname overwrites it
    // with the size used.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The kernel stores the port in network byte order, while the rest of the test builds URLs and
    // variables from the host value.
    return ntohs(addr.sin_port);
}

using test_support::slurp;

// Digest as 64 lowercase hex digits, used both for the sha256 of a block's text and for the id of
// a whole manifest.
std::string sha_hex(std::string_view bytes) {
    return util::hex_lower(util::sha256(bytes));
}

// Status stays 0 when the transfer itself fails, so a comparison with a real HTTP code fails too.
// The headers are kept as one raw text, status line included, and are searched as text.
struct Reply {
    long status = 0;
    std::string body;
    std::string headers;
};

// One kept-alive libcurl handle speaking to the service.
class Client {
  public:
    // The token is copied here. A Client made before wait_ready has read the current token keeps
    // sending the older one, so tests create theirs afterwards.
    Client(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
        curl_ = curl_easy_init();
    }
    ~Client() { curl_easy_cleanup(curl_); }

    // `headers` replaces the default Host, Origin and Authorization when given.
    Reply send(const std::string& method, const std::string& path, const std::string& body = "",
               std::optional<std::vector<std::string>> headers = std::nullopt,
               std::function<void(std::string_view)> on_data = nullptr) {
        Reply reply;
        // Clears the options of the previous request, so its body, method or header list cannot
        // leak into this one. The open connection survives a reset, which is what keeps the handle
        // kept-alive.
        curl_easy_reset(curl_);
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // Replaces only the method word. Setting POSTFIELDS alone would turn a PUT into a POST.
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        // Keeps a proxy set in the environment from catching loopback requests.
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        // Bounds the whole transfer, so a stream that never ends becomes a failed check and not a
        // hung test.
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        // An empty POST or PUT still needs the body options, or libcurl would not treat the
        // request as one with a body of length 0. The cancel route is called this way.
        if (!body.empty() || method == "POST" || method == "PUT") {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
            // With an explicit size libcurl does not measure the body with strlen. It does not
            // copy the bytes either, so the body has to outlive the perform call, which the
            // caller's reference ensures.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        curl_slist* list = nullptr;
        // An empty vector is different from nullopt: it sends neither Origin nor Authorization,
        // and libcurl fills in Host from the URL. A list without an Origin line likewise sends
        // none, which the refusal cases rely on.
        const auto chosen = headers.value_or(std::vector<std::string>{
            "Host: 127.0.0.1:" + std::to_string(port_), "Origin: fennelwick://localhost",
            "Authorization: Bearer " + token_});
        for (const auto& h : chosen) list = curl_slist_append(list, h.c_str());
        list = curl_slist_append(list, "Content-Type: application/json");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        // The write callback receives a single user pointer, so the body buffer and the optional
        // observer travel together.
        struct Sink {
            std::string* out;
            std::function<void(std::string_view)>* on_data;
        } sink{&reply.body, &on_data};
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
        // The unary plus turns the captureless lambda into a plain function pointer, which a
        // variadic call needs. The ignored parameter is the item size, which libcurl fixes at 1,
        // so n is the byte count. Returning anything other than n would abort the transfer.
        curl_easy_setopt(
            curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
                auto* s = static_cast<Sink*>(ud);
                s->out->append(p, n);
                // Runs on the thread that called send, while the response is still arriving. A
                // chunk is whatever libcurl received and need not end at a line.
                if (*s->on_data) (*s->on_data)(std::string_view(p, n));
                return n;
            });
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        curl_easy_setopt(
            curl_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
                static_cast<std::string*>(ud)->append(p, n);
                return n;
            });
        // The callbacks fill the body and headers during this call. A timeout can therefore leave
        // a partial body next to status 0.
        if (curl_easy_perform(curl_) == CURLE_OK)
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        // libcurl keeps only a pointer to the list, so it may be freed only after the transfer has
        // ended.
        curl_slist_free_all(list);
        return reply;
    }
    Reply get(const std::string& path) { return send("GET", path); }
    Reply post(const std::string& path, const std::string& body) {
        return send("POST", path, body);
    }

  private:
    CURL* curl_;
    std::uint16_t port_;
    std::string token_;
};

// Does not throw on a body that is not JSON or has no string code. The marker it returns carries
// up to 200 bytes of the body, so a failed comparison prints what came back, and the refusal cases
// test for that prefix.
std::string code_of(const Reply& r) {
    try {
        return json::parse(r.body).at("code").get<std::string>();
    } catch (...) {
        return "(no code: " + r.body.substr(0, 200) + ")";
    }
}

// A service started directly with fault switches (the launcher never passes any).
class DirectService {
  public:
    // Only spawns the process; callers must use wait_ready before the first request.
    DirectService(const fs::path& data, std::uint16_t port, std::vector<std::string> switches) {
        std::vector<std::string> args = {(resources / "review-runtime/bin/java").string(), "-jar",
                                         (resources / "fennelwick-evidence.jar").string()};
        // Whatever follows the jar path goes to the program and not to the Java runtime, so the
        // switches have to come last.
        args.insert(args.end(), switches.begin(), switches.end());
        // The pointers refer into the strings of args, so args must be complete before this loop.
        // A later push_back could move the strings and leave the pointers dangling.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string e1 = "FENNELWICK_DATA_DIR=" + data.string();
        std::string e2 = "FENNELWICK_API_PORT=" + std::to_string(port);
        // This is the child's entire environment. Nothing is inherited from the test process, so
        // the data folder and the port are all it is told.
        char* envp[] = {e1.data(), e2.data(), nullptr};
        posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp);
    }
    // Blocks until the child has exited. Tests start one service after another on the same data
    // folder, and this wait keeps two of them from running on it at once.
    ~DirectService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }

  private:
    // The -1 start value matters in the destructor: kill with pid -1 would signal every process
    // the user may signal, hence the check for a positive pid.
    pid_t pid_ = -1;
};

// Each test gets its own temporary folder, port and token. Members are initialised in declaration
// order, so dir must stay above the paths built from it. They are destroyed in reverse, so java
// goes before the folder does.
class EvidenceService : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path evidence = data / "evidence";
    std::uint16_t port = free_port();
    review_runtime::launch::OwnedJava java;
    // Empty until wait_ready fills it. Clients built by client() use this value together with
    // port.
    std::string token;

    void SetUp() override {
        fs::create_directories(data);
        // Has to run before the first easy handle and before a test starts a second thread.
        // Repeated calls in one process only raise a counter.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }

    // Returns a temporary that is built directly in the caller's variable, so the curl handle
    // keeps one owner. Copying a Client would clean up the same handle twice.
    Client client() { return Client(port, token); }

    // Waits until the status route answers READY; the token is read as the app reads it.
    bool wait_ready(std::chrono::milliseconds limit = 30s) {
        // Polls until the limit and treats an unreadable token, a refused connection and a status
        // other than 200 alike, as not ready yet. The token is read again on each pass because a
        // file from an earlier service may still be there at first.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto t = review_runtime::connection::read_token(evidence);
            if (t) {
                token = *t;
                Client c(port, token);
                // The empty header list sends no bearer token, so a 200 shows that the service is
                // up but not that the token just read is accepted.
                auto r = c.send("GET", "/v1/runtime/status", "", std::vector<std::string>{});
                if (r.status == 200) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // ensure_started reports a problem as a value, so nullopt means the start went through. Being
    // started is not being ready, hence the wait.
    void launch() {
        ASSERT_EQ(java.ensure_started(resources, data, evidence, port), std::nullopt);
        ASSERT_TRUE(wait_ready());
    }

    // A hand-made manifest over `texts`, one segment per inner list.
    std::pair<std::string, std::string> manifest(
        const std::vector<std::vector<std::pair<std::string, std::string>>>& segments) {
        // Returns the exact bytes together with their digest, which is the capture id. Callers
        // must upload these bytes unchanged, since even different spacing would give another
        // digest. The shared material yields M1.B1 and M2.B1 in the first segment and M3.B1 in the
        // second.
        json m = json::object();
        json segs = json::array();
        std::uint64_t tokens = 0;
        // Runs on across segments, so ids are unique in the whole manifest and not only within a
        // segment.
        std::uint64_t message = 0;
        for (const auto& seg : segments) {
            json refs = json::array();
            for (const auto& [label, text] : seg) {
                ++message;
                // Ids count from 1 while messageIndex counts from 0: the third text is M3.B1 with
                // messageIndex 2. The end offset is a length in UTF-8 bytes.
                refs.push_back({{"id", "M" + std::to_string(message) + ".B1"},
                                {"msgId", "m" + std::to_string(message)},
                                {"messageIndex", message - 1},
                                {"blockIndex", 0},
                                {"label", label},
                                {"start", 0},
                                {"end", text.size()},
                                {"tokens", 3},
                                {"sha256", sha_hex(text)}});
                // Each block counts as 3 tokens whatever its length, so three blocks give the 9
                // that the receipt and the preview are checked against.
                tokens += 3;
            }
            segs.push_back(refs);
        }
        m["schemaVersion"] = 2;
        // The history query of the end-to-end test finds the review by this agent and session
        // path, so the two places have to agree.
        m["agent"] = "claude";
        m["sessionPath"] = "/home/u/.claude/projects/p/s.jsonl";
        m["materialLimit"] = 1000000;
        m["inputTokens"] = tokens;
        m["omittedBlocks"] = 0;
        m["segments"] = segs;
        const std::string bytes = m.dump();
        return {bytes, sha_hex(bytes)};
    }

    // A wrong status is recorded without stopping the test. A body that is not JSON makes the
    // parse throw, which ends the test as a failure.
    json upload(Client& c, const std::string& bytes, const std::string& id) {
        auto r = c.post("/v1/evidence/snapshots/" + id, bytes);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
};

// The tool call closes the first segment and its result opens the second, both labelled with the
// same pairing number. The result is also marked as an error. The end-to-end test expects a
// passing tool_pairing and a concern under errors from exactly this layout.
const std::vector<std::vector<std::pair<std::string, std::string>>> material = {
    {{"selected · user · text", "please fix the failing test"},
     {"selected · assistant · tool_use · 配对 T0011223344556677", "{\"command\":\"make test\"}"}},
    {{"selected · user · tool_result · error · 配对 T0011223344556677", "1 test failed"}},
};

// Numbers the texts in the same order as manifest(), so each key is the id of the block holding
// that text. Both loops must change together, or submissions would no longer match the capture.
std::map<std::string, std::string> texts_of(
    const std::vector<std::vector<std::pair<std::string, std::string>>>& segments) {
    std::map<std::string, std::string> out;
    int n = 0;
    for (const auto& seg : segments)
        for (const auto& [label, text] : seg) out["M" + std::to_string(++n) + ".B1"] = text;
    return out;
}

TEST_F(EvidenceService, TokenIsInPlaceBeforeThePortAnswersAndEveryStatusCarriesTheProof) {
    fs::create_directories(evidence);
    // Plants a leftover token from an earlier run. If the port opened before the file was
    // replaced, the loop below would read this value.
    const std::string old_token(64, '0');
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the mode is changed.
    std::ofstream(evidence / "local-api.token") << old_token;
    ::chmod((evidence / "local-api.token").c_str(), 0600);
    // Started without launch(), because its wait for READY would skip the moment the port first
    // accepts, which is the one under test.
    ASSERT_EQ(java.ensure_started(resources, data, evidence, port), std::nullopt);

    // Whenever the port accepts, the token on disk is already the new one.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A bare connect succeeds as soon as the port listens, earlier than an HTTP answer would,
        // and the token is read straight after it.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            auto t = review_runtime::connection::read_token(evidence);
            ASSERT_TRUE(t.has_value()) << t.error();
            EXPECT_NE(*t, old_token);
            answered = true;
        }
        ::close(fd);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(answered);
    ASSERT_TRUE(wait_ready());
    struct stat st {};
    ASSERT_EQ(::stat(evidence.c_str(), &st), 0);
    // The test created this folder with default permissions, so under a usual umask the 0700 shows
    // that starting the service tightened them.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto c = client();
    const std::string challenge = "0123456789abcdef0123456789abcdef";
    // Sends the challenge without a bearer token: a caller can have the service prove itself
    // before handing the token over.
    auto status = c.send("GET", "/v1/runtime/status", "",
                         std::vector<std::string>{"X-Fennelwick-Challenge: " + challenge});
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(json::parse(status.body), json::parse(R"({"status":"READY"})"));
    std::vector<std::uint8_t> key;
    // The key is the 32 raw bytes behind the 64 hex digits and not the text: "1f" becomes the
    // single byte 31.
    for (std::size_t i = 0; i < 64; i += 2)
        key.push_back(std::stoi(token.substr(i, 2), nullptr, 16));
    // The signed text is the port, a colon and the challenge, so a proof made for one port does
    // not fit another.
    const std::string message = std::to_string(port) + ":" + challenge;
    unsigned char mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_len);
    const auto proof = util::hex_lower(std::span<const std::uint8_t>(mac, mac_len));
    // Looks for the digits anywhere in the headers, so this check does not depend on the header's
    // name, only on lowercase hex.
    EXPECT_NE(status.headers.find(proof), std::string::npos) << status.headers;

    // The application's own discovery proves the service and keeps that connection.
    auto found = review_runtime::discover(evidence, port);
    // Discovery returns a variant, and std::get on the wrong alternative would throw, so the kind
    // is asserted first.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<review_runtime::EvidenceProcess>>(found));
    auto endpoint = std::get<std::shared_ptr<review_runtime::EvidenceProcess>>(found);
    auto config = endpoint->request_with_timeout("GET", "/v1/review-model/config", "", 32768,
                                                 std::chrono::seconds(25));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->first, 200);
    EXPECT_TRUE(endpoint->usable());

    // Refusals: wrong host, wrong origin, wrong or missing token. No CORS headers anywhere.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    const std::string origin = "Origin: fennelwick://localhost";
    const std::string bearer = "Authorization: Bearer " + token;
    // Each refused case departs from the accepted set in one header. The last case sends the full
    // set and gets 200, which shows that the changed header caused the refusals. Host and Origin
    // problems answer 403, token problems 401.
    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    for (const auto& k : {
             Case{{"Host: localhost:" + std::to_string(port), origin, bearer}, 403},
             Case{{host, "Origin: http://evil.example", bearer}, 403},
             Case{{host, bearer}, 403},
             Case{{host, origin, "Authorization: Bearer " + std::string(64, 'f')}, 401},
             Case{{host, origin}, 401},
             Case{{host, origin, bearer}, 200},
         }) {
        auto r = c.send("GET", "/v1/review-model/config", "", k.headers);
        EXPECT_EQ(r.status, k.status) << k.headers[0];
        EXPECT_EQ(r.headers.find("Access-Control"), std::string::npos);
        // A refusal must still carry a JSON body with a code, not just a bare status.
        if (k.status != 200) {
            EXPECT_FALSE(code_of(r).starts_with("(no code")) << r.body;
        }
    }
    // Nothing configured: version 0.
    EXPECT_EQ(json::parse(c.get("/v1/review-model/config").body),
              json::parse(R"({"baseUrl":"","modelId":"","hasKey":false,"version":0})"));

    // Damaged, deep or oversized bodies get a problem answer and the service lives on.
    for (const std::string& bad : {std::string("{\"captureId\":"), std::string(60000, '['),
                                   std::string("{\"captureId\":1}")}) {
        // The three bodies fail in different ways: cut off in the middle, nested 60000 levels
        // deep, and valid JSON with a number where the id string belongs. All must end in the same
        // code, and the deep one must not bring the parser down.
        auto r = c.post("/api/reviews/preview", bad);
        EXPECT_EQ(r.status, 400) << bad.substr(0, 20);
        EXPECT_EQ(code_of(r), "INVALID_REQUEST");
    }
    // Here the size decides: 70000 spaces are no valid JSON either, yet the answer is 413 and not
    // 400.
    auto big = c.send("PUT", "/v1/review-model/config", std::string(70000, ' '));
    EXPECT_EQ(big.status, 413);

    // SIGTERM through the launcher ends it without the forced kill.
    const auto stopping = std::chrono::steady_clock::now();
    // Returns after the service has stopped, so the time measured covers the whole shutdown and
    // the log read next already holds the exit entry.
    java.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms);
    const auto log = slurp(evidence / "desktop-diagnostics.log");
    // Both log checks are needed: a missing FORCE_STOP alone would also hold for an empty log.
    EXPECT_EQ(log.find("FORCE_STOP"), std::string::npos) << log;
    EXPECT_NE(log.find("DESKTOP_RUNTIME_EXITED"), std::string::npos) << log;
}

// The steps build on each other: the upload makes the capture known, the stream creates the
// review, and the detail, history, progress and resume checks read that review back.
TEST_F(EvidenceService, AHandMadeCaptureIsReviewedEndToEnd) {
    launch();
    auto c = client();
    const auto [bytes, id] = manifest(material);
    auto receipt = upload(c, bytes, id);
    // Compared as text, which works because the JSON library sorts object keys when it dumps them.
    EXPECT_EQ(receipt.dump(),
              R"({"captureId":")" + id + R"(","missingLocations":[],"tokenCount":9})");
    // Uploading the same bytes again is accepted and yields a receipt once more. This time the raw
    // body goes through the application's own parser.
    auto strict =
        review_runtime::parse_review_receipt(c.post("/v1/evidence/snapshots/" + id, bytes).body);
    ASSERT_TRUE(strict.has_value());
    EXPECT_EQ(strict->capture_id, id);
    // An upload under another digest is refused.
    EXPECT_EQ(code_of(c.post("/v1/evidence/snapshots/" + std::string(64, 'a'), bytes)),
              "INVALID_CAPTURE");

    auto preview = json::parse(c.post("/api/reviews/preview", json{{"captureId", id}}.dump()).body);
    EXPECT_EQ(preview["promptVersion"], "execution-2-task");
    EXPECT_EQ(preview["segmentCount"], 2);
    EXPECT_EQ(preview["inputTokens"], 9);
    // Version 0 stands for no configured model, and the submission below has to name the same
    // number.
    EXPECT_EQ(preview["modelVersion"], 0);

    // The id is submitted in upper case and looked up in lower case. The final frame and the later
    // routes must use the lowercase form.
    const std::string request = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    const std::string lower = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    auto pending =
        c.get("/api/reviews/material?captureId=" + id + "&requestId=" + lower + "&resume=false");
    // Before the review exists the material is answered with 200; the same request with resume set
    // gives 201 once it is finished.
    ASSERT_EQ(pending.status, 200);
    EXPECT_EQ(json::parse(pending.body)["segments"].size(), 2u);

    review_runtime::reports::Submission sub{.capture_id = id,
                                            .model_version = 0,
                                            .prompt_version = "execution-2-task",
                                            .request_id = request,
                                            .texts = texts_of(material)};
    // Stale model version and altered text are refused before any frame.
    sub.model_version = 1;
    EXPECT_EQ(code_of(c.post("/api/reviews/stream", to_json(sub))), "REVIEW_PREVIEW_STALE");
    sub.model_version = 0;
    // The manifest holds the digest of "1 test failed", so the changed text no longer matches the
    // sha256 stored for M3.B1.
    sub.texts["M3.B1"] = "2 tests failed";
    EXPECT_EQ(code_of(c.post("/api/reviews/stream", to_json(sub))), "REVIEW_MATERIAL_MISMATCH");
    sub.texts = texts_of(material);
    sub.prompt_version = "execution-2";
    EXPECT_NE(c.post("/api/reviews/stream", to_json(sub)).status, 200);
    sub.prompt_version = "execution-2-task";

    // Returns only when the stream has ended, so the body holds all frames at once.
    auto stream = c.post("/api/reviews/stream", to_json(sub));
    ASSERT_EQ(stream.status, 200) << stream.body;
    EXPECT_NE(stream.headers.find("application/x-ndjson"), std::string::npos);
    // Without the closing newline getline would still hand out a cut-off last line as if it were
    // whole.
    ASSERT_TRUE(stream.body.ends_with("\n"));
    std::istringstream lines(stream.body);
    std::string line;
    int extractions = 0, assessments = 0, completed = 0;
    while (std::getline(lines, line)) {
        // Checked at the top of the loop, so any line that follows the completed frame fails,
        // whatever it contains.
        ASSERT_EQ(completed, 0) << "a line after the final frame";
        // getline drops the newline, so the 1 is added back to measure the line as it was sent.
        ASSERT_LE(line.size() + 1, 1052672u);
        auto frame = review_runtime::reports::parse_frame(line);
        ASSERT_TRUE(frame.has_value()) << line;
        if (auto* e = std::get_if<review_runtime::reports::Extraction>(&*frame)) {
            ++extractions;
            EXPECT_GT(e->total, 0u);
            EXPECT_LE(e->completed, e->total);
        } else if (std::get_if<review_runtime::reports::Assessment>(&*frame)) {
            ++assessments;
        } else if (auto* done = std::get_if<review_runtime::reports::CompletedFrame>(&*frame)) {
            EXPECT_EQ(done->request_id, lower);
            ++completed;
        } else {
            FAIL() << line;
        }
    }
    // One extraction per segment: the material has two, and the progress route must later report
    // the same total.
    EXPECT_EQ(extractions, 2);
    EXPECT_EQ(assessments, 6);
    EXPECT_EQ(completed, 1);
    // Relies on dimension and rating standing next to each other in the raw text. The concern
    // comes from the tool result labelled as an error.
    EXPECT_NE(stream.body.find(R"("dimension":"errors","rating":"concern")"), std::string::npos);
    // The call ends one segment and its result starts the next: the pair is whole.
    EXPECT_EQ(stream.body.find(R"("dimension":"tool_pairing","rating":"concern")"),
              std::string::npos);
    EXPECT_NE(stream.body.find(R"("dimension":"tool_pairing","rating":"pass")"), std::string::npos);

    auto detail = json::parse(c.get("/api/reviews/" + lower).body);
    EXPECT_EQ(detail["promptVersion"], "execution-2-task");
    EXPECT_EQ(detail["captureId"], id);
    auto history = json::parse(c.get("/api/"
                                     "reviews?agent=claude&sessionPath=%2Fhome%2Fu%2F.claude%"
                                     "2Fprojects%2Fp%2Fs.jsonl&limit=20")
                                   .body);
    // Exactly one entry, although several submissions were refused before: those left nothing in
    // the history.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(json::parse(c.get("/api/reviews?agent=codex&sessionPath=x").body).empty());
    auto progress = json::parse(c.get("/api/reviews/" + lower + "/progress").body);
    EXPECT_EQ(progress["state"], "COMPLETE");
    EXPECT_EQ(progress["extraction"]["total"], 2);
    EXPECT_EQ(code_of(c.get("/api/reviews/" + std::string("00000000-0000-4000-8000-000000000000"))),
              "REVIEW_NOT_FOUND");
    // Asking again for a finished review answers it with 201 when resuming.
    auto resumed =
        c.get("/api/reviews/material?captureId=" + id + "&requestId=" + lower + "&resume=true");
    EXPECT_EQ(resumed.status, 201);

    // Segments are counted from 1 here, so segment 2 is the second list of the material, whose
    // only block is M3.B1.
    auto background = json::parse(
        c.get("/api/reviews/background?captureId=" + id + "&segment=2&selection=false").body);
    EXPECT_EQ(background["segments"].size(), 1u);
    EXPECT_EQ(background["segments"][0][0]["id"], "M3.B1");
    EXPECT_EQ(background["sessionPath"], "/home/u/.claude/projects/p/s.jsonl");

    // Benchmarks round trip.
    auto saved = json::parse(c.post("/api/benchmarks", R"({"baseline":"a","candidate":"b"})").body);
    const std::string bench = saved["id"];
    EXPECT_EQ(json::parse(c.get("/api/benchmarks?offset=0&limit=30").body).size(), 1u);
    // A new benchmark starts with an empty list of judgments. The second read after the PUT shows
    // that the new list was stored and not merely echoed.
    EXPECT_EQ(json::parse(c.get("/api/benchmarks/" + bench + "/review").body)["judgments"],
              json::array());
    auto put = c.send("PUT", "/api/benchmarks/" + bench + "/review", R"({"judgments":[1]})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(json::parse(c.get("/api/benchmarks/" + bench + "/review").body)["judgments"],
              json::array({1}));
    EXPECT_EQ(code_of(c.get("/api/benchmarks/00000000-0000-4000-8000-000000000000/review")),
              "BENCHMARK_NOT_FOUND");

    // Files of the store are private.
    for (const auto& entry : fs::recursive_directory_iterator(evidence / "service")) {
        // Folders are skipped because they need the execute bit to be entered, so owner read and
        // write alone would be wrong for them.
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
    }
}

TEST_F(EvidenceService, ARunningReviewIsCancelledAndStreamFaultsAreServed) {
    fs::create_directories(data);
    {
        // The inner block ends this service before the loop below starts others on the same data
        // folder.
        DirectService service(data, port, {"--stream-fault=stall"});
        ASSERT_TRUE(wait_ready());
        auto c = client();
        const auto [bytes, id] = manifest(material);
        upload(c, bytes, id);
        const std::string request = "11111111-2222-4333-8444-555555555555";
        review_runtime::reports::Submission sub{.capture_id = id,
                                                .prompt_version = "execution-2-task",
                                                .request_id = request,
                                                .texts = texts_of(material)};
        // Set by the reader thread and polled by this one, hence atomic. The reply needs no lock,
        // because it is read only after join.
        std::atomic<bool> first_line{false};
        Reply stream;
        std::thread reader([&] {
            // A curl handle must not be used by two threads at once, and c is needed for progress
            // and cancel while this request is still open.
            Client own(port, token);
            stream = own.send("POST", "/api/reviews/stream", to_json(sub), std::nullopt,
                              [&](std::string_view) { first_line = true; });
        });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The first bytes show that the review is running. Cancelling earlier could hit a request
        // the service does not know yet and be answered as not found.
        while (!first_line && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(json::parse(c.get("/api/reviews/" + request + "/progress").body)["state"],
                  "PENDING");
        EXPECT_EQ(c.post("/api/reviews/" + request + "/cancel", "").status, 204);
        // Returns once the cancelled stream has closed; if it stayed open, the client's 60 second
        // limit would end the wait.
        reader.join();
        EXPECT_TRUE(stream.body.ends_with("{\"error\":\"REVIEW_CANCELLED\"}\n")) << stream.body;
        // Once cancelled, the review is no longer running, so a second cancel finds nothing.
        EXPECT_EQ(code_of(c.post("/api/reviews/" + request + "/cancel", "")), "REVIEW_NOT_FOUND");
    }
    // A null check means the fault has its own branch in the loop, which ends with continue. A new
    // entry without a check needs such a branch too, because calling an empty std::function
    // throws.
    struct Case {
        std::string fault;
        std::function<void(const Reply&)> check;
    };
    // The first four faults spoil the stream itself: its content type, a blank line at the start,
    // a blank line after the last frame, or an error line in place of all frames. The others
    // concern the receipt, the configuration, the proof and one route.
    const std::vector<Case> cases = {
        {"--stream-fault=type",
         [](const Reply& r) { EXPECT_EQ(r.headers.find("x-ndjson"), std::string::npos); }},
        {"--stream-fault=blank", [](const Reply& r) { EXPECT_TRUE(r.body.starts_with("\n")); }},
        {"--stream-fault=trailing", [](const Reply& r) { EXPECT_TRUE(r.body.ends_with("}\n\n")); }},
        {"--stream-fault=error",
         [](const Reply& r) { EXPECT_EQ(r.body, "{\"error\":\"REVIEW_MODEL_SERVICE_ERROR\"}\n"); }},
        {"--uppercase-receipt", nullptr},
        {"--config-without-version", nullptr},
        {"--bad-proof", nullptr},
        {"--route-status=/api/reviews=500", nullptr},
    };
    for (const auto& k : cases) {
        // Assigned before the service starts, since the constructor, wait_ready and client() all
        // read this member. A fresh port also avoids depending on how soon the last one can be
        // bound again.
        port = free_port();
        DirectService service(data, port, {k.fault});
        ASSERT_TRUE(wait_ready()) << k.fault;
        auto c = client();
        const auto [bytes, id] = manifest(material);
        auto receipt = c.post("/v1/evidence/snapshots/" + id, bytes);
        if (k.fault == "--uppercase-receipt") {
            std::string upper = id;
            // toupper is undefined for negative values, so the character passes through unsigned
            // char first.
            for (char& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_NE(receipt.body.find(upper), std::string::npos);
            // The two ids differ only in letter case. The parsed receipt keeps the spelling it was
            // sent, and the comparison is exact.
            EXPECT_FALSE(review_runtime::parse_review_receipt(receipt.body)->capture_id == id);
            continue;
        }
        if (k.fault == "--config-without-version") {
            EXPECT_FALSE(
                review_runtime::model::parse_model_config(c.get("/v1/review-model/config").body));
            continue;
        }
        // The switch names a path and the status to force on it, here 500 for the review list.
        if (k.fault == "--route-status=/api/reviews=500") {
            EXPECT_EQ(c.get("/api/reviews").status, 500);
            continue;
        }
        if (k.fault == "--bad-proof") {
            const std::string challenge(32, 'c');
            auto status = c.send("GET", "/v1/runtime/status", "",
                                 std::vector<std::string>{"X-Fennelwick-Challenge: " + challenge});
            // The search is case-sensitive, so the header name has to arrive in exactly this
            // spelling.
            EXPECT_NE(status.headers.find("X-fennelwick-proof"), std::string::npos);
            continue;
        }
        // The position in the table completes the last group to twelve digits, so the four
        // streamed cases end in 0 to 3. Each needs its own id because they share one data folder.
        // The subtraction works only while k is a reference into the vector.
        review_runtime::reports::Submission sub{
            .capture_id = id,
            .prompt_version = "execution-2-task",
            .request_id = "11111111-2222-4333-8444-55555555555" + std::to_string(&k - cases.data()),
            .texts = texts_of(material)};
        auto stream = c.post("/api/reviews/stream", to_json(sub));
        // These faults still answer 200; what is wrong lies in the headers or the body.
        EXPECT_EQ(stream.status, 200) << k.fault;
        k.check(stream);
    }
}

// The loopback fake provider: the model id chooses the answer.
class FakeProvider {
  public:
    // The handler is registered first, then the port is bound, then a thread starts listening. The
    // constructor returns only once the server is running, so base() is usable at once.
    FakeProvider() {
        server_.Post("/v1/chat/completions", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
            {
                // Handlers run on the server's own threads. The lock covers only the push, so the
                // slow answer does not hold up a caller of auth().
                std::lock_guard lock(mu_);
                auth_.push_back(req.get_header_value("Authorization"));
            }
            const auto model = json::parse(req.body)["model"].get<std::string>();
            if (model == "unauthorized") {
                res.status = 401;
            } else if (model == "missing") {
                res.status = 404;
            } else if (model == "limited") {
                res.status = 429;
                res.set_content(R"({"error":{"code":"rate_limit"}})", "application/json");
            } else if (model == "slow") {
                // Three times the 1000 ms the service is given below, so the service gives up
                // before the answer comes.
                std::this_thread::sleep_for(3s);
            } else if (model == "garbage") {
                res.set_content("<html>not json</html>", "text/html");
            } else if (model == "overflow") {
                // The error code in the body has to be read here: the test expects an exceeded
                // window and not a general failure.
                res.status = 400;
                res.set_content(R"({"error":{"code":"context_length_exceeded"}})",
                                "application/json");
            } else {
                // The model's answer is itself JSON text inside the content string, so it is
                // encoded twice. The id "X" belongs to no block and has to disappear from the
                // review.
                const std::string content =
                    R"({"assessments":[{"dimension":"from-model","rating":"pass","comment":"ok","evidenceIds":["M1.B1","X"]}]})";
                res.set_content(json{{"choices", {{{"message", {{"content", content}}}}}}}.dump(),
                                "application/json");
            }
        });
        // Binding before the thread starts makes the port known here, since listen_after_bind
        // blocks its thread until stop() is called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FakeProvider() {
        // Stop has to come first, because join would otherwise wait on a server that keeps
        // listening.
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    // Hands out a copy made under the lock, so the caller can loop over it while requests still
    // arrive.
    std::vector<std::string> auth() {
        std::lock_guard lock(mu_);
        return auth_;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::vector<std::string> auth_;
};

TEST_F(EvidenceService, ModelConfigurationRoundTripKeepsTheKeyInItsOwnFile) {
    // Declared before the service, so it is destroyed after it and the service does not lose its
    // provider while running.
    FakeProvider provider;
    DirectService service(data, port, {"--model-timeout-ms=1000"});
    ASSERT_TRUE(wait_ready());
    auto c = client();
    const std::string secret = "sk-test-0123456789";
    // An empty base means the fake provider. The action must be a word parse_key_action knows,
    // since its result is dereferenced unchecked.
    auto draft = [&](const std::string& model, const std::string& action,
                     std::optional<std::string> key, std::string base = "") {
        return review_runtime::model::to_json(review_runtime::model::ModelDraft{
            .base_url = base.empty() ? provider.base() : base,
            .model_id = model,
            .key_action = *review_runtime::model::parse_key_action(action),
            .api_key = key});
    };
    auto saved = c.send("PUT", "/v1/review-model/config", draft("good", "replace", secret));
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto config = review_runtime::model::parse_model_config(saved.body);
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->has_key);
    // The first save moves the version from 0 to 1, the number the review further down has to
    // name.
    EXPECT_EQ(config->version, 1u);
    EXPECT_EQ(saved.body.find(secret), std::string::npos);
    EXPECT_EQ(c.get("/v1/review-model/config").body.find(secret), std::string::npos);
    // The file holds the bare key without a newline, while the replies and model.json must not
    // contain it.
    EXPECT_EQ(slurp(evidence / "service/model.key"), secret);
    EXPECT_EQ(slurp(evidence / "service/model.json").find(secret), std::string::npos);

    struct Case {
        std::string model;
        long status;
        std::string code;
    };
    // Provider failures reach the caller as 502, and only the code tells them apart.
    for (const auto& k :
         {Case{"good", 200, ""}, Case{"unauthorized", 502, "REVIEW_MODEL_AUTH_FAILED"},
          Case{"missing", 502, "REVIEW_MODEL_NOT_FOUND"},
          Case{"limited", 502, "REVIEW_MODEL_RATE_LIMITED"},
          Case{"slow", 502, "REVIEW_MODEL_TIMEOUT"},
          Case{"garbage", 502, "REVIEW_MODEL_INVALID_RESPONSE"},
          Case{"overflow", 502, "REVIEW_WINDOW_EXCEEDED"}}) {
        // Tests a draft without saving it. The action "keep" sends no key, so the service has to
        // use the stored one, as the recorded Authorization values confirm.
        auto r = c.post("/v1/review-model/test", draft(k.model, "keep", std::nullopt));
        EXPECT_EQ(r.status, k.status) << k.model << " " << r.body;
        if (k.code.empty()) {
            EXPECT_EQ(r.body, R"({"ok":true})");
        } else {
            EXPECT_EQ(code_of(r), k.code) << k.model;
        }
    }
    for (const auto& a : provider.auth()) EXPECT_EQ(a, "Bearer " + secret);

    // The stored key is never sent to another origin without being given again.
    const auto elsewhere = "http://127.0.0.2:9/v1";
    EXPECT_EQ(
        code_of(c.post("/v1/review-model/test", draft("good", "keep", std::nullopt, elsewhere))),
        "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED");
    EXPECT_EQ(code_of(c.send("PUT", "/v1/review-model/config",
                             draft("good", "keep", std::nullopt, elsewhere))),
              "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED");
    // Giving the key along does not help here: this plain http address outside loopback is refused
    // as a configuration.
    EXPECT_EQ(code_of(c.send("PUT", "/v1/review-model/config",
                             draft("good", "replace", secret, "http://example.com/v1"))),
              "REVIEW_MODEL_INVALID_CONFIG");

    // A review with the configured model uses its assessments, filtered to the material's ids.
    const auto [bytes, id] = manifest(material);
    upload(c, bytes, id);
    // Version 1 still fits, so neither the draft tests nor the refused saves above changed the
    // stored configuration.
    review_runtime::reports::Submission sub{.capture_id = id,
                                            .model_version = 1,
                                            .prompt_version = "execution-2-task",
                                            .request_id = "22222222-3333-4444-8555-666666666666",
                                            .texts = texts_of(material)};
    auto stream = c.post("/api/reviews/stream", to_json(sub));
    // The provider named "M1.B1" and "X" as evidence; only the id found in the capture is left.
    EXPECT_NE(
        stream.body.find(
            R"({"assessment":{"dimension":"from-model","rating":"pass","comment":"ok","evidenceIds":["M1.B1"]}})"),
        std::string::npos)
        << stream.body;

    // Clearing has to remove the file as well as the flag, or the key would stay on disk.
    auto cleared = c.send("PUT", "/v1/review-model/config", draft("good", "clear", std::nullopt));
    EXPECT_FALSE(review_runtime::model::parse_model_config(cleared.body)->has_key);
    EXPECT_FALSE(fs::exists(evidence / "service/model.key"));
}

}  // namespace
