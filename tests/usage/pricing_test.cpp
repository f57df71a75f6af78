// Model-name matching, the cost formula, labels, catalogue conversion and cache files.

#include "usage/pricing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using types::UsageSummary;
using usage::pricing::ModelCosts;
using usage::pricing::PriceTable;
using usage::types::CallRecord;
using usage::types::PriceSource;

// Distinct input prices identify which key a lookup landed on.
ModelCosts tagged(double tag) {
    // Each rate is a different multiple of the tag: tagged(2) prices input at 2, output at 4,
    // cache writes at 6 and cache reads at 8. The last field, the context size, stays 0.
    return ModelCosts{tag, tag * 2, tag * 3, tag * 4, 0};
}

// Keeps a miss as nullopt instead of turning it into a number, so the case table can tell "no
// price found" from a price of zero.
std::optional<double> tag_of(const std::optional<ModelCosts>& c) {
    if (!c) return std::nullopt;
    return c->input;
}

TEST(PricingNames, SuffixesSegmentsAndAliases) {
    using usage::pricing::strip_trailing_yyyymmdd;
    EXPECT_EQ(strip_trailing_yyyymmdd("claude-sonnet-4-5-20250929"), "claude-sonnet-4-5");
    EXPECT_EQ(strip_trailing_yyyymmdd("x-99999999"), "x");  // any 8 digits, date or not
    // The suffix may be the whole name. The result is then an empty string, which still means "a
    // suffix was removed", while nullopt means there was none to remove.
    EXPECT_EQ(strip_trailing_yyyymmdd("-20250929"), "");
    // Near misses: seven digits, an underscore as separator, and eight digits with no hyphen
    // before them.
    EXPECT_EQ(strip_trailing_yyyymmdd("claude-sonnet-4-5-2025092"), std::nullopt);
    EXPECT_EQ(strip_trailing_yyyymmdd("claude_20250929"), std::nullopt);
    EXPECT_EQ(strip_trailing_yyyymmdd("20250929"), std::nullopt);

    using usage::pricing::has_isolated_provider_prefix;
    // The provider names are compared without regard to case, and they count in any segment before
    // the last one, as the LOCAL case with its leading x/ shows.
    EXPECT_TRUE(has_isolated_provider_prefix("ollama/my-model"));
    EXPECT_TRUE(has_isolated_provider_prefix("Custom/foo/bar"));
    EXPECT_TRUE(has_isolated_provider_prefix("x/LOCAL/y"));
    EXPECT_FALSE(has_isolated_provider_prefix("models/ollama"));  // the last segment is the model
    EXPECT_FALSE(has_isolated_provider_prefix("ollama"));

    using usage::pricing::reference_model_id;
    // Leading segments are dropped until the id starts at a provider the function knows. Here the
    // match is case-sensitive, unlike the prefix check above, and a bare model name gives nullopt.
    EXPECT_EQ(reference_model_id("gateway/deepseek/deepseek-chat"), "deepseek/deepseek-chat");
    EXPECT_EQ(reference_model_id("tencent-tokenhub/hy"), "tencent-tokenhub/hy");
    EXPECT_EQ(reference_model_id("DeepSeek/deepseek-chat"), std::nullopt);
    EXPECT_EQ(reference_model_id("deepseek-chat"), std::nullopt);

    EXPECT_EQ(usage::pricing::resolve_alias("claude-opus-4.7"), "claude-opus-4-7");
    EXPECT_EQ(usage::pricing::resolve_alias("gpt-5.2-low"), "gpt-5");
    // A name without an alias comes back unchanged, so callers need no separate "not found" path.
    // The dotted 4.7 has an alias, the dotted 4.1 has none.
    EXPECT_EQ(usage::pricing::resolve_alias("claude-opus-4.1"), "claude-opus-4.1");
}

