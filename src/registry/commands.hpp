#pragma once

// The application's command table: the areas that own commands and the names
// of all 49 commands in registration order. A name whose area is not built has
// a row without a body and stays unknown to the dispatcher.

#include <span>

#include "commands/command.hpp"
#include "commands/dispatch.hpp"

namespace registry {

// An area's own rows (its `command_rows`).
using Area = std::span<const commands::CommandSpec> (*)();

// The areas that own commands, in the order their rows are looked up.
std::span<const Area> areas();

// Every command once, in registration order.
std::span<const commands::CommandSpec> command_table();

// The dispatcher of that table.
const commands::Dispatcher& dispatcher();

}  // namespace registry
