/*
 * Takes a call from the page through lookup, threading and error handling to a single answer.
 * dispatch finds the row and runs it either inline or on a pool; both ways go through run_guarded,
 * which picks the run_command overload for parsed or raw arguments and turns exceptions into error
 * answers. The first step of run_command that fails supplies the answer, and later steps do not
 * run. The rows are filled in by the constructor and only read afterwards.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <exception>

#include "host/local_window.hpp"
#include "host/runtime.hpp"
#include "util/json_value.hpp"

namespace commands {

std::string json_string(std::string_view text) {
    return util::json::string_text(text);
}

namespace {

bool is_local_main_window(const host::Window& window) {
    return host::is_local_main_window(window.label, window.url);
}

}  // namespace

Dispatcher::Dispatcher(std::span<const CommandSpec> rows, WindowCheck is_local_main)
    : Dispatcher(std::vector<CommandSpec>(rows.begin(), rows.end()), is_local_main) {}

Dispatcher::Dispatcher(std::vector<CommandSpec> rows, WindowCheck is_local_main)
    : is_local_main_(is_local_main ? is_local_main : &is_local_main_window) {
    // find searches the rows kept so far, so the first usable row of a name wins. A row without a
    // handler is skipped before that and does not block a later row of the same name.
    for (auto& row : rows) {
        if (row.handler == nullptr || find(row.name) != nullptr) continue;
        rows_.push_back(row);
    }
}

// The result points into rows_, so it must not be used after the dispatcher is gone.
const CommandSpec* Dispatcher::find(std::string_view name) const {
    for (const auto& row : rows_)
        if (row.name == name) return &row;
    return nullptr;
}

Result run_command(const CommandSpec& spec, const std::string& body, const Context& ctx,
                   WindowCheck is_local_main) {
    auto arguments = parse_arguments(spec.name, body);
    if (!arguments) return std::unexpected(arguments.error());
    return run_command(spec, *arguments, ctx, is_local_main);
}

Result run_command(const CommandSpec& spec, const ArgumentDocument& arguments, const Context& ctx,
                   WindowCheck is_local_main) {
    auto args = extract(spec.name, spec.args, arguments, ctx.app);
    if (!args) return std::unexpected(args.error());
    // Only a precheck's failure counts; the text of a successful one is dropped. Because it comes
    // before the guard, a refused window can still get the precheck's message.
    if (spec.precheck) {
        if (auto checked = spec.precheck(*args, ctx); !checked) return checked;
    }
    // A row with a guard text needs a non-null is_local_main here; the Dispatcher constructor
    // fills in a default for its own calls.
    if (!spec.guard.empty() && !is_local_main(ctx.window))
        return std::unexpected(std::string(spec.guard));
    return spec.handler(*args, ctx);
}

namespace {

std::string abnormal_answer(AbnormalEnd kind, std::string_view description) {
    switch (kind) {
        case AbnormalEnd::search_failed:
            return fmt::format("Search failed: {}", description);
        case AbnormalEnd::review_unavailable:
            return "REVIEW_RUNTIME_UNAVAILABLE";
        case AbnormalEnd::description:
            break;
    }
    return std::string(description);
}

using Arguments = std::optional<std::expected<ArgumentDocument, std::string>>;

// Runs the command and turns an exception into the failure of an abnormal end.
// Arguments the front end has not parsed yet are parsed here, on the
// command's own thread.
host::Answer run_guarded(const CommandSpec& spec, const std::string& body,
                         const Arguments& arguments, const Context& ctx,
                         WindowCheck is_local_main) noexcept {
    try {
        if (!arguments) return run_command(spec, body, ctx, is_local_main);
        // An empty optional means not parsed yet, while an error inside it means the front end's
        // parse failed. That message is answered as it stands, without the wording of an abnormal
        // end.
        if (!*arguments) return std::unexpected(arguments->error());
        return run_command(spec, **arguments, ctx, is_local_main);
    } catch (const std::exception& e) {
        // This applies to main and task rows as well as pool rows. With search_failed, an
        // exception saying "disk full" is answered as "Search failed: disk full".
        return std::unexpected(abnormal_answer(spec.abnormal, e.what()));
    } catch (...) {
        return std::unexpected(abnormal_answer(spec.abnormal, "the command ended abnormally"));
    }
}

}  // namespace

void Dispatcher::dispatch(Invocation inv) const {
    const CommandSpec* spec = find(inv.command);
    if (spec == nullptr) {
        inv.resolve(std::unexpected(fmt::format("Command {} not found", inv.command)));
        return;
    }
    Context ctx{std::move(inv.app), std::move(inv.window), std::move(inv.stream)};
    // Copied to a local so that the work below captures the pointer and not the dispatcher.
    const WindowCheck check = is_local_main_;
    switch (spec->runs) {
        case Runs::main: {
            // The scope also covers resolve, so the cancel flag stays current until the answer is
            // delivered.
            const util::CancelScope scope(inv.cancel);
            inv.resolve(run_guarded(*spec, inv.body, inv.arguments, ctx, check));
            return;
        }
        case Runs::task:
        case Runs::pool: {
            // The row is copied: a task may outlive the dispatcher that started it.
            auto work = [spec = *spec, check, body = std::move(inv.body),
                         arguments = std::move(inv.arguments), ctx = std::move(ctx),
                         resolve = std::move(inv.resolve), cancel = std::move(inv.cancel)] {
                const util::CancelScope scope(cancel);
                resolve(run_guarded(spec, body, arguments, ctx, check));
            };
            // Here spec is again the pointer into rows_, not the copy inside work. That copy is
            // shallow: its name, args and guard are views, so the data behind them must outlive
            // the work.
            if (spec->runs == Runs::task)
                host::runtime::spawn(std::move(work));
            else
                host::runtime::spawn_blocking(std::move(work));
            return;
        }
    }
}

}  // namespace commands
