// The catalogue refresh against a local HTTPS server. Each test makes its own throwaway CA
// and server certificate; the refresh is told to trust exactly that CA, so TLS
// verification stays on throughout. Nothing here leaves the loopback interface.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "registry/commands.hpp"
#include "support/dispatch.hpp"
#include "usage/pricing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 32 * 1024 * 1024 bytes: the largest body the refresh must still accept. BodySizeBound tests this
// size and one byte more.
constexpr std::size_t kLimit = 33'554'432;

// ---- throwaway certificates ------------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context must know both certificates because some values are computed from them: "hash"
    // is derived from the subject's public key, and "keyid" is copied from the issuer's subject
    // key identifier. The key must therefore be set before extensions are added, and the CA must
    // be complete before it issues anything.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    // X509_add_ext appends a copy (-1 means at the end), so the local extension is still ours to
    // free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `signer` (self-signed when issuer is null).
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* signer, long serial) {
    Cert cert(X509_new());
    X509* c = cert.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    // Validity starts an hour ago and ends a day ahead, so the certificate is already valid when
    // the handshake follows moments later.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // A self-signed certificate names itself as issuer; otherwise the issuer's subject name is
    // copied so that chain building can match the two.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* ext_issuer = issuer ? issuer : c;
    if (issuer == nullptr) {
        add_ext(c, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(c, ext_issuer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(c, ext_issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c, ext_issuer, NID_key_usage, "critical,digitalSignature");
        add_ext(c, ext_issuer, NID_ext_key_usage, "serverAuth");
        add_ext(c, ext_issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(c, ext_issuer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers all the fields and extensions set above;
    // changing one afterwards would invalidate it.
    X509_sign(c, signer, EVP_sha256());
    return cert;
}

// The members are initialised in the order they are declared, and each initialiser uses earlier
// ones: the CA needs its key, and the server certificate needs the CA and both keys. Reordering
// them would read members that are not yet built. The serials 1 and 2 keep the two certificates of
// one issuer distinct.
struct TestPki {
    Key ca_key{EVP_EC_gen("P-256")};
    Cert ca{make_cert(ca_key.get(), "fennelwick test CA", nullptr, ca_key.get(), 1)};
    Key server_key{EVP_EC_gen("P-256")};
    Cert server{make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2)};

    // Writes only the CA certificate, which is all a client needs for trust. The assertion leaves
    // just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void write_ca(const fs::path& path) const {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_X509(f, ca.get());
        std::fclose(f);
    }
};

// ---- catalogue bodies ------------------------------------------------------------------

std::string catalog(std::initializer_list<std::pair<const char*, double>> models) {
    // Builds the smallest catalogue the refresh accepts, with the output price fixed at 1. For
    // {"m", 3} the result is
    // {"anthropic":{"models":{"m":{"cost":{"input":3.000000,"output":1}}}}}. Ids are pasted in
    // unescaped, so they must not contain quotes or backslashes.
    std::string out = R"({"anthropic":{"models":{)";
    bool first = true;
    for (const auto& [id, input] : models) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += id;
        out += R"(":{"cost":{"input":)" + std::to_string(input) + R"(,"output":1}})";
    }
    return out + "}}}";
}

// ---- the fixture -----------------------------------------------------------------------

class PricingRefresh : public ::testing::Test {
  protected:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "fw-refresh-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so it needs the string's own writable
        // buffer, which afterwards holds the real path.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_NO_FATAL_FAILURE(pki_.write_ca(dir_ / "ca.pem"));

        server_ = std::make_unique<httplib::SSLServer>(pki_.server.get(), pki_.server_key.get());
        ASSERT_TRUE(server_->is_valid());
        server_->set_tcp_nodelay(true);
        // One handler takes every GET and looks the path up in routes_, so tests can add or
        // replace routes while the server runs. Requests are counted before the lookup, which
        // means that unrouted paths, answered with 404, are counted too.
        server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler is copied out under the lock and run after it is released. A handler
            // that blocks, as some tests need, would otherwise also block route() and hits().
            Handler h;
            {
                std::lock_guard lock(mu_);
                ++hits_[req.path];
                if (auto it = routes_.find(req.path); it != routes_.end()) h = it->second;
            }
            if (h) {
                h(req, res);
            } else {
                res.status = 404;
            }
        });
        // Binding happens before the listener thread starts, so the chosen port is already known
        // when the source URLs are built below.
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        listener_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() is a no-op until the listener thread has entered its loop, and
        // a test that never reaches the server can get to TearDown before that
        // on a loaded machine: the join would then wait forever.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(server_->is_running());

        // Both sources live on the same server and are told apart by prefix: the first is
        // requested as /one/api/models, the second as /two/api.json. The data directory is moved
        // into the temporary one, so the cache starts out missing.
        const std::string origin = "https://127.0.0.1:" + std::to_string(port_);
        ::setenv("FENNELWICK_PRICING_MODELS_API", (origin + "/one").c_str(), 1);
        ::setenv("FENNELWICK_PRICING_CATALOG", (origin + "/two").c_str(), 1);
        ::setenv("FENNELWICK_PRICING_CA_BUNDLE", (dir_ / "ca.pem").c_str(), 1);
        ::setenv("FENNELWICK_DATA_DIR", (dir_ / "data").c_str(), 1);
        // The pricing state outlives a single test, so an error left by an earlier one is cleared
        // here. For the same reason tests compare the generation with a value read beforehand
        // instead of a fixed number.
        usage::pricing::set_last_error(std::nullopt);
    }

    void TearDown() override {
        // A background refresh may still be running. It has to finish before its server stops, its
        // environment variables vanish and its data directory is deleted.
        wait_until_idle();
        // TearDown also runs when SetUp stopped at a failed assertion, so the server may not exist
        // and the thread may never have started.
        if (server_) server_->stop();
        if (listener_.joinable()) listener_.join();
        for (const char* v : {"FENNELWICK_PRICING_MODELS_API", "FENNELWICK_PRICING_CATALOG",
                              "FENNELWICK_PRICING_CA_BUNDLE", "FENNELWICK_DATA_DIR"}) {
            ::unsetenv(v);
        }
        fs::remove_all(dir_);
    }

    void route(const std::string& path, Handler h) {
        std::lock_guard lock(mu_);
        routes_[path] = std::move(h);
    }
    void serve(const std::string& path, std::string body, int status = 200) {
        // The body is captured by value, so it lives as long as the route and can be served
        // repeatedly. Serving a path again replaces its earlier answer.
        route(path,
              [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
                  res.status = status;
                  res.set_content(body, "application/json");
              });
    }
    int hits(const std::string& path) {
        std::lock_guard lock(mu_);
        // A path that was never requested is inserted with a count of 0, so asking about it is
        // fine.
        return hits_[path];
    }

    // Polls until no refresh is in progress, and gives up silently after 60 seconds; callers that
    // need proof check the status themselves.
    static void wait_until_idle() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (usage::pricing::pricing_status().fetching &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }

    fs::path cache_file() const { return dir_ / "data" / "pricing" / "model-pricing-v5.json"; }

    fs::path dir_;
    // The server is given raw pointers into this object. Being declared earlier, it is destroyed
    // after the server.
    TestPki pki_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread listener_;
    int port_ = 0;
    // Guards routes_ and hits_, which the test thread and the server's request threads both use.
    std::mutex mu_;
    std::map<std::string, Handler> routes_;
    std::map<std::string, int> hits_;
};

