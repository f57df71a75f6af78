/*
 * Finds the price of a model name in a shared table and turns token counts into dollars; it also
 * makes display labels from the same names. A lookup tries the name as given, then normalised
 * forms of it, and lookup_in finally accepts a shorter key that prefixes it; cost_of does the
 * arithmetic on the price found. cost_usd and cost_usd_strict read the shared table under its
 * shared lock at each call, while CatalogSnapshot copies it once and then prices without locking.
 * init fills the table from the cache and leaves any download to a background thread.
 */
#include "usage/pricing.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "usage/pricing_state.hpp"
#include "util/no_destructor.hpp"
#include "util/text.hpp"

namespace usage::pricing {

namespace detail {

State& state() {
    static util::NoDestructor<State> instance;
    return *instance;
}

}  // namespace detail

namespace {

using detail::state;

// Compared with the whole name, after date, "@" suffix and provider have been removed, and applied
// once: a target is not looked up again as a source.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAliases{{
    {"claude-opus-4.8", "claude-opus-4-8"},
    {"claude-opus-4.7", "claude-opus-4-7"},
    {"claude-opus-4.6", "claude-opus-4-6"},
    {"claude-opus-4.5", "claude-opus-4-5"},
    {"claude-sonnet-4.6", "claude-sonnet-4-6"},
    {"claude-sonnet-4.5", "claude-sonnet-4-5"},
    {"claude-haiku-4.5", "claude-haiku-4-5"},
    {"gpt-5-fast", "gpt-5"},
    {"gpt-5.2-low", "gpt-5"},
}};

constexpr std::array<std::string_view, 3> kLocalProviders{"local", "ollama", "custom"};

// The models whose mean price is charged when a model has no price of its own.
constexpr std::array<std::string_view, 3> kReferenceModels{"claude-sonnet-4-6", "claude-opus-4-7",
                                                           "claude-opus-4-8"};

// Mostly for names that claude_label turns down because the version stands before the family. The
// first hit wins, so "o3-mini-high" must meet "o3-mini" before it meets "o3".
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kLabelPrefixes{{
    {"claude-3-7-sonnet", "Sonnet 3.7"},
    {"claude-3-5-sonnet", "Sonnet 3.5"},
    {"codex-mini-latest", "Codex Mini"},
    {"claude-3-5-haiku", "Haiku 3.5"},
    {"claude-3-opus", "Opus 3"},
    {"o4-mini", "o4-mini"},
    {"o3-mini", "o3-mini"},
    {"o1-mini", "o1-mini"},
    {"o3-pro", "o3-pro"},
    {"o1-pro", "o1-pro"},
    {"o3", "o3"},
    {"o1", "o1"},
}};

// Folds only A to Z, so the result does not depend on the locale; bytes outside ASCII must be
// equal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_further_provider(std::string_view s) {
    for (std::string_view p : further_providers) {
        if (s == p) return true;
    }
    return false;
}

// Returns at least one part, even for an empty string, which is why callers may read parts[0]
// unchecked. Empty parts are kept: "a//b" gives "a", "" and "b". The parts are views into the
// argument's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

