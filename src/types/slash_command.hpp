#pragma once

// One slash command or skill that a chat with an agent's program could offer.

#include <optional>
#include <string>

namespace types {

struct SlashCommand {
    std::string name;         // what the user types after the slash
    std::string label;        // display text
    std::string description;  // one line; empty when none was found
    std::string kind;         // "command" or "skill"
    std::string source;       // "project", "user" or "plugin"
    std::optional<std::string> group;
    std::optional<std::string> argument_hint;

    bool operator==(const SlashCommand&) const = default;
};

}  // namespace types
