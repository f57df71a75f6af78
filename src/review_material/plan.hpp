#pragma once

// The review plan: which text of which block of a selection is reviewable, what it costs
// in o200k_base tokens, how an over-long text is cut into pieces, and how the pieces are
// packed into segments that each fit the item budget without separating a turn, or a tool
// call from its result, more than the budget forces.
//
// Lock: the plan cache's mutex is held only to look cached messages up and to store newly
// tokenised ones; reading the session, tokenising and packing run without it, so a long
// message holds up no other plan. No other lock is taken under it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/transcript.hpp"
#include "util/sha256.hpp"

namespace review_plan {

struct Span {
    std::size_t message_index = 0;
    std::size_t block_index = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t tokens = 0;

    bool operator==(const Span&) const = default;
};

struct Item {
    std::vector<Span> pieces;
    std::optional<std::string> tool_link;

    bool operator==(const Item&) const = default;
};

struct MessageIndex {
    std::vector<Item> items;
    std::size_t omitted = 0;
};

struct Index {
    std::string agent;
    std::string path;
    util::Sha256Digest digest{};
    // The item budget the pieces were cut for; another budget starts the index over.
    std::size_t budget = 0;
    std::map<std::size_t, std::shared_ptr<const MessageIndex>> messages;
};

struct Plan {
    std::vector<std::vector<Span>> segments;
    std::size_t input_tokens = 0;
    std::size_t material_limit = 0;
    std::size_t omitted_blocks = 0;
};

// The reviewable text of a block: borrowed from the block, or built when it joins two fields.
class Text {
  public:
    Text() = default;
    explicit Text(std::string_view borrowed) : borrowed_(borrowed) {}
    explicit Text(std::string built) : built_(std::move(built)), owned_(true) {}
    std::string_view view() const { return owned_ ? std::string_view(built_) : borrowed_; }
    operator std::string_view() const { return view(); }

  private:
    std::string built_;
    std::string_view borrowed_;
    bool owned_ = false;
};

Text text(const types::Block& block);

// Whether every character of the text is one of the blank characters of review material.
bool is_blank(std::string_view text);

// The longest single piece of text, in bytes, whatever the budget.
inline constexpr std::size_t kMaxPieceBytes = 16'777'216;

// The item budget of a material limit: the limit less the room kept for the prompt, at
// least 4 so that one character always fits.
std::size_t item_budget(std::uint64_t material_limit);

std::optional<Item> items(std::size_t message_index, std::size_t block_index,
                          const types::Block& block, std::size_t budget);

// The material limit of the embedded "review-prompt.yml".
std::uint64_t LIMIT();

std::expected<Plan, std::string> plan(std::string_view agent, std::string_view path,
                                      const util::Sha256Digest& watch_digest,
                                      std::span<const std::uint64_t> selected,
                                      std::span<const std::uint64_t> context,
                                      std::span<const std::uint64_t> turn_starts,
                                      std::optional<std::span<const types::Msg>> messages);

// The preview that review_selection_preview answers; defined with the manifest's records.
struct Preview;

namespace detail {
// The plan under another material limit (tests of small budgets).
std::expected<Plan, std::string> plan_with_limit(
    std::string_view agent, std::string_view path, const util::Sha256Digest& watch_digest,
    std::span<const std::uint64_t> selected, std::span<const std::uint64_t> context,
    std::span<const std::uint64_t> turn_starts, std::optional<std::span<const types::Msg>> messages,
    std::uint64_t limit);
// How many messages the plan cache has tokenised since the process started.
std::uint64_t tokenised_messages();
}  // namespace detail

}  // namespace review_plan

namespace review_references {

// Nothing, or the error code of an unusable selection.
std::optional<std::string> validate_selection(std::span<const std::uint64_t> selected,
                                              std::span<const std::uint64_t> context);

}  // namespace review_references
