#include "commands/interim.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <string_view>

namespace commands::interim {

namespace {

std::string_view env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
}

std::filesystem::path os_home() {
    if (auto h = env("HOME"); !h.empty()) return std::filesystem::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
        return std::filesystem::path(pw->pw_dir);
    return {};
}

}  // namespace

bool is_local_main_window(const host::Window& window) {
    if (window.label != host::main_window_label) return false;
    constexpr std::string_view prefix = "fennelwick://localhost";
    std::string_view url = window.url;
    if (!url.starts_with(prefix)) return false;
    url.remove_prefix(prefix.size());
    // A port, user info or a longer host name continue the authority.
    return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

std::filesystem::path app_data_dir() {
    if (auto v = env("FENNELWICK_DATA_DIR"); !v.empty()) return std::filesystem::path(v);
    std::filesystem::path base;
    if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') {
        base = std::filesystem::path(xdg);
    } else if (auto home = os_home(); !home.empty()) {
        base = home / ".config";
    } else if (auto test_home = env("FENNELWICK_TEST_HOME"); !test_home.empty()) {
        base = std::filesystem::path(test_home) / ".local/share";
    } else {
        std::fputs("无法定位用户主目录\n", stderr);
        std::abort();
    }
    return base / "dev.fennelwick.desktop";
}

void stop_live_watch() {
    // The live watch is not part of this build yet; there is nothing to stop.
}

}  // namespace commands::interim