std::string_view last_segment(std::string_view s) {
    const auto slash = s.rfind('/');
    return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// base is the name without "@" suffix and date. candidate is the catalogue key to try after it,
// and stays absent for names under a local provider, which then match only by exact key.
struct Normalised {
    std::string base;
    std::optional<std::string> candidate;
};

// For "x/claude-sonnet-4.5-12345678@y" the base is "x/claude-sonnet-4.5" and the candidate
// "claude-sonnet-4-5". The "@" part has to go first, since the date is recognised only at the very
// end.
Normalised normalise(std::string_view model) {
    Normalised n;
    std::string_view base = model.substr(0, model.find('@'));
    n.base = strip_trailing_yyyymmdd(base).value_or(std::string(base));
    if (has_isolated_provider_prefix(n.base)) return n;
    if (auto ref = reference_model_id(n.base)) {
        n.candidate = std::move(ref);
    } else {
        n.candidate = resolve_alias(last_segment(n.base));
    }
    return n;
}

// The table's hash and comparison accept a string_view, so no string is built for the lookup. The
// pointer refers into the table: callers copy the prices out before the table can change.
const ModelCosts* find_exact(const PriceTable& table, std::string_view key) {
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

// Tries a short list of full names and never a prefix, so "gpt-5-codex-mini" is not priced from a
// table that has only "gpt-5". The list holds views into `model` and `n`, both of which outlive
// it.
std::optional<ModelCosts> strict_in(const PriceTable& table, std::string_view model) {
    if (model.empty() || table.empty()) return std::nullopt;
    const Normalised n = normalise(model);
    std::vector<std::string_view> names{model};
    auto add = [&](std::string_view name) {
        for (std::string_view seen : names) {
            if (seen == name) return;
        }
        names.push_back(name);
    };
    add(n.base);
    if (n.candidate) add(*n.candidate);

    for (std::string_view name : names) {
        if (const ModelCosts* hit = find_exact(table, name)) return *hit;
    }
    // A second pass, so that an exact hit on any of the names beats a hit gained by dropping
    // "-free".
    for (std::string_view name : names) {
        if (name.size() >= 5 && name.ends_with("-free")) {
            if (const ModelCosts* hit = find_exact(table, name.substr(0, name.size() - 5))) {
                return *hit;
            }
        }
    }
    return std::nullopt;
}

// Empty input is refused, so a doubled or trailing dash in a Claude name yields no version label.
bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Takes what follows "claude-": "opus-4-5" becomes "Opus 4.5". A missing version or a part that is
// not all digits gives no label, and short_name then tries the prefix table.
std::optional<std::string> claude_label(std::string_view rest) {
    const auto parts = split(rest, '-');
    std::string family;
    if (parts[0] == "sonnet") {
        family = "Sonnet";
    } else if (parts[0] == "haiku") {
        family = "Haiku";
    } else if (parts[0] == "opus") {
        family = "Opus";
    } else {
        return std::nullopt;
    }
    if (parts.size() < 2) return std::nullopt;
    std::string label = family + " ";
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!all_ascii_digits(parts[i])) return std::nullopt;
        if (i > 1) label += '.';
        label += parts[i];
    }
    return label;
}

// Takes what follows "gpt-": "5-codex-mini" becomes "GPT-5 Codex Mini".
std::optional<std::string> gpt_label(std::string_view rest) {
    const auto parts = split(rest, '-');
    if (parts[0].empty()) return std::nullopt;
    std::string label = "GPT-";
    label += parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        label += ' ';
        label += title_case(parts[i]);
    }
    return label;
}

std::string grok_label(std::string_view rest) {
    std::string label = "Grok Build";
    for (std::string_view part : split(rest, '-')) {
        label += ' ';
        label += title_case(part);
    }
    return label;
}

std::optional<std::string> prefix_label(std::string_view name) {
    // The rows are ordered from the longest prefix to the shortest.
    for (const auto& [prefix, label] : kLabelPrefixes) {
        if (name.starts_with(prefix)) return std::string(label);
    }
    return std::nullopt;
}

}  // namespace

// Nine characters are the dash and eight digits. Any eight digits are accepted; they are not
// checked to be a calendar date.
std::optional<std::string> strip_trailing_yyyymmdd(std::string_view name) {
    if (name.size() < 9) return std::nullopt;
    const std::string_view tail = name.substr(name.size() - 9);
    if (tail[0] != '-' || !all_ascii_digits(tail.substr(1))) return std::nullopt;
    return std::string(name.substr(0, name.size() - 9));
}

// Looks at the segments before the last one, in any letter case: "Ollama/gpt-5" qualifies, a model
// simply called "custom" does not.
bool has_isolated_provider_prefix(std::string_view name) {
    const auto segments = split(name, '/');
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        for (std::string_view local : kLocalProviders) {
            if (ascii_iequals(segments[i], local)) return true;
        }
    }
    return false;
}

// Only the last two segments count, so "x/deepseek/deepseek-chat" gives "deepseek/deepseek-chat".
// The provider must be spelt exactly as in further_providers.
std::optional<std::string> reference_model_id(std::string_view name) {
    const auto segments = split(name, '/');
    if (segments.size() < 2) return std::nullopt;
    const std::string_view provider = segments[segments.size() - 2];
    if (!is_further_provider(provider)) return std::nullopt;
    std::string id(provider);
    id += '/';
    id += segments.back();
    return id;
}

std::string resolve_alias(std::string_view name) {
    for (const auto& [from, to] : kAliases) {
        if (name == from) return std::string(to);
    }
    return std::string(name);
}

