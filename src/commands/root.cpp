/*
 * Answers application-wide commands from the interim services and the application handle, without
 * reading their arguments.
 */
#include "commands/root.hpp"

#include "commands/interim.hpp"
#include "util/text.hpp"

namespace commands::root {

Result data_directory(const Args&, const Context&) {
    return json_string(util::utf8_lossy(interim::app_data_dir().native()));
}

Result local_video_poster(const Args&, const Context&) {
    return std::unexpected(std::string("Local video previews are unavailable in R7"));
}

Result window_exit_app(const Args&, const Context& ctx) {
    // The watch is stopped before the exit is requested; without an application handle the answer
    // is still null.
    interim::stop_live_watch();
    if (ctx.app) ctx.app->request_exit(0);
    return null_answer();
}

}  // namespace commands::root
