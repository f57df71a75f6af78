#pragma once

// Whether a command came from the application's own main window, showing the page served
// from our embedded assets (and not, say, a development server or a foreign page).

#include <optional>
#include <string_view>

namespace host {

// The custom scheme under which the desktop front end serves the embedded page; its
// origin is "fennelwick://localhost".
inline constexpr std::string_view asset_scheme = "fennelwick";

// True only for the window labelled exactly "main" whose current URL (absent when the web
// view cannot tell) is on the asset scheme, with the host exactly "localhost" and no
// explicit port or user information.
bool is_local_main_window(std::string_view window_label, std::optional<std::string_view> url);

}  // namespace host