TEST(PricingLookup, MatchesNormalisedNamesAndTheLongestPrefixKey) {
    // The keys overlap on purpose: gpt-5 is a prefix of gpt-5-codex, and my-model also appears
    // behind a provider in the cases below, so a lookup that picks the wrong rule returns a
    // different tag.
    const PriceTable table{
        {"claude-sonnet-4-5", tagged(1)},      {"gpt-5", tagged(2)}, {"gpt-5-codex", tagged(3)},
        {"deepseek/deepseek-chat", tagged(4)}, {"foo", tagged(5)},   {"my-model", tagged(6)},
        {"ollama/exact", tagged(7)},
    };
    struct Case {
        const char* model;
        std::optional<double> tag;
    };
    // gpt-5-codex-mini starts with both gpt-5 and gpt-5-codex and must take the longer key, tag 3.
    // ollama/my-model misses although my-model is a key, because a local provider blocks the match
    // on the bare name; ollama/exact hits because the full name is itself a key. deepseek-chat
    // misses since its key carries the provider. foobar shows that sharing leading letters with
    // foo is not enough, and -20250929 that a name which strips down to nothing finds no price.
    const Case cases[] = {
        {"claude-sonnet-4-5", 1},
        {"claude-sonnet-4-5-20250929", 1},
        {"claude-sonnet-4-5-20250929@v2", 1},
        {"claude-sonnet-4-5@20250929", 1},
        {"anthropic/claude-sonnet-4.5", 1},
        {"gpt-5-codex-mini", 3},
        {"gpt-5.2-low", 2},
        {"gpt-5-fast", 2},
        {"gateway/deepseek/deepseek-chat", 4},
        {"deepseek-chat", std::nullopt},
        {"ollama/my-model", std::nullopt},
        {"Custom/foo/bar", std::nullopt},
        {"ollama/exact", 7},
        {"foo-free", 5},
        {"foobar", std::nullopt},
        {"-20250929", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tag_of(usage::pricing::lookup_in(table, c.model)), c.tag) << c.model;
    }
    EXPECT_EQ(usage::pricing::lookup_in(PriceTable{}, "gpt-5"), std::nullopt);
}

// Costs with prices of 3 / 15 / 3.75 / 0.3 USD per million tokens, as the catalogue gives them.
ModelCosts sonnet_prices() {
    // The products are written out as price * 1e-6 because the tests compare doubles exactly, and
    // a literal such as 15e-6 need not have the same last bit as the product.
    return ModelCosts{3 * 1e-6, 15 * 1e-6, 3.75 * 1e-6, 0.3 * 1e-6, 200000};
}

TEST(PricingCost, FollowsTheFixedOrderOfOperationsBitForBit) {
    UsageSummary u;
    u.input_tokens = 5117142;
    u.output_tokens = 8910142;
    // Reasoning tokens are charged at the output rate on top of the output tokens: 3453952 * 15e-6
    // is about 51.81 of the expected total of about 232.52 USD.
    u.reasoning_output_tokens = 3453952;
    u.cache_creation_input_tokens = 4864736;
    // The one-hour count is a part of the cache creation count, here all of it. These tokens cost
    // the plain write price, about 18.24 USD, plus a surcharge of 0.6 times that, about 10.95 USD.
    u.cache_creation_1h_input_tokens = 4864736;
    u.cache_read_input_tokens = 8390095;
    u.total = 123;  // never priced
    // Summing in any other order, or charging 1.6 at once, is off in the last bits.
    EXPECT_EQ(usage::pricing::cost_of(sonnet_prices(), u), 0x1.d1095c0fcb4f3p+7);

    UsageSummary one_hour;
    one_hour.cache_creation_input_tokens = 7;
    one_hour.cache_creation_1h_input_tokens = 7;
    // Seven tokens isolate the surcharge: 7 * 3.75e-6 is 2.625e-5, and the extra 0.6 brings it to
    // about 4.2e-5. The factor 0.6000000000000001 is what 1.6 - 1 yields in double arithmetic, and
    // plain 0.6 is a different double.
    const double c = 3.75 * 1e-6;
    EXPECT_EQ(usage::pricing::cost_of(sonnet_prices(), one_hour),
              c * 7 + (c * 7) * 0.6000000000000001);
    EXPECT_EQ(usage::pricing::cost_of(sonnet_prices(), UsageSummary{}), 0.0);
}

