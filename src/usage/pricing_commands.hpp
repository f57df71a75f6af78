#pragma once

// The pricing commands: the state of the price table and a refresh on demand.

#include <span>

#include "commands/command.hpp"

namespace usage::pricing {

// pricing_status, refresh_pricing.
std::span<const commands::CommandSpec> command_rows();

}  // namespace usage::pricing
