#include "usage/pricing_commands.hpp"

#include "usage/pricing.hpp"
#include "util/json_writer.hpp"

namespace usage::pricing {

namespace {

using commands::Args;
using commands::CommandSpec;
using commands::Context;
using commands::Result;
using commands::Runs;

Result pricing_status_command(const Args&, const Context&) {
    std::string out;
    {
        util::json::Writer w(out);
        write_json(w, pricing_status());
    }
    return out;
}

Result refresh_pricing_command(const Args&, const Context&) {
    auto count = refresh_blocking();
    if (!count) return std::unexpected(std::move(count.error()));
    return std::to_string(*count);
}

constexpr CommandSpec rows[] = {
    // Cheap: reads the state under its lock.
    {.name = "pricing_status", .runs = Runs::main, .handler = pricing_status_command},
    // Downloads the catalogue anew and answers the number of models, or the
    // refresh's error; blocks for the download, hence the blocking pool.
    {.name = "refresh_pricing", .runs = Runs::pool, .handler = refresh_pricing_command},
};

}  // namespace

std::span<const commands::CommandSpec> command_rows() {
    return rows;
}

}  // namespace usage::pricing
