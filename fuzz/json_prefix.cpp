// Any bytes as the first part of a line for the scans that read a long line's prefix: the
// closing never crashes nor takes more than a pass, and every prefix of a line that is one
// whole JSON object closes into JSON that parses.

#include "util/json_prefix.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)util::close_json_prefix(text);
    if (!nlohmann::json::accept(text)) return 0;
    const auto whole = nlohmann::json::parse(text, nullptr, false);
    if (!whole.is_object()) return 0;
    // Cuts spread over the line from its opening bracket on, each closed into JSON again.
    const std::size_t open = text.find('{');
    if (open == std::string_view::npos) return 0;
    const std::size_t step = size / 64 + 1;
    for (std::size_t cut = open + 1; cut < size; cut += step) {
        const std::string closed = util::close_json_prefix(text.substr(0, cut));
        if (closed.empty() || !nlohmann::json::accept(closed)) std::abort();
    }
    return 0;
}
