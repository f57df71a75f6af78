// The price catalogue: download, conversion, cache file and publication of the table.

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "history/roots.hpp"
#include "usage/pricing.hpp"
#include "usage/pricing_state.hpp"
#include "util/curl_global.hpp"
#include "util/durable_file.hpp"
#include "util/env.hpp"
#include "util/io.hpp"
#include "util/json_writer.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"

namespace usage::pricing {

namespace {

namespace fs = std::filesystem;
using detail::state;

// Downloads and cache files alike are bounded; reads stop one byte past the bound.
constexpr std::size_t kMaxBytes = 33'554'432;
// A cached table is fresh only while its age is strictly below this: 86,399 seconds passes, 86,400
// does not.
constexpr std::int64_t kFreshSeconds = 86'400;
constexpr long kTimeoutMs = 20'000;

// Tests that move tens of MiB through an instrumented build on a busy machine
// stretch it; the application always uses kTimeoutMs.
std::atomic<long> g_timeout_ms{kTimeoutMs};

constexpr const char* kCacheFileName = "model-pricing-v5.json";

// The order matters: these models share bare ids as keys, and a later provider overwrites an
// earlier one's entry for the same id.
constexpr std::array<const char*, 4> kMainProviders{"anthropic", "openai", "xai", "google"};
// Consulted only for bare ids still absent after the main providers; between these two, the first
// with a usable entry wins.
constexpr std::array<const char*, 2> kGapFillingProviders{"opencode", "opencode-go"};

struct Source {
    const char* label;
    const char* origin_variable;  // overrides the origin (scheme, host and port)
    const char* path;
};

// Tried in this order by refresh_blocking() until one yields a non-empty table. The label prefixes
// that source's error message.
constexpr std::array<Source, 2> kSources{{
    {"models API", "FENNELWICK_PRICING_MODELS_API", "/api/models"},
    {"price catalog", "FENNELWICK_PRICING_CATALOG", "/api.json"},
}};
constexpr const char* kDefaultOrigin = "https://models.dev";

// Configuration comes from the environment; an empty value counts as unset.
std::optional<std::string> env(const char* name) {
    return util::env_path(name);
}

// ---- catalogue conversion ------------------------------------------------------------

std::optional<double> valid_price(const nlohmann::json& cost, const char* key) {
    // An absent, non-numeric, infinite or negative price all give nullopt, and the caller decides
    // what that means: parse_catalog_entry() drops the model for input and output, but takes 0 for
    // the cache prices.
    const auto it = cost.find(key);
    if (it == cost.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < 0.0) return std::nullopt;  // -0.0 < 0.0 is false: accepted
    return v;
}

// Output is text unless the entry lists its output modalities and "text" is not among them.
bool has_text_output(const nlohmann::json& entry) {
    if (!entry.is_object()) return true;
    const auto modalities = entry.find("modalities");
    if (modalities == entry.end() || !modalities->is_object()) return true;
    const auto output = modalities->find("output");
    if (output == modalities->end() || !output->is_array()) return true;
    // An empty output array falls through the loop to false, unlike a missing one, which counts as
    // text.
    for (const auto& item : *output) {
        if (item.is_string() && item.get_ref<const std::string&>() == "text") return true;
    }
    return false;
}

// The returned pointer refers into the document, so it must not outlive it.
const nlohmann::json* models_of(const nlohmann::json& document, std::string_view provider) {
    const auto p = document.find(provider);
    if (p == document.end() || !p->is_object()) return nullptr;
    const auto models = p->find("models");
    if (models == p->end() || !models->is_object()) return nullptr;
    return &*models;
}

// ---- cache file ----------------------------------------------------------------------

std::int64_t now_secs() {
    // Negative when the system clock stands before 1970; write_cache() and read_cache_file() each
    // handle that case before converting to unsigned.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads a regular file (never through a link) of at most kMaxBytes.
std::optional<std::string> read_bounded_file(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a link fails the S_ISREG test here, and an oversized file is
    // turned away without being opened.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxBytes) {
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail if a link has taken the file's place, and O_NONBLOCK keeps it
    // from hanging if a FIFO has.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // The entry may have been swapped between lstat and open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // st now describes the opened file, because fstat overwrote what lstat had found.
    auto bytes = util::read_bounded(fd, kMaxBytes, static_cast<std::size_t>(st.st_size));
    ::close(fd);
    // A file that grew past the bound after the size check shows up here as one byte too many and
    // is rejected rather than parsed truncated.
    if (!bytes || bytes->size() > kMaxBytes) return std::nullopt;
    return std::move(*bytes);
}

// Stricter than parse_catalog_entry(): all four prices must be present as numbers, and one nullopt
// makes parse_cache() reject the whole file.
std::optional<ModelCosts> cached_costs(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    ModelCosts c;
    const std::pair<const char*, double*> prices[] = {{"input", &c.input},
                                                      {"output", &c.output},
                                                      {"cache_write", &c.cache_write},
                                                      {"cache_read", &c.cache_read}};
    for (const auto& [key, field] : prices) {
        const auto it = v.find(key);
        if (it == v.end() || !it->is_number()) return std::nullopt;
        *field = it->get<double>();
    }
    // The context may be missing, which leaves the default of ModelCosts, but a present one must
    // be a non-negative integer of at most 4,294,967,295. A value such as -1 or 200000.5
    // invalidates the entry.
    if (const auto it = v.find("context"); it != v.end()) {
        if (!it->is_number_unsigned()) return std::nullopt;
        const auto context = it->get<std::uint64_t>();
        if (context > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        c.context = static_cast<std::uint32_t>(context);
    }
    return c;
}

struct CacheContents {
    std::uint64_t timestamp_secs;
    PriceTable table;
};

// All or nothing: a single malformed entry yields nullopt, so a partly readable cache never
// becomes a partial price table.
std::optional<CacheContents> parse_cache(std::string_view text) {
    // The two top-level members may each appear only once.
    std::set<std::string> top_keys;
    bool duplicate = false;
    // The finished document keeps one value per key, so repeats can only be noticed while parsing.
    // Depth 1 means the members of the outermost object; model ids and price names lie deeper and
    // are not checked.
    const nlohmann::json::parser_callback_t callback =
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (event == nlohmann::json::parse_event_t::key && depth == 1) {
                if (!top_keys.insert(parsed.get<std::string>()).second) duplicate = true;
            }
            // Returning true keeps the element; false would drop it from the document.
            return true;
        };
    // With exceptions off, malformed text comes back as a discarded value, which the next check
    // catches.
    const auto doc = nlohmann::json::parse(text, callback, /*allow_exceptions=*/false);
    if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

    const auto ts = doc.find("timestamp_secs");
    const auto data = doc.find("data");
    if (ts == doc.end() || !ts->is_number_unsigned() || data == doc.end() || !data->is_object()) {
        return std::nullopt;
    }
    CacheContents out{ts->get<std::uint64_t>(), {}};
    out.table.reserve(data->size());
    for (const auto& [key, value] : data->items()) {
        auto costs = cached_costs(value);
        if (!costs) return std::nullopt;
        out.table.insert_or_assign(key, *costs);
    }
    return out;
}

// The key names and number types must stay in step with parse_cache() and cached_costs(), which
// read this text back. Prices are written as held in the table, per token.
std::string serialize_cache(std::uint64_t timestamp_secs, const PriceTable& table) {
    std::string out;
    out.reserve(64 + table.size() * 128);
    {
        util::json::Writer w(out);
        w.begin_object();
        w.key("timestamp_secs");
        w.unsigned_integer(timestamp_secs);
        w.key("data");
        w.begin_object();
        for (const auto& [key, c] : table) {
            w.key_text(key);
            w.begin_object();
            w.key("input");
            w.floating(c.input);
            w.key("output");
            w.floating(c.output);
            w.key("cache_write");
            w.floating(c.cache_write);
            w.key("cache_read");
            w.floating(c.cache_read);
            w.key("context");
            w.unsigned_integer(c.context);
            w.end_object();
        }
        w.end_object();
        w.end_object();
    }
    return out;
}

// Failures are deliberately silent: a cache that cannot be written only costs a download
// at the next start.
void write_cache(const PriceTable& table) {
    const auto target = cache_path();
    if (!target) return;
    std::error_code ec;
    // cache_path() accepts a missing directory, so it is created here; one that already exists is
    // no error.
    fs::create_directories(target->parent_path(), ec);
    if (ec) return;
    const std::int64_t now = now_secs();
    // The timestamp is read back as unsigned, so a clock before 1970 is stored as 0.
    const std::string body = serialize_cache(now > 0 ? static_cast<std::uint64_t>(now) : 0, table);
    // read_bounded_file() would refuse a larger file, so writing it would only replace a usable
    // cache with an unusable one.
    if (body.size() > kMaxBytes) return;
    util::DurableWriteOptions options;
    // Repeats the directory check whenever the writer asks, so the answer turns false if the
    // pricing entry has meanwhile become a link or a plain file.
    options.proceed = [] { return cache_path().has_value(); };
    (void)util::write_file_durably(*target, body, options);
}

// ---- download ------------------------------------------------------------------------

void ensure_curl() {
    (void)util::curl_ready();
}

struct Body {
    std::string bytes;
    bool too_large = false;
};

// Called by libcurl for each chunk received, with the Body set as CURLOPT_WRITEDATA. Returning
// anything other than the chunk's size ends the transfer with an error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // The subtraction cannot wrap, since this check keeps the stored size at or below kMaxBytes.
    // With 33,554,000 bytes held, a chunk of 432 still fits and one of 433 aborts.
    if (n > kMaxBytes - body->bytes.size()) {
        body->too_large = true;
        return 0;  // aborts the transfer
    }
    body->bytes.append(data, n);
    return n;
}

// The client's own account of the failure when it gave one, else the generic text.
std::string describe(CURLcode code, const char* detail) {
    std::string_view d = detail != nullptr ? detail : "";
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    if (d.empty()) return curl_easy_strerror(code);
    return std::string(d);
}

// Where a body is not UTF-8, in words.
std::optional<std::string> utf8_error(std::string_view s) {
    // The fast check settles the usual case; the character loop runs only on bad input, to find
    // the offset. For the bytes 'a', 'b', 0xFF it reports offset 2.
    if (simdjson::validate_utf8(s.data(), s.size())) return std::nullopt;
    for (std::size_t i = 0; i < s.size();) {
        const util::Utf8Char c = util::decode_utf8(s, i);
        if (!c.valid) return fmt::format("invalid UTF-8 sequence at byte offset {}", i);
        i += c.len;
    }
    return "invalid UTF-8 sequence";
}

// GETs one source. On failure the message names what went wrong, without the source label.
std::expected<std::string, std::string> fetch(const std::string& url) {
    ensure_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected("network: cannot create an HTTP client");

    Body body;
    char error[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // This also binds an origin taken from the environment: one with plain http fails.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are not followed, so a 3xx ends with CURLE_OK and is turned into an error by the
    // status check after the transfer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
    // The limit spans the whole transfer, connecting included, not just idle time.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, g_timeout_ms.load(std::memory_order_relaxed));
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Makes a status of 400 or above end in CURLE_HTTP_RETURNED_ERROR instead of delivering the
    // error page as a body.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto bundle = env("FENNELWICK_PRICING_CA_BUNDLE")) {
        // Exactly this bundle: the built-in roots are not consulted.
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
        // CAINFO alone would leave a default certificate directory in force. The bundle string may
        // go out of scope afterwards because libcurl copies it.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    const CURLcode rc = curl_easy_perform(h);
    // Stays 0 when no response arrived, as with a refused connection, so such failures are
    // reported as "network".
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const bool success_status = status >= 200 && status <= 299;

    // An abort by collect() also sets rc to an error; it is let through so that the size message
    // below is used instead of libcurl's write error.
    if (rc != CURLE_OK && !body.too_large) {
        // Headers arrived with a success status, so the transfer broke off in the body.
        if (success_status && rc != CURLE_HTTP_RETURNED_ERROR) {
            return std::unexpected("read body: " + describe(rc, error));
        }
        return std::unexpected("network: " + describe(rc, error));
    }
    // Checked before the size, so an oversized 302 is reported as "unexpected HTTP 302".
    if (!success_status) return std::unexpected(fmt::format("unexpected HTTP {}", status));
    if (body.too_large) return std::unexpected("pricing response too large");
    if (auto bad = utf8_error(body.bytes)) {
        return std::unexpected("price catalog is not UTF-8: " + *bad);
    }
    // The explicit move is needed: a member of a local is not moved implicitly on return.
    return std::move(body.bytes);
}

std::expected<PriceTable, std::string> table_from_source(const Source& source) {
    // Only the origin is replaced; the source's own path is still appended, so the value should
    // carry no trailing slash.
    const std::string origin = env(source.origin_variable).value_or(kDefaultOrigin);
    auto body = fetch(origin + source.path);
    if (!body) return std::unexpected(fmt::format("{}: {}", source.label, body.error()));
    const auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
    // The parsed document owns copies of its strings, so up to 32 MiB of raw text can be freed
    // before the table is built.
    body->clear();
    body->shrink_to_fit();
    if (doc.is_discarded() || !doc.is_object()) {
        return std::unexpected(fmt::format("{}: parse: empty or malformed", source.label));
    }
    PriceTable table = table_from_catalog(doc);
    // An empty result counts as a failure, so the next source is tried and the published table is
    // not replaced by nothing.
    if (table.empty()) {
        return std::unexpected(fmt::format("{}: parse: empty or malformed", source.label));
    }
    return table;
}

}  // namespace

// Gives the cache file's path without requiring that the file exists. A missing directory is
// accepted, but a link or another non-directory in its place gives nullopt, which disables
// writing.
std::optional<fs::path> cache_path() {
    const fs::path dir = history::app_data_dir() / "pricing";
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::nullopt;
    } else if (!S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return dir / kCacheFileName;
}

// The bool tells whether the table is fresh. A stale table is still returned, leaving the choice
// to the caller; nullopt means unreadable or malformed.
std::optional<std::pair<PriceTable, bool>> read_cache_file(const fs::path& path) {
    const auto bytes = read_bounded_file(path);
    if (!bytes) return std::nullopt;
    auto contents = parse_cache(*bytes);
    if (!contents) return std::nullopt;
    const std::int64_t now = now_secs();
    bool fresh = false;
    if (now >= 0) {
        const auto n = static_cast<std::uint64_t>(now);
        // A timestamp in the future gives age 0 instead of wrapping: written at 1,000 and read at
        // 900, the table counts as fresh.
        const std::uint64_t age = n > contents->timestamp_secs ? n - contents->timestamp_secs : 0;
        fresh = age < static_cast<std::uint64_t>(kFreshSeconds);
    }
    return std::make_pair(std::move(contents->table), fresh);
}

void write_table(PriceTable table) {
    auto& st = state();
    PriceTable old;
    {
        std::unique_lock lock(st.table_mutex);
        // Moving the old contents out first leaves nothing to free in the assignment below, so
        // lookups wait only for a few pointer moves.
        old.swap(st.table);
        st.table = std::move(table);
        // Raised under the same lock as the swap, so a reader holding the shared lock sees a
        // generation that matches the table.
        st.generation.fetch_add(1, std::memory_order_acq_rel);
    }
    // The old table is freed after the lock is released.
}

void set_last_error(std::optional<std::string> message) {
    auto& st = state();
    std::lock_guard lock(st.error_mutex);
    st.last_error = std::move(message);
}

// Requires valid input and output prices; everything else is optional. An input price of 3 per
// million tokens becomes 0.000003 per token.
std::optional<ModelCosts> parse_catalog_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto cost = entry.find("cost");
    if (cost == entry.end() || !cost->is_object()) return std::nullopt;
    const auto input = valid_price(*cost, "input");
    const auto output = valid_price(*cost, "output");
    if (!input || !output) return std::nullopt;

