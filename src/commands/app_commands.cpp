/*
 * Answers a few app-level commands with handlers that take no input from their arguments, listed
 * in a constant table that is handed out as a span. The path answer first passes through a UTF-8
 * repair step, so that it can stand in a JSON string.
 */
#include "commands/app_commands.hpp"

#include "lifecycle/hooks.hpp"
#include "util/paths.hpp"

namespace commands::app {

// Decodes one sequence at a time and copies it only if it is well formed. A stray continuation
// byte, a sequence cut short by the end, an overlong form, a surrogate or a value past U+10FFFF is
// replaced.
std::string lossy_utf8(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        bool ok = len != 0 && i + len <= in.size();
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            // Smallest code point that needs each length: C0 80 decodes to 0, below 0x80, so it is
            // refused as overlong.
            static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            out += replacement;
            // Advancing one byte, not `len`, lets a valid character right after a broken lead byte
            // survive; C0 80 thus yields two replacements.
            ++i;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    return out;
}

namespace {

Result data_directory_command(const Args&, const Context&) {
    return json_string(lossy_utf8(util::app_data_dir().native()));
}

Result local_video_poster_command(const Args&, const Context&) {
    return std::unexpected(std::string("Local video previews are unavailable in R7"));
}

// The way out that closing the window takes too.
Result window_exit_app_command(const Args&, const Context& ctx) {
    // Runs even when there is no app to ask for the exit, and before that request is made.
    lifecycle::leaving();
    if (ctx.app) ctx.app->request_exit(0);
    return null_answer();
}

constexpr CommandSpec rows[] = {
    {.name = "data_directory", .runs = Runs::main, .handler = data_directory_command},
    // Any arguments given are ignored.
    {.name = "local_video_poster", .runs = Runs::main, .handler = local_video_poster_command},
    {.name = "window_exit_app",
     .hidden_app = true,
     .runs = Runs::main,
     .handler = window_exit_app_command},
};

}  // namespace

std::span<const CommandSpec> command_rows() {
    return rows;
}

}  // namespace commands::app
