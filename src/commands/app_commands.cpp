#include "commands/root.hpp"

#include "commands/interim.hpp"

namespace commands::root {

std::string lossy_utf8(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        bool ok = len != 0 && i + len <= in.size();
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= minimum[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            out += replacement;
            ++i;
            continue;
        }
        out.append(in.substr(i, len));
        i += len;
    }
    return out;
}

Result data_directory(const Args&, const Context&) {
    return json_string(lossy_utf8(interim::app_data_dir().native()));
}

Result local_video_poster(const Args&, const Context&) {
    return std::unexpected(std::string("Local video previews are unavailable in R7"));
}

Result window_exit_app(const Args&, const Context& ctx) {
    interim::stop_live_watch();
    if (ctx.app) ctx.app->request_exit(0);
    return null_answer();
}

}  // namespace commands::root
