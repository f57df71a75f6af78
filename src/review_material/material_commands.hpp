#pragma once

// The review material command area: review_selection_preview.

#include <span>

#include "commands/command.hpp"

namespace review_material {

std::span<const commands::CommandSpec> command_rows();

}  // namespace review_material
