/*
 * Turns the raw text and blocks of a Claude prompt into what the transcript shows, and decides
 * which messages begin a turn. The lifting of references and the binding of image markers each
 * scan with a pattern compiled on first use and kept for later calls. Binding changes the caller's
 * blocks in place and relies on them standing in the same order as the message's parts. The turn
 * test only reads a finished message; the session reader marks a record's uuid as a turn start by
 * it, so a change there regroups whole conversations.
 */
#include "agents/claude/prompt_refs.hpp"

#include "transcript/path_refs.hpp"
#include "util/regex.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace {

// Needs at least one character between the quotes, so @"" stays plain text.
const util::regex::Regex& at_quote_pattern() {
    static const util::regex::Regex re = util::regex::Regex::must(R"re(@"([^"]+)")re");
    return re;
}

const util::regex::Regex& image_marker_pattern() {
    static const util::regex::Regex re = util::regex::Regex::must(R"(\[Image #(\d+)\])");
    return re;
}

// Trailing white space off every line, no more than one blank line in a row,
// and the whole trimmed.
std::string tidy(std::string_view text) {
    // Lines are trimmed before line feeds are counted, so a line holding only spaces counts as
    // blank in the second pass.
    std::string joined;
    joined.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        joined.append(util::trim_end(line));
        if (nl == std::string_view::npos) break;
        joined.push_back('\n');
        pos = nl + 1;
    }
    std::string out;
    out.reserve(joined.size());
    std::size_t run = 0;
    for (char c : joined) {
        if (c == '\n') {
            // Two line feeds in a row make one blank line; a third and later ones are dropped, so
            // "a\n\n\n\nb" becomes "a\n\nb".
            if (++run > 2) continue;
        } else {
            run = 0;
        }
        out.push_back(c);
    }
    return std::string(util::trim(out));
}

// The tags must enclose the whole trimmed text: a caveat with typed words after it is no caveat.
bool is_caveat(const types::Block& b) {
    if (b.kind != "text" || !b.text) return false;
    std::string_view t = util::trim(*b.text);
    return t.starts_with("<local-command-caveat>") && t.ends_with("</local-command-caveat>");
}

}  // namespace

FileRefs extract_file_refs(std::string_view text, std::optional<std::string_view> base_dir) {
    FileRefs result;
    std::vector<util::ByteSpan> spans;
    // Relative references are looked up under the record's working directory
    // only; the probe also bounds the work of a prompt full of references
    // (those past its share stay in the text).
    transcript::PathProbe probe(base_dir);
    at_quote_pattern().for_each(text, [&](const util::regex::Captures& m) {
        // Past the share a reference gets neither block nor span, which is what leaves it in the
        // text.
        if (!probe.take_reference()) return false;
        std::string_view ref = m.str(text, 1);
        types::Block b;
        b.kind = "file";
        b.file_path = std::string(ref);
        if (probe.test(ref) == transcript::PathProbe::Entry::directory) b.is_dir = true;
        result.blocks.push_back(std::move(b));
        // The span covers the @ and both quotes, the block only the path: @"src/a.cpp" at the
        // start gives span 0 to 12 and path src/a.cpp.
        spans.emplace_back(m.whole().begin, m.whole().end);
        return true;
    });
    if (spans.empty()) {
        result.text = tidy(text);
    } else {
        result.text = tidy(util::strip_edge_references(text, spans));
    }
    return result;
}

void bind_claude_inline_placeholders(const MessageInfo& content,
                                     std::vector<types::Block>& blocks) {
    if (content.content_kind != ContentKind::array) return;
    struct TextEntry {
        std::size_t part;
        std::vector<std::string> markers;
    };
    struct ImageEntry {
        std::size_t part;
        std::size_t block;
        bool used = false;
    };
    std::vector<TextEntry> texts;
    std::vector<ImageEntry> images;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < content.parts.size(); ++i) {
        const ContentPart& part = content.parts[i];
        if (part.type == "text") {
            std::string_view t = part.text.value_or(std::string_view());
            TextEntry entry{i, {}};
            image_marker_pattern().for_each(t, [&](const util::regex::Captures& m) {
                entry.markers.emplace_back(m.str(t, 0));
            });
            if (!entry.markers.empty()) texts.push_back(std::move(entry));
        } else if (part.type == "image" && image_src(part)) {
            // Pairs each image part that has a source with the next unclaimed image block; the
            // cursor keeps two parts from sharing one.
            for (std::size_t k = cursor; k < blocks.size(); ++k) {
                if (blocks[k].kind == "image") {
                    images.push_back(ImageEntry{i, k});
                    cursor = k + 1;
                    break;
                }
            }
        }
    }
    // The last earlier text part that held markers. Images before it are out of reach of the
    // backward search, so with image, "[Image #1]", image, "[Image #2]" the second marker takes
    // the second image. The marker's own number is not consulted.
    std::optional<std::size_t> prev;
    for (const TextEntry& entry : texts) {
        for (const std::string& marker : entry.markers) {
            ImageEntry* pick = nullptr;
            for (ImageEntry& img : images) {
                if (img.used || img.part >= entry.part) continue;
                if (prev && img.part <= *prev) continue;
                if (!pick || img.part > pick->part) pick = &img;
            }
            if (!pick) {
                // With no image left before the text, the nearest unused one after it is taken.
                for (ImageEntry& img : images) {
                    if (img.used || img.part <= entry.part) continue;
                    if (!pick || img.part < pick->part) pick = &img;
                }
            }
            if (!pick) continue;
            pick->used = true;
            types::Block& b = blocks[pick->block];
            // A placeholder set earlier is kept, yet the image still counts as used.
            if (!b.inline_placeholder) b.inline_placeholder = marker;
        }
        prev = entry.part;
    }
}

bool is_editable_user_prompt(const types::Msg& msg, bool in_subagents_dir) {
    if (msg.role != "user" || msg.meta_kind) return false;
    if (msg.sidechain && !in_subagents_dir) return false;
    if (msg.blocks.empty()) return false;
    // One block that is no caveat is enough to go on to the checks below.
    bool all_caveats = true;
    for (const types::Block& b : msg.blocks) {
        if (!is_caveat(b)) {
            all_caveats = false;
            break;
        }
    }
    if (all_caveats) return false;
    // These notes are recognised only as a message's sole block; beside other blocks they count as
    // ordinary text.
    if (msg.blocks.size() == 1 && msg.blocks[0].kind == "text") {
        const std::optional<std::string>& text = msg.blocks[0].text;
        std::string_view t = text ? util::trim(*text) : std::string_view();
        if (t == "[Request interrupted by user for tool use]" ||
            t == "[Request interrupted by user]")
            return false;
        if (t.starts_with("<system-reminder>") && t.ends_with("</system-reminder>") &&
            t.size() > 17 && t.find("The user named this session") != std::string_view::npos)
            return false;
    }
    // One block with real content suffices: text that is not blank, a file with a path, or an
    // image embedded as a data URI. An image given only by another kind of address does not start
    // a turn.
    for (const types::Block& b : msg.blocks) {
        if (b.kind == "text" && b.text && !util::is_blank(*b.text)) return true;
        if (b.kind == "file" && b.file_path && !b.file_path->empty()) return true;
        if (b.kind == "image" && b.image_src && b.image_src->size() > 4 &&
            b.image_src->starts_with("data:"))
            return true;
    }
    return false;
}

}  // namespace agents::claude