TEST_F(PricingRefresh, FirstSourcePublishesCachesAndClearsTheError) {
    serve("/one/api/models", catalog({{"model-a", 3}, {"model-b", 15}}));
    // The second source is usable too, so its hit count of zero below shows that it is not asked
    // once the first has succeeded.
    serve("/two/api.json", catalog({{"never", 1}}));
    usage::pricing::set_last_error("old failure");
    const auto before = usage::pricing::pricing_status();

    const auto result = usage::pricing::refresh_blocking();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, 2u);
    EXPECT_EQ(hits("/two/api.json"), 0);

    const auto after = usage::pricing::pricing_status();
    EXPECT_TRUE(after.loaded);
    EXPECT_FALSE(after.fetching);
    EXPECT_EQ(after.last_error, std::nullopt);
    EXPECT_EQ(after.model_count, 2u);
    EXPECT_EQ(after.generation, before.generation + 1);

    // The cache holds the same table, is fresh, and no temporary file was left behind.
    const auto cached = usage::pricing::read_cache_file(cache_file());
    ASSERT_TRUE(cached);
    // The pair holds the table and a flag telling whether the file is still fresh.
    EXPECT_TRUE(cached->second);
    ASSERT_EQ(cached->first.size(), 2u);
    // Prices are scaled by one millionth on the way into the table: the catalogue's 15 is stored
    // as 15 * 1e-6.
    EXPECT_EQ(cached->first.at("model-b").input, 15 * 1e-6);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(cache_file().parent_path()), fs::directory_iterator()),
        1);
    std::ifstream in(cache_file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // These checks pin the file's layout byte for byte where it matters: the timestamp comes
    // first, then the data, with no spaces between tokens.
    EXPECT_TRUE(text.starts_with(R"({"timestamp_secs":)")) << text;
    EXPECT_NE(text.find(R"(,"data":{)"), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST_F(PricingRefresh, RedirectIsNotFollowedAndTheSecondSourceServes) {
    route("/one/api/models", [this](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location",
                       "https://127.0.0.1:" + std::to_string(port_) + "/moved/api/models");
    });
    // The redirect target would give a valid table of one model. A count of 3 with no hit here
    // proves that the table came from the second source instead.
    serve("/moved/api/models", catalog({{"moved", 1}}));
    serve("/two/api.json", catalog({{"x", 1}, {"y", 2}, {"z", 3}}));
    usage::pricing::set_last_error("old failure");

    const auto result = usage::pricing::refresh_blocking();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, 3u);
    EXPECT_EQ(hits("/moved/api/models"), 0);
    EXPECT_EQ(usage::pricing::pricing_status().last_error, std::nullopt);
}