TEST(PricingCost, ProcessTableWithFallbackAndStrictLookup) {
    const ModelCosts sonnet = sonnet_prices();
    const ModelCosts opus{5 * 1e-6, 25 * 1e-6, 6.25 * 1e-6, 0.5 * 1e-6, 0};
    UsageSummary u;
    u.input_tokens = 1000;
    u.output_tokens = 100;
    u.total = 1100;

    // write_table replaces the table that cost_usd and cost_usd_strict read for the whole process.
    // A test that uses them must therefore install its own table first and not rely on what an
    // earlier test left behind.
    usage::pricing::write_table(PriceTable{
        {"claude-sonnet-4-6", sonnet}, {"claude-opus-4-8", opus}, {"foo", tagged(1e-6)}});
    // The mean is taken rate by rate: input (3 + 5) / 2 = 4 and output (15 + 25) / 2 = 20 USD per
    // million, with the context left at 0. The foo entry in the installed table must not shift it,
    // which the ollama/my-model check below confirms.
    const ModelCosts mean{(sonnet.input + opus.input) / 2, (sonnet.output + opus.output) / 2,
                          (sonnet.cache_write + opus.cache_write) / 2,
                          (sonnet.cache_read + opus.cache_read) / 2, 0};
    EXPECT_EQ(usage::pricing::fallback_costs_in(
                  PriceTable{{"claude-sonnet-4-6", sonnet}, {"claude-opus-4-8", opus}}),
              mean);
    // Removing the date reaches the sonnet entry: 1000 * 3e-6 + 100 * 15e-6 is 0.0045 USD. The
    // fallback mean would give 0.006, so the two paths cannot be confused.
    EXPECT_EQ(usage::pricing::cost_usd("claude-sonnet-4-6-20260101", u),
              usage::pricing::cost_of(sonnet, u));
    // No catalogue match, also behind a local provider: charged the reference mean.
    EXPECT_EQ(usage::pricing::cost_usd("ollama/my-model", u), usage::pricing::cost_of(mean, u));
    // The strict variant never charges the mean; nullopt lets a caller see that the model has no
    // price of its own.
    EXPECT_EQ(usage::pricing::cost_usd_strict("ollama/my-model", u), std::nullopt);
    // Strict lookup still normalises the name: the -free ending and whatever follows an @ are
    // removed before the key is compared.
    EXPECT_EQ(usage::pricing::cost_usd_strict("foo-free", u),
              usage::pricing::cost_of(tagged(1e-6), u));
    EXPECT_EQ(usage::pricing::cost_usd_strict("claude-sonnet-4-6@x", u),
              usage::pricing::cost_of(sonnet, u));
    EXPECT_EQ(usage::pricing::cost_usd_strict("foo-bar", u), std::nullopt);  // no prefix rule
    EXPECT_EQ(usage::pricing::cost_usd_strict("", u), std::nullopt);

    // Without a reference model nothing is charged for an unknown model.
    usage::pricing::write_table(PriceTable{{"foo", tagged(1e-6)}});
    EXPECT_EQ(usage::pricing::fallback_costs_in(PriceTable{{"foo", tagged(1e-6)}}), std::nullopt);
    // cost_usd has no way to report a missing price, so an unknown model and a free one both give
    // 0.0 here. Use cost_usd_strict where the difference matters.
    EXPECT_EQ(usage::pricing::cost_usd("unknown-model", u), 0.0);
}

// Builds a record whose cost, flags and price source are all preset to values the pricing step
// should replace. A field that price() forgets to write then shows up as 99.0, true or reader.
CallRecord call(std::string model, std::uint64_t input) {
    CallRecord r;
    r.model = std::move(model);
    r.usage.input_tokens = input;
    r.usage.total = input;
    r.observed.input = input;
    r.cost_usd = 99.0;
    r.estimated = true;
    r.unpriced = true;
    r.price_source = PriceSource::reader;
    return r;
}

