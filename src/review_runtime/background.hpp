#pragma once

// The background of a whole capture: the service answers one segment's material at a time,
// and the opening background of a capture of several segments needs them all.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "review_material/references.hpp"
#include "review_runtime/transport.hpp"

namespace review_runtime::reports {

// GET "/api/reviews/background" for segment `segment` of the capture, with the selection
// flag; the answer mapped as a report reply and decoded as pending material
// ("REVIEW_RUNTIME_UNAVAILABLE" when it is none).
std::expected<review_references::PendingMaterial, std::string> background_material(
    EvidenceProcess& endpoint, std::string_view capture_id, std::uint64_t segment, bool selection);

// Appends segments 2 to `total` to material that holds exactly one segment, each fetched
// without the selection; does nothing for other material or a total below 2. A segment of
// another agent or session, or an answer of other than one segment, is "REVIEW_STALE".
// On an error the segments appended so far stay; the caller drops the material.
std::expected<void, std::string> complete_background_selection(
    review_references::PendingMaterial& material, std::uint64_t total, std::string_view capture_id,
    EvidenceProcess& endpoint);

}  // namespace review_runtime::reports