TEST_F(PricingRefresh, BothSourcesFailingKeepsTheTableAndReportsEachSource) {
    // Puts a known table in place before the status is read, so that the unchanged generation and
    // the count of 1 below show that a failed refresh leaves it alone.
    usage::pricing::write_table({{"kept", usage::pricing::ModelCosts{1, 1, 1, 1, 0}}});
    const auto before = usage::pricing::pricing_status();
    serve("/two/api.json", "{not json");  // /one answers 404

    const auto result = usage::pricing::refresh_blocking();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("all pricing sources failed (models API: network: "))
        << result.error();
    EXPECT_NE(result.error().find("404"), std::string::npos) << result.error();
    EXPECT_TRUE(result.error().ends_with("; price catalog: parse: empty or malformed)"))
        << result.error();

    const auto after = usage::pricing::pricing_status();
    EXPECT_EQ(after.last_error, result.error());
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.model_count, 1u);
    EXPECT_FALSE(after.fetching);
    // The cache is written only from a successful download, so a failure must not create the file.
    EXPECT_FALSE(fs::exists(cache_file()));
}

// The second source has no route and answers 404, so every refresh here fails as a whole and its
// error text starts with the first source's message. That text shows which stage rejected the
// body: the status check, the UTF-8 check or the parser.
TEST_F(PricingRefresh, BodiesThatDoNotMakeATable) {
    struct Case {
        std::string body;
        int status;
        std::string message;  // for the first source
    };
    std::string not_utf8 = catalog({{"m", 1}});
    // Byte 0xFF can never occur in UTF-8. Inserted at index 10, inside the word "anthropic", it is
    // the first invalid byte, which is why the expected message names offset 10.
    not_utf8.insert(10, "\xff\xfe");
    const Case cases[] = {
        {not_utf8, 200,
         "models API: price catalog is not UTF-8: invalid UTF-8 sequence at byte offset 10"},
        {"[1,2]", 200, "models API: parse: empty or malformed"},
        {"", 200, "models API: parse: empty or malformed"},
        {R"({"anthropic":{"models":{"m":{"cost":{"input":-1,"output":1}}}}})", 200,
         "models API: parse: empty or malformed"},
        {catalog({{"m", 1}}), 204, "models API: parse: empty or malformed"},
        {catalog({{"m", 1}}), 302, "models API: unexpected HTTP 302"},
    };
    for (const auto& c : cases) {
        // Replaces the route left by the previous case, so one server covers them all.
        serve("/one/api/models", c.body, c.status);
        const auto result = usage::pricing::refresh_blocking();
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("all pricing sources failed (" + c.message + "; "))
            << result.error();
    }
}

