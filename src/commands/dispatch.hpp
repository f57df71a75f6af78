#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "host/app.hpp"
#include "util/cancel.hpp"

namespace commands {

// One call from the page, as a front end delivers it.
struct Invocation {
    std::string command;
    // The request body: one JSON object of arguments (empty counts as {}).
    std::string body;
    host::Window window;
    std::shared_ptr<host::App> app;
    // Called exactly once with the answer, from whichever thread produced it.
    std::function<void(host::Answer)> resolve;
    // The body already parsed (see `parse_arguments`), when the front end did
    // that on its own thread; otherwise the command's thread parses it.
    std::optional<std::expected<ArgumentDocument, std::string>> arguments;
    // Where the answer may go in pieces, when the front end can send it that way.
    std::shared_ptr<host::AnswerStream> stream;
    // Raised by the front end when the caller is gone; the command's thread carries it as
    // its current request (util/cancel.hpp).
    std::shared_ptr<const util::CancelFlag> cancel;
};

// Whether the calling window may use the guarded commands.
using WindowCheck = bool (*)(const host::Window&);

class Dispatcher {
  public:
    // The registered rows of `rows` (those with a handler); later rows do not
    // replace earlier ones of the same name. Without a check, guarded commands
    // admit only the window "main" showing the embedded page.
    explicit Dispatcher(std::span<const CommandSpec> rows, WindowCheck is_local_main = nullptr);
    Dispatcher(std::vector<CommandSpec> rows, WindowCheck is_local_main = nullptr);

    // Runs on the main thread: main commands answer before it returns, task and
    // pool commands are handed to their pool.
    void dispatch(Invocation invocation) const;

    const CommandSpec* find(std::string_view name) const;

  private:
    std::vector<CommandSpec> rows_;
    WindowCheck is_local_main_;
};

// Extraction, the command's own checks, the guard and the body, in that order,
// on the calling thread. Exceptions from the body propagate.
Result run_command(const CommandSpec& spec, const ArgumentDocument& arguments, const Context& ctx,
                   WindowCheck is_local_main);
// The same after parsing `body` with `parse_arguments`.
Result run_command(const CommandSpec& spec, const std::string& body, const Context& ctx,
                   WindowCheck is_local_main);

}  // namespace commands
