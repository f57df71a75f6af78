#pragma once

// What a command is: the row that describes it and the signature of its body.
// Each feature area keeps its argument specs, bodies and rows in its own
// `*_commands` file and exports only `command_rows()`; `registry/commands` lists the
// areas. A body is named after its command, `<name>_command`, and a command's
// own argument check `<name>_check`.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "host/app.hpp"
#include "util/result.hpp"

namespace commands {

// What a command body sees besides its arguments: the application handle and
// the calling window.
struct Context {
    std::shared_ptr<host::App> app;
    host::Window window;
    // Where a large answer may go in pieces (see host::AnswerStream); null where the front
    // end takes answers whole.
    std::shared_ptr<host::AnswerStream> stream;
};

// A command body answers the JSON text of its value, or its error message.
using Result = util::Result<std::string>;
using Handler = Result (*)(const Args&, const Context&);

// Where a command runs.
enum class Runs {
    main,  // synchronously on the main thread, inside the dispatcher
    task,  // on the worker pool
    pool,  // on the blocking pool
};

// The failure answered when a pool command's work ends abnormally.
enum class AbnormalEnd {
    description,         // the description of the abnormal end
    search_failed,       // "Search failed: {}"
    review_unavailable,  // "REVIEW_RUNTIME_UNAVAILABLE"
};

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args{};
    bool hidden_app = false;
    bool hidden_window = false;
    Runs runs = Runs::task;
    // Answer for a caller that is not the local main window; empty: no guard.
    std::string_view guard{};
    AbnormalEnd abnormal = AbnormalEnd::description;
    // The command's own argument checks, run before the guard (may be null).
    Handler precheck = nullptr;
    // The body; null while the command is not built, which leaves the name
    // unknown to the dispatcher.
    Handler handler = nullptr;
};

// The JSON text of null, the answer of commands without a result.
inline std::string null_answer() {
    return "null";
}

// The JSON text of a string (invalid UTF-8 replaced by U+FFFD).
std::string json_string(std::string_view text);

}  // namespace commands
