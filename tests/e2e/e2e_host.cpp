// The application with four extra commands that let the end-to-end tests
// exercise events, channels and the desktop page's first call, and let a
// script in the desktop page report what it sees. Built only for
// the tests; the shipped executable has none of these.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/command.hpp"
#include "frontend/run.hpp"
#include "host/runtime.hpp"

namespace {

using commands::ArgSpec;
using commands::ArgType;

constexpr ArgSpec emit_args[] = {{"event", ArgType::text}, {"payload", ArgType::value}};
constexpr ArgSpec say_args[] = {{"text", ArgType::text}};
constexpr ArgSpec channel_args[] = {{"channel", ArgType::channel}, {"count", ArgType::count}};

commands::Result emit(const commands::Args& args, const commands::Context& ctx) {
    ctx.app->emit(args.text("event"), args.json("payload").dump());
    return commands::null_answer();
}

commands::Result channel(const commands::Args& args, const commands::Context&) {
    const host::Channel& ch = args.channel("channel");
    const auto count = args.number("count");
    for (std::uint64_t i = 0; i < count; ++i)
        ch.send("{\"index\":" + std::to_string(i) + ",\"text\":\"第" + std::to_string(i) + "条\"}");
    return std::to_string(count);
}

commands::Result ping(const commands::Args&, const commands::Context& ctx) {
    std::printf("e2e: page reached the backend from window %s\n", ctx.window.label.c_str());
    std::fflush(stdout);
    return commands::json_string("pong");
}

// The desktop page has no other way out: its findings go to standard output,
// one line each.
commands::Result say(const commands::Args& args, const commands::Context&) {
    std::printf("e2e: page says %s\n", args.text("text").c_str());
    std::fflush(stdout);
    return commands::null_answer();
}

}  // namespace

int main() {
    frontend::Options options;
    options.extra_commands = {
        {.name = "e2e_emit",
         .args = emit_args,
         .runs = commands::Runs::task,
         .guard = {},
         .handler = emit},
        {.name = "e2e_channel",
         .args = channel_args,
         .runs = commands::Runs::pool,
         .guard = {},
         .handler = channel},
        {.name = "e2e_ping",
         .args = {},
         .runs = commands::Runs::main,
         .guard = {},
         .handler = ping},
        {.name = "e2e_say",
         .args = say_args,
         .runs = commands::Runs::main,
         .guard = {},
         .handler = say},
    };
    if (const char* script = std::getenv("FENNELWICK_E2E_STARTUP_SCRIPT"))
        options.desktop_startup_script = script;
    const int status = frontend::run(options);
    std::fflush(nullptr);
    std::_Exit(status);
}
