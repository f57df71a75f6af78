/*
 * Converts review model settings and connection test results between JSON and structs. Drafts come
 * in as parsed JSON, and a faulty one is answered with a text that names the problem; service
 * replies come in as raw text, and a parse or field error there becomes nullopt. The array and
 * object forms of a draft both end in draft_from, so the same field rules hold for them. The
 * writers fill ordered objects and share dump, which keeps the keys in the order they were set.
 */
#include "review_runtime/model.hpp"

#include "review_runtime/record_json.hpp"
#include "types/json.hpp"

namespace review_runtime::model {

namespace {

namespace rj = record_json;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

std::string dump(const ordered& value) {
    // The indent of -1 gives compact output on one line. Invalid UTF-8 is written as the
    // replacement character, where the default handler would throw.
    return value.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

std::unexpected<std::string> invalid(std::string_view what) {
    return std::unexpected("invalid review model draft: " + std::string(what));
}

// The fields of a draft however they were given; a null slot is an absent one.
std::expected<ModelDraft, std::string> draft_from(const json* base_url, const json* model_id,
                                                  const json* key_action, const json* api_key) {
    // The fields are checked in a fixed order and the first fault is the one reported: with both
    // baseUrl and modelId missing, the error names baseUrl.
    ModelDraft draft;
    if (base_url == nullptr || !base_url->is_string()) return invalid("baseUrl");
    if (model_id == nullptr || !model_id->is_string()) return invalid("modelId");
    if (key_action == nullptr || !key_action->is_string()) return invalid("keyAction");
    draft.base_url = base_url->get<std::string>();
    draft.model_id = model_id->get<std::string>();
    const auto action = parse_key_action(key_action->get_ref<const std::string&>());
    // The same error serves a keyAction of the wrong type and a string that is not one of the
    // three known words.
    if (!action) return invalid("keyAction");
    draft.key_action = *action;
    // An absent key and a JSON null both leave api_key unset, while an empty string is stored as a
    // value.
    if (api_key != nullptr && !api_key->is_null()) {
        if (!api_key->is_string()) return invalid("apiKey");
        draft.api_key = api_key->get<std::string>();
    }
    return draft;
}

}  // namespace

// The match is exact, so "Keep" or a word with spaces around it gives nullopt.
std::optional<KeyAction> parse_key_action(std::string_view text) {
    if (text == "keep") return KeyAction::keep;
    if (text == "replace") return KeyAction::replace;
    if (text == "clear") return KeyAction::clear;
    return std::nullopt;
}

std::string_view key_action_text(KeyAction action) {
    switch (action) {
        case KeyAction::keep:
            return "keep";
        case KeyAction::replace:
            return "replace";
        case KeyAction::clear:
            return "clear";
    }
    // Reached only by a value outside the three enumerators; it keeps the function from ending
    // without a result.
    return "keep";
}

std::expected<ModelDraft, std::string> read_model_draft(const json& input) {
    if (input.is_array()) {
        if (input.size() != 3 && input.size() != 4) return invalid("expected 3 or 4 fields");
        // The array form is positional: baseUrl, modelId, keyAction, then the optional apiKey.
        // With three elements the last slot is a null pointer and the key stays unset.
        return draft_from(&input[0], &input[1], &input[2], input.size() == 4 ? &input[3] : nullptr);
    }
    if (!input.is_object()) return invalid("expected an object");
    // Rejecting unknown keys means that a misspelt optional one, such as "apikey", is reported
    // instead of being silently ignored.
    for (const auto& [key, value] : input.items()) {
        if (key != "baseUrl" && key != "modelId" && key != "keyAction" && key != "apiKey")
            return invalid("unknown key");
        // A key given twice is left discarded by the argument parser.
        if (value.is_discarded()) return invalid("repeated key " + key);
    }
    return draft_from(rj::member(input, "baseUrl"), rj::member(input, "modelId"),
                      rj::member(input, "keyAction"), rj::member(input, "apiKey"));
}

std::string to_json(const ModelDraft& draft) {
    ordered out;
    out["baseUrl"] = draft.base_url;
    out["modelId"] = draft.model_id;
    out["keyAction"] = key_action_text(draft.key_action);
    // The key is left out when unset, not written as null.
    if (draft.api_key) out["apiKey"] = *draft.api_key;
    return dump(out);
}

std::optional<ModelConfig> parse_model_config(std::string_view body) {
    auto parsed = types::parse_json_text(body);
    if (!parsed) return std::nullopt;
    // One missing or mistyped field discards the whole configuration; no partly filled one is
    // returned.
    try {
        const json& obj = rj::object(*parsed);
        return ModelConfig{
            .base_url = rj::required_text(obj, "baseUrl"),
            .model_id = rj::required_text(obj, "modelId"),
            .has_key = rj::required_bool(obj, "hasKey"),
            .version = rj::required_unsigned(obj, "version"),
        };
    } catch (const rj::RecordError&) {
        return std::nullopt;
    }
}

std::string to_json(const ModelConfig& config) {
    ordered out;
    out["baseUrl"] = config.base_url;
    out["modelId"] = config.model_id;
    out["hasKey"] = config.has_key;
    out["version"] = config.version;
    return dump(out);
}

std::optional<ConnectionTest> parse_connection_test(std::string_view body) {
    auto parsed = types::parse_json_text(body);
    if (!parsed) return std::nullopt;
    try {
        // A reply of {"ok": false} gives a result whose ok is false, which callers must keep apart
        // from nullopt, the sign of an unreadable reply.
        return ConnectionTest{rj::required_bool(rj::object(*parsed), "ok")};
    } catch (const rj::RecordError&) {
        return std::nullopt;
    }
}

std::string to_json(const ConnectionTest& test) {
    ordered out;
    out["ok"] = test.ok;
    return dump(out);
}

}  // namespace review_runtime::model
