#pragma once

// The selection preview: what the current selection would cost as review material, built
// locally with exactly the manifest construction of a capture.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "review_material/references.hpp"

namespace review_plan {

struct Preview {
    std::uint64_t input_tokens = 0;
    std::uint64_t material_limit = 0;
    std::uint64_t segment_count = 0;
    std::uint64_t omitted_blocks = 0;
    std::vector<review_stats::SegmentDetails> segment_details;
    std::optional<std::vector<review_references::BackgroundItem>> background;
};

void write_json(util::json::Writer& w, const Preview& v);

}  // namespace review_plan

namespace review_references {

std::expected<review_plan::Preview, std::string> preview(
    std::string_view agent, std::string_view path, const util::Sha256Digest& watch_digest,
    std::span<const std::uint64_t> selected, std::span<const std::uint64_t> context,
    std::span<const std::uint64_t> turn_starts, bool include_statistics, bool include_background);

}  // namespace review_references
