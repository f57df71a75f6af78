#pragma once

// Threads kept only as paginated history: one app-server item a row of `thread_items` in
// the newest "thread_history_N.sqlite", turned into the shared transcript model with a
// "codexProjection" locator, time, turn and phase on every message. A "codex://" identity
// is read this way, and so is a rollout path whose file is gone while the state database
// still knows its thread. A fork whose base the database keeps shows what it inherited
// first: its ancestors' rows up to the fork point, between the notes a fork read from its
// rollouts has (agents/codex/lineage.hpp). Nothing is cached; one connection per read.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex/format.hpp"
#include "types/transcript.hpp"

namespace agents::codex {

// The messages of a thread in row order, with identities (scope: the thread id), question
// replies linked and only verified child references kept. What they cost is charged to the
// session budget row by row, what a fork inherited included; a thread past it shows its
// newest turns after the cut marker (agents/session_cut.hpp), as a rollout does.
std::expected<std::vector<types::Msg>, std::string> read_projected(
    const std::filesystem::path& home, std::string_view thread_id);

}  // namespace agents::codex

namespace agents::codex::storage {

// The converted rows before identities and normalisation. One malformed item of the thread's
// own fails the whole read with "Invalid Codex history item: {}"; one of what a fork
// inherited leaves the fork with its own items alone.
std::expected<std::vector<types::Msg>, std::string> read_history(const std::filesystem::path& home,
                                                                 std::string_view thread_id);

// One item as one message by its "type", or nothing.
std::optional<types::Msg> history_item_to_msg(const Json& item);

// The messages of one item as the read gives them: that message, or, for a generated image,
// the call and the message that holds its image.
std::vector<types::Msg> history_item_msgs(const Json& item);

// The blocks of a user message's "content": texts (with their files block split off and
// image placeholders bound) and images.
std::vector<types::Block> input_blocks(const Json& content);

}  // namespace agents::codex::storage
