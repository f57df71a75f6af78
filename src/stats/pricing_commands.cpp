/*
 * Adapts the price table's state and its refresh to command handlers: one answers the state as
 * JSON text, the other the refreshed model count in decimal or the error.
 */
#include "stats/pricing_commands.hpp"

#include "stats/pricing.hpp"
#include "util/json_writer.hpp"

namespace stats::pricing {

commands::Result pricing_status_command(const commands::Args&, const commands::Context&) {
    std::string out;
    {
        util::json::Writer w(out);
        write_json(w, pricing_status());
    }
    return out;
}

commands::Result refresh_pricing_command(const commands::Args&, const commands::Context&) {
    auto count = refresh_blocking();
    if (!count) return std::unexpected(std::move(count.error()));
    return std::to_string(*count);
}

}  // namespace stats::pricing