TEST_F(PricingRefresh, BodySizeBound) {
    // 64 MiB through TLS can outlast the 20 s budget in a sanitizer build on a loaded machine.
    usage::pricing::test_seam::set_download_timeout(std::chrono::minutes(4));
    // The timeout is shared by the whole process. A destructor resets it even when an ASSERT
    // returns early, so later tests get the 20 seconds back.
    struct Restore {
        ~Restore() { usage::pricing::test_seam::set_download_timeout(std::chrono::seconds(20)); }
    } restore;
    std::string body = catalog({{"big", 1}});
    // Padding with spaces keeps the JSON valid, since whitespace may follow the value. Size alone
    // then decides between acceptance and refusal.
    body.resize(kLimit, ' ');
    serve("/one/api/models", body);
    // The extra space makes the body kLimit + 1 bytes. The first refresh never reaches this copy
    // because the first source already succeeds; only once both sources serve it does the whole
    // refresh fail.
    body.push_back(' ');
    serve("/two/api.json", body);

    const auto accepted = usage::pricing::refresh_blocking();
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(*accepted, 1u);

    serve("/one/api/models", body);
    const auto refused = usage::pricing::refresh_blocking();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "all pricing sources failed (models API: pricing response too large; "
              "price catalog: pricing response too large)");
}

TEST_F(PricingRefresh, UntrustedCertificateAndNoServerAreNetworkFailures) {
    // Trust a different CA: the handshake must fail.
    TestPki other;
    // The server keeps its certificate from pki_, so a client that trusts only this other CA
    // cannot verify it. Both CAs share the same name but not the same key, so the signature check
    // is what fails.
    ASSERT_NO_FATAL_FAILURE(other.write_ca(dir_ / "other-ca.pem"));
    ::setenv("FENNELWICK_PRICING_CA_BUNDLE", (dir_ / "other-ca.pem").c_str(), 1);
    serve("/one/api/models", catalog({{"m", 1}}));
    serve("/two/api.json", catalog({{"m", 1}}));
    auto result = usage::pricing::refresh_blocking();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("all pricing sources failed (models API: network: "))
        << result.error();
    // Verification fails during the handshake, before a request is sent, so the handler must not
    // have counted one.
    EXPECT_EQ(hits("/one/api/models"), 0);

    // Plain HTTP is refused outright, and a closed port fails fast.
    ::setenv("FENNELWICK_PRICING_MODELS_API", ("http://127.0.0.1:" + std::to_string(port_)).c_str(),
             1);
    ::setenv("FENNELWICK_PRICING_CATALOG", "https://127.0.0.1:1", 1);
    result = usage::pricing::refresh_blocking();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("(models API: network: "), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("; price catalog: network: "), std::string::npos)
        << result.error();
}

TEST_F(PricingRefresh, SecondRefreshWhileOneRunsIsRefused) {
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future can be copied, which the handler needs because std::function requires a
    // copyable callable.
    auto released = release.get_future().share();
    route("/one/api/models", [&, released](const httplib::Request&, httplib::Response& res) {
        // A promise can be set only once, so this handler must serve a single request. The route
        // is replaced before the last refresh of the test.
        entered.set_value();
        released.wait();
        res.set_content(catalog({{"slow", 1}}), "application/json");
    });
    const auto before = usage::pricing::pricing_status();

    // launch::async forces a separate thread. A deferred task would not start until get(), and the
    // wait below would time out.
    auto first = std::async(std::launch::async, [] { return usage::pricing::refresh_blocking(); });
    // Waiting for the handler guarantees that the first refresh is in the middle of its download
    // when the second is tried; without it the two could run in either order.
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

    const auto second = usage::pricing::refresh_blocking();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Pricing refresh is already running");
    const auto during = usage::pricing::pricing_status();
    EXPECT_TRUE(during.fetching);
    EXPECT_EQ(during.generation, before.generation);
    // The refusal goes back to the caller alone and is not stored as the last error, since the
    // running refresh may still succeed.
    EXPECT_EQ(during.last_error, std::nullopt);

    // Must come before first.get(): the handler waits for this signal, and get() waits for the
    // handler's answer.
    release.set_value();
    const auto result = first.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, 1u);
    EXPECT_FALSE(usage::pricing::pricing_status().fetching);
    EXPECT_EQ(usage::pricing::pricing_status().generation, before.generation + 1);

    // Once it has ended, a new refresh runs again.
    serve("/one/api/models", catalog({{"a", 1}, {"b", 1}}));
    const auto again = usage::pricing::refresh_blocking();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, 2u);
}

