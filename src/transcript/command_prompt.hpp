#pragma once

// A prompt that runs a slash command, as the user typed it. Claude Code
// records such a prompt as tags only: <command-message> (a status line such
// as "name is running…"), <command-name> and <command-args>, in either order
// and with white space between. The page shows it as typed, "/name args", and
// so do the session's title and the search's hits: one rule for all three.

#include <optional>
#include <string>
#include <string_view>

namespace transcript {

// "/name args" (or "/name" without arguments) when `text` is made of those
// tags only; any other text around them, a tag left open or a missing name
// gives nothing. A text that does not begin with one of the tags costs no
// more than its leading white space.
std::optional<std::string> command_prompt_text(std::string_view text);

}  // namespace transcript