TEST(PricingSnapshot, PricesCallsWithItsOwnCopy) {
    const ModelCosts sonnet = sonnet_prices();
    usage::pricing::write_table(PriceTable{{"claude-sonnet-4-6", sonnet}, {"gpt-5", tagged(1e-6)}});
    // The snapshot has to be taken between the two writes: it must hold the gpt-5 and sonnet
    // prices, while the process table afterwards holds just the key named other.
    const auto snap = usage::pricing::CatalogSnapshot::current();
    // A later table does not change the scan's prices.
    usage::pricing::write_table(PriceTable{{"other", tagged(1)}});

    // Reaches the gpt-5 entry through the prefix rule. A catalogue hit also clears both flags that
    // call() had set.
    CallRecord hit = call("gpt-5-mini", 10);
    snap.price(hit);
    EXPECT_EQ(hit.price_source, PriceSource::catalogue);
    EXPECT_EQ(hit.cost_usd, 10 * 1e-6);
    EXPECT_FALSE(hit.unpriced);
    EXPECT_FALSE(hit.estimated);

    CallRecord fallback = call("mystery", 10);
    snap.price(fallback);
    EXPECT_EQ(fallback.price_source, PriceSource::fallback);
    // Sonnet is the one reference model in this table, so the mean equals its own rate: 10 * 3e-6
    // is 3e-5 USD.
    EXPECT_EQ(fallback.cost_usd, sonnet.input * 10);
    EXPECT_FALSE(fallback.unpriced);

    CallRecord tool_only = call("mystery", 10);
    // A record with a count of 0 is left exactly as it came in: the preset cost, source and both
    // flags survive, although the fallback could have priced it.
    tool_only.count = 0;
    const CallRecord before = tool_only;
    snap.price(tool_only);
    EXPECT_EQ(tool_only.cost_usd, before.cost_usd);
    EXPECT_EQ(tool_only.price_source, before.price_source);
    EXPECT_TRUE(tool_only.unpriced && tool_only.estimated);

    CallRecord empty = call("gpt-5", 0);
    // With nothing observed there is nothing to charge. The source becomes none even though gpt-5
    // has a price, and the record is not flagged as unpriced.
    empty.observed = {};
    snap.price(empty);
    EXPECT_EQ(empty.price_source, PriceSource::none);
    EXPECT_EQ(empty.cost_usd, 0.0);
    EXPECT_FALSE(empty.unpriced);

    // No reference model and no match.
    usage::pricing::CatalogSnapshot bare{std::nullopt, PriceTable{{"gpt-5", tagged(1)}}};
    CallRecord unknown = call("mystery", 10);
    bare.price(unknown);
    EXPECT_EQ(unknown.price_source, PriceSource::none);
    EXPECT_EQ(unknown.cost_usd, 0.0);
    // Tokens were used but no price was found, so the 0.0 above is a gap and not a real cost;
    // unpriced carries that difference. Estimated is cleared because no fallback rate was applied.
    EXPECT_TRUE(unknown.unpriced);
    EXPECT_FALSE(unknown.estimated);
    // Observed but zero tokens: only unpriced because the snapshot has no prices at all.
    CallRecord observed_zero = call("mystery", 0);
    bare.price(observed_zero);
    EXPECT_FALSE(observed_zero.unpriced);
    usage::pricing::CatalogSnapshot none{};
    CallRecord nothing = call("gpt-5", 0);
    nothing.observed = {};
    none.price(nothing);
    EXPECT_TRUE(nothing.unpriced);
    EXPECT_EQ(nothing.price_source, PriceSource::none);
}