TEST_F(PricingRefresh, LinkedCacheDirectoryIsNeitherReadNorWritten) {
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "elsewhere");
    // The cache directory is a link to a real, writable directory, so only a check for links can
    // keep the cache out of it.
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "data" / "pricing");
    EXPECT_EQ(usage::pricing::cache_path(), std::nullopt);

    serve("/one/api/models", catalog({{"m", 1}}));
    const auto result = usage::pricing::refresh_blocking();
    ASSERT_TRUE(result.has_value()) << result.error();
    // Losing the cache does not fail the refresh: it still reports its table and merely leaves the
    // link's target empty.
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));

    // A plain file in its place is refused the same way; a missing one is fine.
    fs::remove(dir_ / "data" / "pricing");
    std::ofstream(dir_ / "data" / "pricing") << "x";
    EXPECT_EQ(usage::pricing::cache_path(), std::nullopt);
    // With nothing at the path, cache_path() gives the normal file name again, although the
    // directory does not exist yet.
    fs::remove(dir_ / "data" / "pricing");
    EXPECT_EQ(usage::pricing::cache_path(), cache_file());
}

// Dispatches one command of the application's table and waits for its answer.
host::Answer call(const std::string& name) {
    auto answer = test_support::dispatched(name, nlohmann::json::object(), nullptr, 60s);
    // A missing answer becomes an error value, so a test reports it like a failed command instead
    // of dereferencing nothing.
    return answer ? std::move(*answer) : std::unexpected("no answer");
}

TEST_F(PricingRefresh, CommandsAnswerTheCountTheErrorAndTheStatus) {
    // The first source has no route and fails with 404, so the count of 2 comes from the second.
    serve("/two/api.json", catalog({{"p", 1}, {"q", 2}}));
    const auto before = usage::pricing::pricing_status();

    const auto refreshed = call("refresh_pricing");
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    EXPECT_EQ(*refreshed, "2");
    const auto status = call("pricing_status");
    ASSERT_TRUE(status.has_value()) << status.error();
    // Comparing whole parsed objects ignores key order but fails on a missing, extra or renamed
    // key.
    EXPECT_EQ(
        nlohmann::json::parse(*status),
        nlohmann::json::parse(
            R"({"loaded":true,"fetching":false,"lastError":null,"modelCount":2,"generation":)" +
            std::to_string(before.generation + 1) + "}"));

    // An empty array is valid JSON but makes no table, so now both sources fail. The error is kept
    // in the status while the two models stay loaded.
    serve("/two/api.json", "[]");
    const auto failed = call("refresh_pricing");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("all pricing sources failed (models API: network: "))
        << failed.error();
    const auto after = nlohmann::json::parse(*call("pricing_status"));
    EXPECT_EQ(after["lastError"], failed.error());
    EXPECT_EQ(after["modelCount"], 2);
    EXPECT_EQ(after["loaded"], true);
}

// ---- start-up ----------------------------------------------------------------------------

std::string cache_body(std::int64_t age_secs, const char* model) {
    // The timestamp is counted back from the current time so that tests can state an age. At
    // second 1000000, an age of 100 is written as 999900; an age of 0 is as recent as possible.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return R"({"timestamp_secs":)" + std::to_string(now - age_secs) + R"(,"data":{")" + model +
           R"(":{"input":1,"output":1,"cache_write":1,"cache_read":1,"context":0}}})";
}

class PricingInit : public PricingRefresh {
  protected:
    void put(const char* name, const std::string& body) {
        // The directory is created on demand, so tests that never call this start without one.
        fs::create_directories(dir_ / "data" / "pricing");
        std::ofstream(dir_ / "data" / "pricing" / name) << body;
    }
    // Waits for the background refresh that init started to publish its table.
    void wait_for_generation(std::uint64_t generation) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Stops at the target or beyond it, and the assertion then demands the exact value, so a
        // surplus publication fails the test just as a missing one does.
        while (usage::pricing::pricing_status().generation < generation &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(usage::pricing::pricing_status().generation, generation);
        // The new table can become visible before the refresh has ended. Waiting for idle lets
        // callers inspect the cache file and hit counts after the work is over.
        wait_until_idle();
    }
};

