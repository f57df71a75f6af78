/*
 * Peels one tag pair at a time off the front of the trimmed text until nothing is left, keeping
 * the trimmed name and arguments, then joins them with one space.
 */
#include "transcript/command_prompt.hpp"

#include "util/text.hpp"

namespace transcript {

std::optional<std::string> command_prompt_text(std::string_view text) {
    std::string_view rest = util::trim(text);
    // Every tag begins so: a text made of them only does too.
    if (!rest.starts_with("<command-")) return std::nullopt;
    constexpr std::string_view kTags[] = {"command-message", "command-name", "command-args"};
    std::optional<std::string_view> name;
    std::string_view args;
    while (!rest.empty()) {
        bool matched = false;
        for (const std::string_view tag : kTags) {
            const std::string open = "<" + std::string(tag) + ">";
            const std::string close = "</" + std::string(tag) + ">";
            if (!rest.starts_with(open)) continue;
            // The search takes the first closing tag, so elements of the same name do not nest.
            const std::size_t end = rest.find(close, open.size());
            if (end == std::string_view::npos) return std::nullopt;
            const std::string_view inner = util::trim(rest.substr(open.size(), end - open.size()));
            // A repeated tag overwrites the earlier value: the last one counts.
            if (tag == "command-name") name = inner;
            if (tag == "command-args") args = inner;
            // Each match removes at least its two tags, so the loop ends.
            rest = util::trim(rest.substr(end + close.size()));
            matched = true;
            break;
        }
        if (!matched) return std::nullopt;
    }
    // Arguments or a message without a name give nothing.
    if (!name || name->empty()) return std::nullopt;
    std::string out(*name);
    if (!args.empty()) {
        out.push_back(' ');
        out.append(args);
    }
    return out;
}

}  // namespace transcript
