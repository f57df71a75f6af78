#pragma once

// Decoding of the review records that come from outside: the pending material that the
// evidence service answers (lenient: unknown keys are skipped) and the history scope and
// execution snapshot that the page sends with a capture (the snapshot and its parts are
// strict: an unknown key fails). A record is a JSON object or, in array form, the array of
// its fields in declaration order. Failures carry the JSON reader's standard wording
// ("missing field `segments`", "invalid type: ..., expected ...").
//
// From text, a key given twice in one object fails ("duplicate field `...`") and anything
// after the one value fails; from a parsed value the last of repeated keys has already won.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "review_material/references.hpp"

namespace review_references {

std::expected<PendingMaterial, std::string> decode_pending_material(std::string_view text);
std::expected<PendingMaterial, std::string> decode_pending_material(const nlohmann::json& value);

std::expected<Reference, std::string> decode_reference(const nlohmann::json& value);
std::expected<HistoryScope, std::string> decode_history_scope(const nlohmann::json& value);
std::expected<ExecutionSnapshot, std::string> decode_execution_snapshot(
    const nlohmann::json& value);
std::expected<ExecutionLocation, std::string> decode_execution_location(
    const nlohmann::json& value);
std::expected<ExecutionRetry, std::string> decode_execution_retry(const nlohmann::json& value);

}  // namespace review_references
