/*
 * Builds the full manifest of a selection, keeps only its totals and statistics, and writes them
 * as JSON. preview() can also add the opening background, worked out from the messages and
 * contexts that the manifest build hands back, so nothing is read a second time.
 */
#include "review_material/preview.hpp"

#include "types/json_fields.hpp"
#include "util/json_writer.hpp"

namespace review_plan {

void write_json(util::json::Writer& w, const Preview& v) {
    using namespace types::fields;
    w.begin_object();
    member(w, "inputTokens", v.input_tokens);
    member(w, "materialLimit", v.material_limit);
    member(w, "segmentCount", v.segment_count);
    member(w, "omittedBlocks", v.omitted_blocks);
    if (!v.segment_details.empty()) list(w, "segmentDetails", v.segment_details);
    // Written whenever it was asked for, even as an empty array, whereas empty segment details are
    // left out.
    if (v.background) {
        w.key("background");
        w.begin_array();
        for (const auto& item : *v.background) review_references::write_json(w, item);
        w.end_array();
    }
    w.end_object();
}

}  // namespace review_plan

namespace review_references {

std::expected<review_plan::Preview, std::string> preview(
    std::string_view agent, std::string_view path, const util::Sha256Digest& watch_digest,
    std::span<const std::uint64_t> selected, std::span<const std::uint64_t> context,
    std::span<const std::uint64_t> turn_starts, bool include_statistics, bool include_background) {
    // Neither a history scope nor an execution snapshot is given, as neither has a place in the
    // preview.
    auto built = build_manifest(agent, path, watch_digest, selected, context, turn_starts,
                                std::nullopt, include_statistics, std::nullopt);
    if (!built) return std::unexpected(std::move(built.error()));
    Manifest& m = built->manifest;
    review_plan::Preview out;
    if (include_background) {
        // The session and its contexts as the manifest was built from them: the same state,
        // read once.
        PendingMaterial material{m.agent, m.session_path, std::move(m.segments)};
        auto background = opening_background_of(material, built->messages, *built->contexts);
        if (!background) return std::unexpected(std::move(background.error()));
        out.background = std::move(*background);
        // The segments were moved into the material above and must come back, since the segment
        // count below is taken from the manifest.
        m.segments = std::move(material.segments);
    }
    out.input_tokens = m.input_tokens;
    out.material_limit = m.material_limit;
    out.segment_count = m.segments.size();
    out.omitted_blocks = m.omitted_blocks;
    out.segment_details = std::move(m.segment_details);
    return out;
}

}  // namespace review_references
