#pragma once

// Records of the review model's configuration. The API key travels only from the page to
// the evidence service, inside a ModelDraft; no answer carries it, and no error message of
// these decoders quotes it.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace review_runtime::model {

enum class KeyAction { keep, replace, clear };

std::optional<KeyAction> parse_key_action(std::string_view text);
std::string_view key_action_text(KeyAction action);

struct ModelDraft {
    std::string base_url;
    std::string model_id;
    KeyAction key_action = KeyAction::keep;
    std::optional<std::string> api_key;
};

// Reads the page's `input`: an object with exactly the keys "baseUrl", "modelId",
// "keyAction" and optionally "apiKey" (null counts as absent), or the array of those fields
// in that order. Unknown or repeated keys and wrong types are refused. The error names the
// offending key, never a value.
std::expected<ModelDraft, std::string> read_model_draft(const nlohmann::json& input);

// Compact JSON for the service: "baseUrl", "modelId", "keyAction", then "apiKey" only when
// one was given.
std::string to_json(const ModelDraft& draft);

struct ModelConfig {
    std::string base_url;
    std::string model_id;
    bool has_key = false;
    std::uint64_t version = 0;
};

// Reads the service's body: all four keys required, unknown keys skipped.
std::optional<ModelConfig> parse_model_config(std::string_view body);
std::string to_json(const ModelConfig& config);

struct ConnectionTest {
    bool ok = false;
};
std::optional<ConnectionTest> parse_connection_test(std::string_view body);
std::string to_json(const ConnectionTest& test);

}  // namespace review_runtime::model
