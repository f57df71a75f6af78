#pragma once

#include "commands/table.hpp"

namespace commands::root {

// The application data directory as text.
Result data_directory(const Args& args, const Context& ctx);
// Video posters are not offered by this build; always fails.
Result local_video_poster(const Args& args, const Context& ctx);
// Stops the live watch and asks the application to exit with status 0.
Result window_exit_app(const Args& args, const Context& ctx);

}  // namespace commands::root