TEST(PricingLabels, ShortNames) {
    // Older names put the version before the family, so claude-3-5-sonnet becomes Sonnet 3.5.
    // claude-sonnet-4.5 is shortened but claude-opus-4.1 stays whole, in line with resolve_alias,
    // which leaves the latter alone. One leading provider segment is dropped, not two, hence
    // b/claude-sonnet-4-5. An empty segment stops the gpt form, while the grok form keeps it as a
    // double space.
    const std::pair<const char*, const char*> cases[] = {
        {"claude-opus-4-1-20250805", "Opus 4.1"},
        {"claude-sonnet-4-5", "Sonnet 4.5"},
        {"claude-sonnet-4.5", "Sonnet 4.5"},
        {"claude-3-5-sonnet-20241022", "Sonnet 3.5"},
        {"claude-3-7-sonnet-latest", "Sonnet 3.7"},
        {"claude-opus-4.1", "claude-opus-4.1"},
        {"claude-opus", "claude-opus"},
        {"o3-mini-high", "o3-mini"},
        {"o3", "o3"},
        {"gpt-5-mini", "GPT-5 Mini"},
        {"gpt-5-codex", "GPT-5 Codex"},
        {"gpt-4o", "GPT-4o"},
        {"gpt--x", "gpt--x"},
        {"grok-4-fast", "Grok Build 4 Fast"},
        {"grok-code--fast", "Grok Build Code  Fast"},
        {"my-model-1", "my-model-1"},
        {"proxy/claude-sonnet-4-5", "Sonnet 4.5"},
        {"a/b/claude-sonnet-4-5", "b/claude-sonnet-4-5"},
        {"codex-mini-latest@2025", "Codex Mini"},
    };
    for (const auto& [model, label] : cases) {
        EXPECT_EQ(usage::pricing::short_name(model), label) << model;
    }
    EXPECT_EQ(usage::pricing::title_case(""), "");
    EXPECT_EQ(usage::pricing::title_case("\xc3\x9f"
                                         "x"),
              "SSx");  // full upper-case mapping
    // Just the first character is raised: the é at the end stays lower case.
    EXPECT_EQ(usage::pricing::title_case("\xc3\xa9t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

TEST(PricingCatalog, ConvertsEntriesPerToken) {
    using nlohmann::json;
    using usage::pricing::parse_catalog_entry;
    const auto entry = parse_catalog_entry(json::parse(
        R"({"cost":{"input":3,"output":15,"cache_write":3.75,"cache_read":0.3},
            "limit":{"context":200000}})"));
    ASSERT_TRUE(entry);
    // Multiplied by 1e-6, not divided by 1e6: 15 / 1e6 differs in the last bit.
    EXPECT_EQ(entry->output, 0x1.f75104d551d68p-17);
    EXPECT_EQ(entry->input, 3 * 1e-6);
    EXPECT_EQ(entry->cache_write, 3.75 * 1e-6);
    EXPECT_EQ(entry->cache_read, 0.3 * 1e-6);
    EXPECT_EQ(entry->context, 200000u);

    // Input and output are both required and must be non-negative JSON numbers. If either fails,
    // the whole entry is refused and not priced at zero.
    EXPECT_FALSE(parse_catalog_entry(json::parse(R"({"cost":{"input":-1,"output":1}})")));
    EXPECT_FALSE(parse_catalog_entry(json::parse(R"({"cost":{"input":1}})")));
    EXPECT_FALSE(parse_catalog_entry(json::parse(R"({"cost":{"input":"1","output":1}})")));
    EXPECT_FALSE(parse_catalog_entry(json::parse(R"({"cost":[1,2]})")));
    EXPECT_FALSE(parse_catalog_entry(json::parse(R"([1])")));

    // The optional fields are forgiving: a negative or non-numeric cache rate turns into 0 and the
    // entry survives. An input of -0.0 passes because it is not below zero, and 128000.0 is no
    // integer in JSON terms, so the context becomes 0.
    const auto lenient = parse_catalog_entry(json::parse(
        R"({"cost":{"input":-0.0,"output":1,"cache_read":-2,"cache_write":"x"},
            "limit":{"context":128000.0}})"));
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->cache_read, 0.0);
    EXPECT_EQ(lenient->cache_write, 0.0);
    EXPECT_EQ(lenient->context, 0u);
    // 4294967296 is 2^32, one more than 32 bits can hold, and 1e5 is parsed as a floating-point
    // number. The largest value that fits is checked after the loop and kept.
    for (const char* context : {"4294967296", "-5", "1e5", "null"}) {
        const auto e = parse_catalog_entry(json::parse(
            std::string(R"({"cost":{"input":1,"output":1},"limit":{"context":)") + context + "}}"));
        ASSERT_TRUE(e) << context;
        EXPECT_EQ(e->context, 0u) << context;
    }
    EXPECT_EQ(parse_catalog_entry(
                  json::parse(R"({"cost":{"input":1,"output":1},"limit":{"context":4294967295}})"))
                  ->context,
              4294967295u);
}

TEST(PricingCatalog, ProviderOrderAndPrecedence) {
    // Google's price replaces Anthropic's for shared, but opencode only fills gaps: a-only stays
    // at 2, and oc-only keeps opencode's 5 over opencode-go's 6. DeepSeek models get the provider
    // in their key. A model whose output list lacks text is dropped, as image and silent are,
    // whereas a modality that is not a list is ignored, so odd stays.
    const auto doc = nlohmann::json::parse(R"({
      "anthropic": {"models": {"shared": {"cost": {"input": 1, "output": 1}},
                               "a-only": {"cost": {"input": 2, "output": 2}}}},
      "google":    {"models": {"shared": {"cost": {"input": 3, "output": 3}}}},
      "opencode":  {"models": {"a-only": {"cost": {"input": 4, "output": 4}},
                               "oc-only": {"cost": {"input": 5, "output": 5}}}},
      "opencode-go": {"models": {"oc-only": {"cost": {"input": 6, "output": 6}},
                                 "go-only": {"cost": {"input": 7, "output": 7}}}},
      "openai":    {"models": []},
      "xai":       {},
      "deepseek":  {"models": {
          "chat":   {"cost": {"input": 8, "output": 8}},
          "image":  {"cost": {"input": 1, "output": 1}, "modalities": {"output": ["image"]}},
          "silent": {"cost": {"input": 1, "output": 1}, "modalities": {"output": []}},
          "multi":  {"cost": {"input": 9, "output": 9}, "modalities": {"output": ["image", "text"]}},
          "odd":    {"cost": {"input": 10, "output": 10}, "modalities": {"output": "image"}},
          "bad":    {"cost": {"input": -1, "output": 1}}}},
      "unknown-provider": {"models": {"zzz": {"cost": {"input": 1, "output": 1}}}}
    })");
    const PriceTable table = usage::pricing::table_from_catalog(doc);
    std::map<std::string, double> inputs;
    for (const auto& [key, c] : table) inputs[key] = c.input / 1e-6;
    const std::map<std::string, double> expected{
        {"shared", 3},        {"a-only", 2},         {"oc-only", 5},       {"go-only", 7},
        {"deepseek/chat", 8}, {"deepseek/multi", 9}, {"deepseek/odd", 10},
    };
    // Compare the sizes before the loop: inputs[key] inserts a zero for a missing key, and an
    // unexpected extra key would otherwise go unnoticed.
    ASSERT_EQ(inputs.size(), expected.size());
    for (const auto& [key, value] : expected) EXPECT_DOUBLE_EQ(inputs[key], value) << key;
    EXPECT_TRUE(usage::pricing::table_from_catalog(nlohmann::json::parse("{}")).empty());
}

std::string to_json(const usage::pricing::PricingStatus& s) {
    std::string out;
    {
        // The inner block destroys the writer before the string is returned.
        util::json::Writer w(out);
        usage::pricing::write_json(w, s);
    }
    return out;
}

TEST(PricingStatusJson, KeysInOrderWithNullError) {
    EXPECT_EQ(
        to_json({}),
        R"({"loaded":false,"fetching":false,"lastError":null,"modelCount":0,"generation":0})");
    usage::pricing::PricingStatus s{true, true, "all pricing sources failed (x)", 12, 3};
    // The j delimiter is needed because the message ends in a parenthesis followed by a quote,
    // which would close a plain raw string early.
    EXPECT_EQ(to_json(s),
              R"j({"loaded":true,"fetching":true,"lastError":"all pricing sources failed (x)",)j"
              R"j("modelCount":12,"generation":3})j");
}

// Gives each test a fresh directory that is removed afterwards, so files and links from one test
// cannot affect another.
class PricingCacheFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string, and dir_ is set only after the call.
        std::string tmpl = (fs::temp_directory_path() / "fw-pricing-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& body) {
        const fs::path p = dir_ / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the path is handed to a reader. Writing the same name again replaces
        // the old content.
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static std::string body(std::int64_t ts) {
        return R"({"timestamp_secs":)" + std::to_string(ts) +
               R"(,"data":{"m":{"input":1e-06,"output":2,"cache_write":0,"cache_read":0.5,"context":7}}})";
    }

    fs::path dir_;
};

TEST_F(PricingCacheFile, FreshnessBoundary) {
    // A few seconds of slack keep the boundary cases stable on a slow machine.
    const struct {
        // The limit of 86400 seconds, one day, is exclusive: that age is already stale. Time
        // passing during the test can only make a file older, so the fresh case stays ten seconds
        // below. A negative age is a timestamp in the future and counts as fresh.
        std::int64_t age;
        bool fresh;
    } cases[] = {{0, true}, {86390, true}, {86400, false}, {86410, false}, {-100000, true}};
    for (const auto& c : cases) {
        const auto got = usage::pricing::read_cache_file(write("c.json", body(now() - c.age)));
        ASSERT_TRUE(got) << c.age;
        EXPECT_EQ(got->second, c.fresh) << c.age;
        ASSERT_EQ(got->first.size(), 1u);
        EXPECT_EQ(got->first.at("m"), (ModelCosts{1e-06, 2, 0, 0.5, 7}));
    }
    const auto ancient = usage::pricing::read_cache_file(write("old.json", body(0)));
    // Staleness does not discard the table: it is returned with a false flag, and the caller
    // decides whether to use it.
    ASSERT_TRUE(ancient);
    EXPECT_FALSE(ancient->second);
}

TEST_F(PricingCacheFile, UnusableFiles) {
    // The cache reader is stricter than parse_catalog_entry: a context of -1, 2^32 or null refuses
    // the whole file where the catalogue would store 0. All four rates are required, and a
    // repeated timestamp_secs or data key is refused too.
    const char* bad[] = {
        "",
        "not json",
        R"({"data":{}})",
        R"({"timestamp_secs":1})",
        R"({"timestamp_secs":-1,"data":{}})",
        R"({"timestamp_secs":1.5,"data":{}})",
        R"({"timestamp_secs":1,"data":[]})",
        R"({"timestamp_secs":1,"timestamp_secs":2,"data":{}})",
        R"({"timestamp_secs":1,"data":{},"data":{}})",
        R"({"timestamp_secs":1,"data":{"m":{"input":1,"output":1,"cache_write":1}}})",
        R"({"timestamp_secs":1,"data":{"m":{"input":"1","output":1,"cache_write":1,"cache_read":1}}})",
        R"({"timestamp_secs":1,"data":{"m":{"input":1,"output":1,"cache_write":1,"cache_read":1,"context":-1}}})",
        R"({"timestamp_secs":1,"data":{"m":{"input":1,"output":1,"cache_write":1,"cache_read":1,"context":4294967296}}})",
        R"({"timestamp_secs":1,"data":{"m":{"input":1,"output":1,"cache_write":1,"cache_read":1,"context":null}}})",
        "[]",
    };
    for (const char* b : bad) {
        EXPECT_FALSE(usage::pricing::read_cache_file(write("bad.json", b))) << b;
    }
    // Missing context, unknown keys and an empty table are fine.
    const auto ok = usage::pricing::read_cache_file(write(
        "ok.json",
        R"({"extra":1,"timestamp_secs":1,"data":{"m":{"input":1,"output":1,"cache_write":1,"cache_read":1,"x":"y"}}})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first.at("m").context, 0u);
    EXPECT_TRUE(
        usage::pricing::read_cache_file(write("e.json", R"({"timestamp_secs":1,"data":{}})")));

    EXPECT_FALSE(usage::pricing::read_cache_file(dir_ / "missing.json"));
    fs::create_directory(dir_ / "a-dir.json");
    EXPECT_FALSE(usage::pricing::read_cache_file(dir_ / "a-dir.json"));
    const fs::path target = write("real.json", body(now()));
    fs::create_symlink(target, dir_ / "link.json");
    // Reading the target directly succeeds, so the refusal below is due to the link and not to the
    // content.
    EXPECT_TRUE(usage::pricing::read_cache_file(target));
    EXPECT_FALSE(usage::pricing::read_cache_file(dir_ / "link.json"));
}

TEST_F(PricingCacheFile, SizeBound) {
    std::string at_limit = body(now());
    // Pads to exactly 32 MiB with spaces, which JSON permits after the value. The content stays
    // valid, so the one extra byte added below is the sole reason for the refusal.
    at_limit.resize(33'554'432, ' ');
    EXPECT_TRUE(usage::pricing::read_cache_file(write("limit.json", at_limit)));
    at_limit.push_back(' ');
    EXPECT_FALSE(usage::pricing::read_cache_file(write("over.json", at_limit)));
}

}  // namespace