std::optional<ModelCosts> lookup_in(const PriceTable& table, std::string_view model) {
    if (model.empty() || table.empty()) return std::nullopt;
    if (const ModelCosts* hit = find_exact(table, model)) return *hit;
    const Normalised n = normalise(model);
    if (const ModelCosts* hit = find_exact(table, n.base)) return *hit;
    if (!n.candidate) return std::nullopt;

    // Longest key that is the candidate itself or a "-"-separated prefix of it: a variant
    // such as gpt-5-codex-mini is priced as gpt-5-codex before gpt-5.
    const std::string& candidate = *n.candidate;
    const ModelCosts* best = nullptr;
    std::size_t best_len = 0;
    // The table is unordered, so every key has to be seen. The result still does not depend on the
    // order, because two different prefixes of one candidate cannot have the same length. The dash
    // test keeps "gpt-5" from pricing "gpt-50", and the size test before it keeps the index in
    // range.
    for (const auto& [key, costs] : table) {
        const bool matches =
            key == candidate || (candidate.size() > key.size() && candidate.starts_with(key) &&
                                 candidate[key.size()] == '-');
        if (matches && (best == nullptr || key.size() > best_len)) {
            best = &costs;
            best_len = key.size();
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// Divides by the number of reference models found, not by three: input prices of 3 and 5 with the
// third model absent give 4. The context size of the result is 0, as a mean has none.
std::optional<ModelCosts> fallback_costs_in(const PriceTable& table) {
    if (table.empty()) return std::nullopt;
    ModelCosts sum;
    int present = 0;
    for (std::string_view ref : kReferenceModels) {
        const ModelCosts* c = find_exact(table, ref);
        if (c == nullptr) continue;
        sum.input += c->input;
        sum.output += c->output;
        sum.cache_write += c->cache_write;
        sum.cache_read += c->cache_read;
        ++present;
    }
    if (present == 0) return std::nullopt;
    const double n = present;
    return ModelCosts{sum.input / n, sum.output / n, sum.cache_write / n, sum.cache_read / n, 0};
}

// The order of operations is part of the contract: costs must come out identical, bit for
// bit, wherever they are computed. (This file is built without FMA contraction: ISO mode
// on a baseline x86-64 target.)
double cost_of(const ModelCosts& p, const types::UsageSummary& u) {
    const double input = static_cast<double>(u.input_tokens);
    const double output = static_cast<double>(u.output_tokens);
    const double reasoning = static_cast<double>(u.reasoning_output_tokens);
    const double cache_write = static_cast<double>(u.cache_creation_input_tokens);
    const double one_hour = static_cast<double>(u.cache_creation_1h_input_tokens);
    const double cache_read = static_cast<double>(u.cache_read_input_tokens);
    // One-hour cache writes cost 1.6 times the cache-write price; the factor is 1.6 - 1 as
    // computed in double arithmetic.
    constexpr double kOneHourSurcharge = 0.6000000000000001;

    double s = p.input * input;
    s = s + p.output * output;
    s = s + p.output * reasoning;
    s = s + p.cache_write * cache_write;
    // The one-hour tokens have already been charged the plain price as part of cache_write, so
    // only the surcharge is added. With 100 written tokens, 40 of them one-hour, the two terms
    // come to 100 + 24 = 124 times the price.
    s = s + (p.cache_write * one_hour) * kOneHourSurcharge;
    const double read = p.cache_read * cache_read;
    return read + s;
}

// A result of 0 can mean that no price was found as well as that nothing was used; cost_usd_strict
// keeps the two apart.
double cost_usd(std::string_view model, const types::UsageSummary& usage) {
    auto& st = state();
    {
        std::shared_lock lock(st.table_mutex);
        if (const auto prices = lookup_in(st.table, model)) return cost_of(*prices, usage);
    }
    std::optional<ModelCosts> fallback;
    {
        std::shared_lock lock(st.table_mutex);
        fallback = fallback_costs_in(st.table);
    }
    return fallback ? cost_of(*fallback, usage) : 0.0;
}

std::optional<double> cost_usd_strict(std::string_view model, const types::UsageSummary& usage) {
    auto& st = state();
    std::shared_lock lock(st.table_mutex);
    const auto prices = strict_in(st.table, model);
    if (!prices) return std::nullopt;
    return cost_of(*prices, usage);
}

CatalogSnapshot CatalogSnapshot::current() {
    CatalogSnapshot snap;
    {
        auto& st = state();
        std::shared_lock lock(st.table_mutex);
        snap.table = st.table;
    }
    // Computed from the copy after the lock is released, so writers wait only for the copying, and
    // fallback and table always come from the same state of the catalogue.
    snap.fallback = fallback_costs_in(snap.table);
    return snap;
}

void CatalogSnapshot::price(usage::types::CallRecord& call) const {
    using usage::types::PriceSource;
    if (call.count == 0) return;
    const auto& o = call.observed;
    const bool nothing_observed =
        !o.input && !o.output && !o.cache_read && !o.cache_creation && !o.reasoning;
    call.estimated = false;
    // A zero total alone is not enough: when some count was observed, the call goes on to the
    // lookup and gets the price source of its model.
    if (call.usage.total == 0 && nothing_observed) {
        call.cost_usd = 0.0;
        call.price_source = PriceSource::none;
        call.unpriced = table.empty();
        return;
    }
    if (const auto prices = lookup_in(table, call.model)) {
        call.cost_usd = cost_of(*prices, call.usage);
        call.price_source = PriceSource::catalogue;
        call.unpriced = false;
    } else if (fallback) {
        call.cost_usd = cost_of(*fallback, call.usage);
        call.price_source = PriceSource::fallback;
        call.unpriced = false;
    } else {
        call.cost_usd = 0.0;
        call.price_source = PriceSource::none;
        // Reached with neither a match nor a fallback. Tokens without a price make the call
        // unpriced, and so does an empty table, whatever the total.
        call.unpriced = call.usage.total != 0 || table.empty();
    }
}

// Upper-cases the first character, which may be several bytes long, and leaves the rest alone:
// "codex" becomes "Codex", "4o" stays as it is.
std::string title_case(std::string_view word) {
    if (word.empty()) return {};
    const util::Utf8Char first = util::decode_utf8(word, 0);
    std::string out = util::to_upper(word.substr(0, first.len));
    out.append(word.substr(first.len));
    return out;
}

// Traced for "a/claude-opus-4.5-12345678@b": the suffix, the date and the provider go, the alias
// gives "claude-opus-4-5", and the label is "Opus 4.5". Only the part up to the first slash is
// dropped. The views point into `stripped` and `name`, which must stay alive as long as they are
// used.
std::string short_name(std::string_view model) {
    std::string_view head = model.substr(0, model.find('@'));
    std::string stripped = strip_trailing_yyyymmdd(head).value_or(std::string(head));
    std::string_view unprefixed = stripped;
    if (const auto slash = unprefixed.find('/'); slash != std::string_view::npos) {
        unprefixed.remove_prefix(slash + 1);
    }
    const std::string name = resolve_alias(unprefixed);
    const std::string_view n = name;

    if (n.starts_with("claude-")) {
        if (auto label = claude_label(n.substr(7))) return *label;
    } else if (n.starts_with("gpt-")) {
        if (auto label = gpt_label(n.substr(4))) return *label;
    } else if (n.starts_with("grok-")) {
        return grok_label(n.substr(5));
    }
    // Also reached when a Claude or GPT name got no label above: "claude-3-5-sonnet" ends here as
    // "Sonnet 3.5". A name that no row covers is shown as it stands, after the clean-up.
    return prefix_label(n).value_or(name);
}

void write_json(util::json::Writer& w, const PricingStatus& status) {
    w.begin_object();
    w.key("loaded");
    w.boolean(status.loaded);
    w.key("fetching");
    w.boolean(status.fetching);
    w.key("lastError");
    if (status.last_error) {
        // Failure descriptions can quote bytes from the network or the file system.
        w.string(util::utf8_lossy(*status.last_error));
    } else {
        w.null();
    }
    w.key("modelCount");
    w.unsigned_integer(status.model_count);
    w.key("generation");
    w.unsigned_integer(status.generation);
    w.end_object();
}

// The fields are read one after another, not at one instant, so a refresh in progress can show a
// new count beside an older generation or error. The two locks are never held together. An empty
// table counts as not loaded.
PricingStatus pricing_status() {
    auto& st = state();
    PricingStatus status;
    {
        std::shared_lock lock(st.table_mutex);
        status.model_count = st.table.size();
    }
    status.loaded = status.model_count != 0;
    {
        std::lock_guard lock(st.error_mutex);
        status.last_error = st.last_error;
    }
    status.fetching = st.fetching.load(std::memory_order_acquire);
    status.generation = st.generation.load(std::memory_order_acquire);
    return status;
}

void init() {
    (void)state();
    bool need_download = true;
    if (const auto path = cache_path()) {
        if (auto current = read_cache_file(*path)) {
            // Even a stale table is published, so that prices are available while the download
            // runs.
            const bool fresh = current->second;
            write_table(std::move(current->first));
            need_download = !fresh;
        } else {
            // Seeds left by older releases: published, but always followed by a download.
            for (const char* seed : {"model-pricing-v4.json", "model-pricing-v3.json"}) {
                // The newer seed is tried first and the first readable one ends the search.
                // need_download stays true whatever its age.
                if (auto old = read_cache_file(path->parent_path() / seed)) {
                    write_table(std::move(old->first));
                    break;
                }
            }
        }
    }
    if (!need_download) return;
    // The download can block for many seconds, so it gets its own thread, which nobody joins and
    // which may outlive this call. The std::thread constructor throws system_error when no thread
    // can be started, and that ends the process.
    try {
        std::thread([] { (void)refresh_blocking(); }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace usage::pricing
