#pragma once

// The review area of commands: evidence capture, review start with its stream, the report,
// background, model and benchmark commands that forward to the local evidence service, and
// review_history_metadata, which labels stored reviews from the local listings and needs
// neither the service nor the window.

#include <span>

#include "commands/command.hpp"

namespace review_runtime {

std::span<const commands::CommandSpec> command_rows();

}  // namespace review_runtime