    // Per million tokens -> per token; multiplied (not divided) so that every consumer of
    // the cache computes identical prices.
    constexpr double kPerToken = 1e-6;
    ModelCosts c;
    c.input = *input * kPerToken;
    c.output = *output * kPerToken;
    c.cache_write = valid_price(*cost, "cache_write").value_or(0.0) * kPerToken;
    c.cache_read = valid_price(*cost, "cache_read").value_or(0.0) * kPerToken;

    if (const auto limit = entry.find("limit"); limit != entry.end() && limit->is_object()) {
        if (const auto context = limit->find("context");
            context != limit->end() && context->is_number_unsigned()) {
            const auto v = context->get<std::uint64_t>();
            // A context too large for 32 bits is ignored and the prices are kept, whereas
            // cached_costs() rejects the entry.
            if (v <= std::numeric_limits<std::uint32_t>::max()) {
                c.context = static_cast<std::uint32_t>(v);
            }
        }
    }
    return c;
}

// Fills the table in three passes whose order decides conflicts: main providers under bare ids,
// then the gap fillers, then the further providers under "provider/id".
PriceTable table_from_catalog(const nlohmann::json& document) {
    PriceTable table;
    table.reserve(128);
    if (!document.is_object()) return table;
    // Object members iterate in ascending key order.
    for (const char* provider : kMainProviders) {
        const auto* models = models_of(document, provider);
        if (models == nullptr) continue;
        for (const auto& [id, entry] : models->items()) {
            // An entry that does not parse leaves an earlier provider's price for the same id in
            // place.
            if (auto costs = parse_catalog_entry(entry)) table.insert_or_assign(id, *costs);
        }
    }
    for (const char* provider : kGapFillingProviders) {
        const auto* models = models_of(document, provider);
        if (models == nullptr) continue;
        for (const auto& [id, entry] : models->items()) {
            if (table.contains(id)) continue;
            if (auto costs = parse_catalog_entry(entry)) table.emplace(id, *costs);
        }
    }
    for (const std::string_view provider : further_providers) {
        const auto* models = models_of(document, provider);
        if (models == nullptr) continue;
        for (const auto& [id, entry] : models->items()) {
            // Only this pass filters by output; the providers under bare ids keep models without
            // text output.
            if (!has_text_output(entry)) continue;
            if (auto costs = parse_catalog_entry(entry)) {
                // Model "m1" of provider "p" is stored as "p/m1", so it cannot displace a plain
                // "m1".
                table.insert_or_assign(fmt::format("{}/{}", provider, id), *costs);
            }
        }
    }
    return table;
}

void test_seam::set_download_timeout(std::chrono::milliseconds timeout) {
    // Read once per fetch, so a transfer already running keeps its old limit.
    g_timeout_ms.store(static_cast<long>(timeout.count()), std::memory_order_relaxed);
}

// Runs on the calling thread and blocks for up to one timeout per source. The first source that
// yields a table is cached, published and counted; the error slot is set only when all of them
// fail.
std::expected<std::uint64_t, std::string> refresh_blocking() {
    auto& st = state();
    // exchange returns the previous value: true means another refresh owns the flag. Returning
    // before ClearFetching exists leaves that owner's flag alone.
    if (st.fetching.exchange(true, std::memory_order_acq_rel)) {
        return std::unexpected("Pricing refresh is already running");
    }
    // Cleared on every way out, so that a failure can never block later refreshes.
    struct ClearFetching {
        detail::State& st;
        ~ClearFetching() { st.fetching.store(false, std::memory_order_release); }
    } clear{st};

    std::vector<std::string> failures;
    for (const Source& source : kSources) {
        std::expected<PriceTable, std::string> table;
        try {
            table = table_from_source(source);
        } catch (const std::exception& e) {
            // An exception counts as this source's failure, so the next one still gets its turn.
            table = std::unexpected(fmt::format("{}: {}", source.label, e.what()));
        }
        if (!table) {
            failures.push_back(std::move(table.error()));
            continue;
        }
        try {
            write_cache(*table);
        } catch (const std::exception&) {
            // The cache is an aid; the downloaded table is still good.
        }
        set_last_error(std::nullopt);
        // Taken before the move below, after which the table's contents are unspecified.
        const std::uint64_t count = table->size();
        write_table(std::move(*table));
        return count;
    }

    std::string message = fmt::format("all pricing sources failed ({})", fmt::join(failures, "; "));
    set_last_error(message);
    return std::unexpected(std::move(message));
}

}  // namespace usage::pricing
