#pragma once

// The review area of commands. So far: review_history_metadata, which labels stored reviews
// with their sessions from the local listings and needs neither the service nor the window.

#include <span>

#include "commands/command.hpp"

namespace review_runtime {

std::span<const commands::CommandSpec> command_rows();

}  // namespace review_runtime
