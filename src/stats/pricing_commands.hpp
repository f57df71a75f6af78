#pragma once

// Bodies of the two pricing commands of the command table.

#include "commands/table.hpp"

namespace stats::pricing {

// `pricing_status`: the state of the price table; cheap, runs on the main thread.
commands::Result pricing_status_command(const commands::Args& args, const commands::Context& ctx);

// `refresh_pricing`: downloads the catalogue anew and answers the number of models, or the
// refresh's error. Blocks for the download, so the table runs it on the blocking pool.
commands::Result refresh_pricing_command(const commands::Args& args, const commands::Context& ctx);

}  // namespace stats::pricing
