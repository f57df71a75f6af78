#pragma once

// The two plain records every reader starts from: a text block and a one-block message.
// Identities and block numbers are assigned later, so both start empty.

#include <optional>
#include <string>
#include <string_view>

#include "types/transcript.hpp"

namespace transcript {

// A block of `kind` holding `text`: empty `blockId`, `isError` false, no child threads,
// every other optional field absent.
types::Block text_block(std::string_view kind, std::string_view text);

// A message of `role` with the given timestamp and exactly `block`: empty `msgId`,
// `sidechain` false, every other optional field absent.
types::Msg simple_msg(std::string_view role, std::optional<std::string> timestamp,
                      types::Block block);

}  // namespace transcript
