#pragma once

// One command through the application's own table, as the page calls it from the main window:
// the tests that need the dispatcher's whole path (argument specs, pools, answer) call it here.

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/app.hpp"
#include "registry/commands.hpp"

namespace test_support {

// The command's answer, from whichever pool it runs on; nothing when none came within
// `patience`, which only keeps a hanging command from hanging the suite (no speed target).
inline std::optional<host::Answer> dispatched(const std::string& name, const nlohmann::json& args,
                                              const std::shared_ptr<host::App>& app,
                                              std::chrono::milliseconds patience) {
    auto promise = std::make_shared<std::promise<host::Answer>>();
    auto future = promise->get_future();
    registry::dispatcher().dispatch(
        {name,
         args.dump(),
         {"main", "fennelwick://localhost/index.html"},
         app,
         [promise](host::Answer a) { promise->set_value(std::move(a)); }});
    if (future.wait_for(patience) != std::future_status::ready) return std::nullopt;
    return future.get();
}

}  // namespace test_support
