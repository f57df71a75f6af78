#pragma once

// The last shared step of reading a transcript, and the one-line subtitle of
// a prompt.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/transcript.hpp"

namespace transcript {

// In every user message: lifts file and image references out of the text
// blocks into attachment blocks (dropping attachments the message already
// has), turns pasted clipboard images into "[Image #N]" placeholders bound to
// their image blocks; then numbers the blocks of every message "B1", "B2", ...
// Messages are changed in place; their number and order stay. `base_dirs`,
// when not empty, holds for each message the working directory its record
// names (relative references are looked up there).
void post_process_session_msgs_inner(std::span<types::Msg> messages, bool lift_bare_paths,
                                     std::span<const std::optional<std::string>> base_dirs = {});
// The same for one message, whose record names `base_dir`.
void post_process_session_msg(types::Msg& msg, bool lift_bare_paths,
                              std::optional<std::string_view> base_dir = std::nullopt);

// Binds "[Image #N]" / "[#Image N]" mentions in a message's texts to its N-th
// attachment when that is an image without a placeholder (unless a reader
// already set placeholders on the message's images).
void bind_inline_image_placeholders(std::vector<types::Block>& blocks);

// The prompt as the one-line subtitle of the session list: markup, caveats
// and references dropped, at most 120 characters.
std::string truncate_subtitle(std::string_view prompt);

}  // namespace transcript
