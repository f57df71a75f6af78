#pragma once

// Model prices: the process-wide price table (downloaded from the public model-price
// catalogues and cached in the application data directory), model-name matching, the cost
// formula and the short display label of a model.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "types/listing.hpp"
#include "usage/types.hpp"
#include "util/hash.hpp"
#include "util/json_writer.hpp"

namespace usage::pricing {

// Prices of one model in USD per token.
struct ModelCosts {
    double input = 0.0;
    double output = 0.0;  // reasoning tokens are charged at this price too
    double cache_write = 0.0;
    double cache_read = 0.0;
    std::uint32_t context = 0;  // context window in tokens; 0 when unknown

    bool operator==(const ModelCosts&) const = default;
};

// Model key -> prices. Keys are catalogue model identifiers ("claude-sonnet-4-5") or, for
// the further providers, "provider/model" ("deepseek/deepseek-chat").
using PriceTable = std::unordered_map<std::string, ModelCosts, util::StringHash, std::equal_to<>>;

// ---- catalogue, cache and refresh ----------------------------------------------------

// Where the current cache lives: "model-pricing-v5.json" in the "pricing" directory of the
// application data directory. Absent when that directory entry exists but is not a real
// directory (a symbolic link is refused) or cannot be examined.
std::optional<std::filesystem::path> cache_path();

// The table of a cache file and whether it was written less than a day ago. Absent when the
// file is missing, not a regular file (links are not followed), larger than 32 MiB,
// unreadable, or not a valid cache document.
std::optional<std::pair<PriceTable, bool>> read_cache_file(const std::filesystem::path& path);

// Replaces the process-wide table and counts the replacement.
void write_table(PriceTable table);

void set_last_error(std::optional<std::string> message);

// Providers whose models the table keys as "provider/model", in the catalogue's order of
// precedence after the main ones.
inline constexpr std::array<std::string_view, 16> further_providers{
    "deepseek",   "moonshotai",       "moonshotai-cn", "minimax",
    "minimax-cn", "alibaba",          "alibaba-cn",    "zai",
    "zhipuai",    "xiaomi",           "stepfun",       "stepfun-ai",
    "volcengine", "tencent-tokenhub", "mistral",       "cohere"};

// One model entry of the catalogue (prices per million tokens) as per-token prices.
std::optional<ModelCosts> parse_catalog_entry(const nlohmann::json& entry);

// Builds a table from a whole catalogue document (provider -> "models" -> model entries),
// applying the provider order and precedence rules.
PriceTable table_from_catalog(const nlohmann::json& document);

// Downloads the catalogue (the models API first, then the public catalogue), stores it in
// the cache and publishes it. Returns the number of models in the new table. Blocks for the
// whole download (at most 20 s per source): never call it on the UI thread.
std::expected<std::uint64_t, std::string> refresh_blocking();

namespace test_seam {
// Overrides the per-source download time-out.
void set_download_timeout(std::chrono::milliseconds timeout);
}  // namespace test_seam

// ---- matching and cost --------------------------------------------------------------

std::optional<std::string> strip_trailing_yyyymmdd(std::string_view name);
bool has_isolated_provider_prefix(std::string_view name);
std::optional<std::string> reference_model_id(std::string_view name);
std::string resolve_alias(std::string_view name);

std::optional<ModelCosts> lookup_in(const PriceTable& table, std::string_view model);
// Mean prices of the reference models present in the table, if any.
std::optional<ModelCosts> fallback_costs_in(const PriceTable& table);

double cost_of(const ModelCosts& prices, const types::UsageSummary& usage);

// Cost of one call with the process-wide table; unmatched models are charged the fallback
// price when there is one, else 0.
double cost_usd(std::string_view model, const types::UsageSummary& usage);
// Cost only when an exact (normalised) name of the model is priced.
std::optional<double> cost_usd_strict(std::string_view model, const types::UsageSummary& usage);

// A private copy of the price table for one statistics scan.
struct CatalogSnapshot {
    std::optional<ModelCosts> fallback;
    PriceTable table;

    static CatalogSnapshot current();
    // Fills cost_usd, price_source, unpriced and estimated of a model call; tool-only
    // records (count 0) are left untouched.
    void price(usage::types::CallRecord& call) const;
};

std::string short_name(std::string_view model);
std::string title_case(std::string_view word);

// ---- state shown to the UI ----------------------------------------------------------

struct PricingStatus {
    bool loaded = false;
    bool fetching = false;
    std::optional<std::string> last_error;
    std::uint64_t model_count = 0;
    std::uint64_t generation = 0;

    bool operator==(const PricingStatus&) const = default;
};

// {"loaded","fetching","lastError","modelCount","generation"}, lastError null when absent.
void write_json(util::json::Writer& w, const PricingStatus& status);

// Start-up: publishes the cached table at once and, when it is missing or old, starts a
// background download on a thread of its own. Never touches the network itself.
void init();

PricingStatus pricing_status();

}  // namespace usage::pricing
