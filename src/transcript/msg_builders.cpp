/*
 * Sets only the fields passed in and leaves the others at their defaults; kind, text and role are
 * copied, so the views need not outlive the call.
 */
#include "transcript/msg_builders.hpp"

#include <utility>

namespace transcript {

types::Block text_block(std::string_view kind, std::string_view text) {
    types::Block block;
    block.kind = std::string(kind);
    block.text = std::string(text);
    return block;
}

types::Msg simple_msg(std::string_view role, std::optional<std::string> timestamp,
                      types::Block block) {
    types::Msg msg;
    msg.role = std::string(role);
    msg.timestamp = std::move(timestamp);
    msg.blocks.push_back(std::move(block));
    return msg;
}

}  // namespace transcript
