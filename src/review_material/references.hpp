#pragma once

// Review material: the manifest of references that a capture uploads, the trace background
// and prior context added to its segments, and the pending material that the evidence
// service answers for a capture, with the re-verification of every referenced text.
//
// A reference names a byte slice of a block's reviewable text (review_plan::text) or of a
// background entry of the session's LLM-call trace, with its o200k_base token count and the
// SHA-256 of its bytes; texts re-read later are always proved against that digest.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "llm_trace/review_view.hpp"
#include "review_material/plan.hpp"
#include "review_material/stats.hpp"
#include "types/transcript.hpp"
#include "util/sha256.hpp"

namespace util::json {
class Writer;
}  // namespace util::json

namespace review_references {

// The most bytes of text one manifest, or one call that re-reads its texts, may reach.
inline constexpr std::uint64_t kMaterialBytes = 134'217'728;

struct Reference {
    std::string id;
    std::string msg_id;
    std::optional<std::string> block_id;
    std::uint64_t message_index = 0;
    std::uint64_t block_index = 0;
    std::string label;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t tokens = 0;
    std::string sha256;
    std::optional<std::uint64_t> trace_line;
    std::optional<std::string> trace_key;
    std::optional<std::string> call_id;
    std::optional<std::string> trace_path;

    bool operator==(const Reference&) const = default;
};

struct HistoryScope {
    std::string title;
    std::uint64_t first_round = 0;
    std::uint64_t last_round = 0;

    bool operator==(const HistoryScope&) const = default;
};

struct ExecutionLocation {
    std::string msg_id;
    std::string block_id;
    std::uint64_t message_index = 0;
    std::uint64_t block_index = 0;

    bool operator==(const ExecutionLocation&) const = default;
};

struct ExecutionRetry {
    ExecutionLocation feedback;
    ExecutionLocation action;

    bool operator==(const ExecutionRetry&) const = default;
};

struct ExecutionSnapshot {
    std::uint8_t version = 0;
    std::uint64_t calls = 0;
    std::uint64_t known_results = 0;
    std::uint64_t failure_count = 0;
    std::uint64_t comparable_retries = 0;
    std::uint64_t known_retries = 0;
    std::uint64_t retry_count = 0;
    std::optional<double> duration;
    std::optional<std::string> requirements_digest;
    std::vector<ExecutionLocation> failures;
    std::vector<ExecutionRetry> retries;
    std::vector<ExecutionLocation> tool_evidence;

    bool operator==(const ExecutionSnapshot&) const = default;
};

struct BackgroundItem {
    std::string kind;
    std::string label;
    std::string text;
    bool delta = false;

    bool operator==(const BackgroundItem&) const = default;
};

struct Manifest {
    std::uint8_t schema_version = 2;
    std::string agent;
    std::string session_path;
    std::optional<HistoryScope> history_scope;
    std::uint64_t material_limit = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t omitted_blocks = 0;
    std::vector<std::vector<Reference>> segments;
    std::vector<review_stats::SegmentDetails> segment_details;
    std::optional<ExecutionSnapshot> execution_snapshot;
};

// The material of a capture as the evidence service answers it.
struct PendingMaterial {
    std::optional<std::string> agent;
    std::optional<std::string> session_path;
    std::vector<std::vector<Reference>> segments;

    // Every referenced text, re-read from the session and its trace and proved against its
    // digest, by reference id; or "REVIEW_INVALID_PLAN", "REVIEW_STALE", "REVIEW_TOO_LARGE".
    static std::expected<std::unordered_map<std::string, std::string>, std::string> texts(
        PendingMaterial material);