TEST_F(PricingInit, FreshCacheIsPublishedWithoutDownload) {
    put("model-pricing-v5.json", cache_body(100, "cached"));
    // This older-version file is even more recent, but must not be chosen while the current one is
    // usable.
    put("model-pricing-v4.json", cache_body(0, "seed"));
    serve("/one/api/models", catalog({{"downloaded", 1}}));
    const auto before = usage::pricing::pricing_status();

    usage::pricing::init();
    const auto after = usage::pricing::pricing_status();
    EXPECT_TRUE(after.loaded);
    EXPECT_FALSE(after.fetching);
    EXPECT_EQ(after.model_count, 1u);
    EXPECT_EQ(after.generation, before.generation + 1);
    // A download started by mistake would run in the background. The pause gives it time to reach
    // the server before the hit count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hits("/one/api/models"), 0);
    EXPECT_EQ(usage::pricing::pricing_status().generation, before.generation + 1);
}

TEST_F(PricingInit, StaleCacheIsPublishedAndRefreshed) {
    // An age of 86400 seconds, one day, is past the freshness limit but still good enough to show
    // until the download arrives.
    put("model-pricing-v5.json", cache_body(86400, "cached"));
    serve("/one/api/models", catalog({{"d1", 1}, {"d2", 1}}));
    const auto before = usage::pricing::pricing_status();

    usage::pricing::init();
    // Only a lower bound is possible here, because the background refresh may already have
    // published as well. Publishing the cache is one step and the download is the second, hence
    // the + 2 below.
    EXPECT_GE(usage::pricing::pricing_status().generation, before.generation + 1);
    ASSERT_NO_FATAL_FAILURE(wait_for_generation(before.generation + 2));
    EXPECT_EQ(usage::pricing::pricing_status().model_count, 2u);
    EXPECT_EQ(hits("/one/api/models"), 1);
    // The new download replaced the stale cache.
    const auto cached = usage::pricing::read_cache_file(cache_file());
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->second);
    EXPECT_TRUE(cached->first.contains("d1"));
}

TEST_F(PricingInit, UnusableCurrentCacheFallsBackToASeedAndDownloads) {
    put("model-pricing-v5.json", "{broken");
    // Version 4 must win over version 3 although both are equally recent, which the snapshot check
    // confirms by model name.
    put("model-pricing-v4.json", cache_body(0, "seed-v4"));  // recent, still refreshed
    put("model-pricing-v3.json", cache_body(0, "seed-v3"));
    std::promise<void> release;
    auto released = release.get_future().share();
    route("/one/api/models", [released](const httplib::Request&, httplib::Response& res) {
        // Holding the answer back keeps the seed as the current table for as long as the test
        // needs, so the check below does not race with the download.
        released.wait();
        res.set_content(catalog({{"fresh", 1}}), "application/json");
    });
    const auto before = usage::pricing::pricing_status();

    usage::pricing::init();
    {
        // The seed is visible while the download is held back.
        const auto snap = usage::pricing::CatalogSnapshot::current();
        EXPECT_TRUE(snap.table.contains("seed-v4"));
        EXPECT_EQ(snap.table.size(), 1u);
    }
    // The download is released only after the block above has ended the snapshot's life, so the
    // snapshot is not held while the new table is published.
    release.set_value();
    ASSERT_NO_FATAL_FAILURE(wait_for_generation(before.generation + 2));
    EXPECT_TRUE(usage::pricing::CatalogSnapshot::current().table.contains("fresh"));
}

TEST_F(PricingInit, NoCacheAndNoNetworkReportsTheFailure) {
    ::setenv("FENNELWICK_PRICING_MODELS_API", "https://127.0.0.1:1", 1);
    ::setenv("FENNELWICK_PRICING_CATALOG", "https://127.0.0.1:1", 1);
    // A linked current cache is ignored like a missing one.
    put("real.json", cache_body(0, "linked"));
    fs::create_symlink(dir_ / "data" / "pricing" / "real.json",
                       dir_ / "data" / "pricing" / "model-pricing-v5.json");
    const auto before = usage::pricing::pricing_status();

    usage::pricing::init();
    // The link's target is a valid, recent cache, so following it would have published a table and
    // raised the generation.
    EXPECT_EQ(usage::pricing::pricing_status().generation, before.generation);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls the error instead of the generation, because a failed refresh never advances the
    // latter. SetUp cleared the error, so a value seen here comes from this start-up.
    while (!usage::pricing::pricing_status().last_error &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    wait_until_idle();
    const auto after = usage::pricing::pricing_status();
    ASSERT_TRUE(after.last_error);
    EXPECT_TRUE(after.last_error->starts_with("all pricing sources failed (models API: network: "))
        << *after.last_error;
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_FALSE(after.fetching);
}

}  // namespace
