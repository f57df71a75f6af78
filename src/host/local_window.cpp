#include "host/local_window.hpp"

namespace host {

bool is_local_main_window(std::string_view window_label, std::optional<std::string_view> url) {
    if (window_label != "main" || !url) return false;
    std::string_view rest = *url;
    if (!rest.starts_with(asset_scheme)) return false;
    rest.remove_prefix(asset_scheme.size());
    if (!rest.starts_with("://")) return false;
    rest.remove_prefix(3);
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // "localhost" alone: a port, user information or any other host is not our origin.
    return authority == "localhost";
}

}  // namespace host