    // The background in force for the first reviewed model call; same codes.
    static std::expected<std::vector<BackgroundItem>, std::string> opening_background(
        PendingMaterial material);
};

void write_json(util::json::Writer& w, const Reference& v);
void write_json(util::json::Writer& w, const HistoryScope& v);
void write_json(util::json::Writer& w, const ExecutionLocation& v);
void write_json(util::json::Writer& w, const ExecutionRetry& v);
void write_json(util::json::Writer& w, const ExecutionSnapshot& v);
void write_json(util::json::Writer& w, const BackgroundItem& v);
void write_json(util::json::Writer& w, const Manifest& v);

using Contexts = std::vector<llm_trace::review::Context>;
// (message index, message) pairs of a segment, consecutive repeats removed.
using SegmentMessages = std::vector<std::pair<std::size_t, const types::Msg*>>;

// The manifest (7.102).
std::expected<Manifest, std::string> manifest(
    std::string_view agent, std::string_view path, const util::Sha256Digest& watch_digest,
    std::span<const std::uint64_t> selected, std::span<const std::uint64_t> context,
    std::span<const std::uint64_t> turn_starts, std::optional<HistoryScope> history_scope,
    bool include_statistics, std::optional<ExecutionSnapshot> snapshot);

// The manifest together with the session it was built from and the session's loaded review
// contexts, for a caller that goes on with the same session state.
struct BuiltManifest {
    Manifest manifest;
    std::vector<types::Msg> messages;
    std::shared_ptr<const Contexts> contexts;
};
std::expected<BuiltManifest, std::string> build_manifest(
    std::string_view agent, std::string_view path, const util::Sha256Digest& watch_digest,
    std::span<const std::uint64_t> selected, std::span<const std::uint64_t> context,
    std::span<const std::uint64_t> turn_starts, std::optional<HistoryScope> history_scope,
    bool include_statistics, std::optional<ExecutionSnapshot> snapshot);

// The opening background of material over a session already read (its messages and their
// loaded review contexts); opening_background reads both itself.
std::expected<std::vector<BackgroundItem>, std::string> opening_background_of(
    const PendingMaterial& material, std::span<const types::Msg> messages,
    const Contexts& contexts);

// The compact JSON bytes of the manifest with statistics; its SHA-256 names the capture.
std::expected<std::string, std::string> prepare(std::string_view agent, std::string_view path,
                                                const util::Sha256Digest& watch_digest,
                                                std::span<const std::uint64_t> selected,
                                                std::span<const std::uint64_t> context,
                                                std::span<const std::uint64_t> turn_starts,
                                                std::optional<HistoryScope> history_scope,
                                                std::optional<ExecutionSnapshot> snapshot);

std::expected<std::vector<types::Msg>, std::string> read_material_source(std::string_view agent,
                                                                         std::string_view path);
std::vector<std::string> source_paths(std::string_view path, std::span<const types::Msg> messages);
Contexts load_history(std::string_view agent, std::string_view path,
                      std::span<const types::Msg> messages);
// The same, kept for the session last asked for and given again while none of its files
// changed. Only a session whose trace comes from its own files alone is kept: the agent's
// request recordings, when there are any, are read again each time.
std::shared_ptr<const Contexts> shared_history(std::string_view agent, std::string_view path,
                                               std::span<const types::Msg> messages);
std::expected<std::string_view, std::string> verified_slice(const Reference& reference,
                                                            std::string_view text);
// The block a reference names (its first block when it names none); null when it is gone.
const types::Block* reference_block(const Reference& r, const types::Msg& message);

// Reference ids and labels of message spans.
std::string message_label(const types::Msg& message, const types::Block& block, bool selected);
std::string message_reference_id(std::size_t message_index, std::size_t block_index,
                                 std::size_t start, std::size_t end, std::size_t text_length);

// Trace background, joining and prior context (7.103).
inline constexpr std::string_view kTruncationNote = "此项背景已截断，后续内容省略。";
inline constexpr std::string_view kGapNote =
    "部分历史背景超过本段送评预算。缺失的工具可用性、规则状态或 Skill 状态按未知处理。";

SegmentMessages segment_messages(std::span<const types::Msg> messages,
                                 std::span<const review_plan::Span> spans);
std::vector<llm_trace::review::SegmentEntry> assemble_background(const Contexts& contexts,
                                                                 const SegmentMessages& messages);
std::pair<std::vector<Reference>, std::uint64_t> trace_references(
    const std::vector<llm_trace::review::SegmentEntry>& entries,
    std::span<const types::Msg> messages, std::uint64_t segment);
Reference trace_reference(const llm_trace::review::Entry& entry, std::size_t anchor_index,
                          const types::Msg& anchor, std::uint64_t segment, std::uint64_t position,
                          std::string_view text, std::uint64_t tokens, bool truncation_note);
std::size_t token_prefix(std::span<const std::uint32_t> tokens, std::size_t n);
std::pair<std::vector<Reference>, std::uint64_t> segment_background(
    const Contexts& contexts, std::span<const types::Msg> messages,
    std::span<const review_plan::Span> spans, std::uint64_t segment);
void join_fitting_segments(review_plan::Plan& plan, const Contexts& contexts,
                           std::span<const types::Msg> messages);
std::vector<Reference> prior_context(std::span<const Reference> earlier,
                                     std::span<const Reference> current,
                                     std::span<const types::Msg> messages, std::uint64_t segment,
                                     std::uint64_t budget);

// Pending material (7.105) and opening background (7.106).
std::expected<std::map<std::string, llm_trace::review::Context>, std::string>
read_background_sources(std::string_view agent, std::string_view path,
                        std::span<const types::Msg> messages,
                        std::span<const Reference* const> references);
// (position in the session, message) of the selected messages.
using Selected = std::vector<std::pair<std::size_t, const types::Msg*>>;
std::vector<llm_trace::review::SegmentEntry> select_opening(
    std::string_view agent, const Selected& selected,
    const std::vector<llm_trace::review::SegmentEntry>& entries);

// The labelled items of the chosen opening entries; entries of other label forms are left out.
std::expected<std::vector<BackgroundItem>, std::string> opening_items(
    const std::vector<llm_trace::review::SegmentEntry>& chosen);

}  // namespace review_references
