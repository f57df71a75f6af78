/*
 * Turns the raw blocks of a read message into what the reader shows, and a prompt into its
 * subtitle. In a user message, references are first lifted out of the text and repeated ones
 * dropped, then clipboard markers become numbered placeholders, and last the mentions are bound to
 * their images. The order matters: binding reads the numbers the marker step wrote, and both steps
 * count attachments in the finished block list. Block ids follow at the end, since lifting changes
 * the number of blocks. The subtitle code works on a plain string and produces no blocks.
 */
#include "transcript/postprocess.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "transcript/msg_builders.hpp"
#include "transcript/path_refs.hpp"
#include "util/files.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace transcript {

namespace {

using util::ascii_lower;
using util::char_count;
using util::expand_home;
using util::is_image_file;
using util::split_white_space;
using util::take_chars;
using util::trim;
using util::regex::Captures;
using util::regex::Regex;

// Accepts "[Image #3]" and "[#Image 3]" in either case; the number is in group 1 for the first
// form and in group 2 for the second.
const Regex& binding_pattern() {
    static const Regex re = Regex::must(R"(\[(?:image #(\d+)|#image (\d+))\])", {.caseless = true});
    return re;
}

// Anchored at both ends and case-sensitive, so it accepts a line that is nothing but one
// placeholder in the spelling truncate_subtitle writes.
const Regex& image_only_pattern() {
    static const Regex re = Regex::must(R"(^\[Image #\d+\]$)");
    return re;
}

// Matches "@src/a.cpp", "@[src/a.cpp]" and the "![alt]" part of a Markdown image; a "(target)"
// behind that part is not matched and stays.
const Regex& strip_pattern() {
    static const Regex re = Regex::must(R"(@\[?[A-Za-z0-9_./-]+\]?|\!\[[^\]]*\])");
    return re;
}

// The prefix keeps a file and an image with the same path apart. A block without a path has no key
// and so is never treated as a duplicate.
std::optional<std::string> attachment_key(const types::Block& b) {
    if (b.kind == "file" && b.file_path) return "file:" + *b.file_path;
    if (b.kind == "image" && b.image_src) return "image:" + *b.image_src;
    return std::nullopt;
}

bool is_attachment(const types::Block& b) {
    return b.kind == "file" || b.kind == "image";
}

// Replaces each occurrence of the clipboard marker in turn by the next
// placeholder (or by nothing once they are used up).
void number_markers(std::vector<types::Block>& blocks,
                    const std::vector<std::string>& placeholders) {
    // Counts on across blocks: if the first text block uses up placeholder 0, the next marker in a
    // later block gets placeholder 1.
    std::size_t next = 0;
    for (types::Block& b : blocks) {
        if (b.kind != "text" || !b.text) continue;
        std::string& text = *b.text;
        if (text.find(kClipboardImageTag) == std::string::npos) continue;
        std::string out;
        out.reserve(text.size());
        std::size_t pos = 0;
        for (;;) {
            std::size_t hit = text.find(kClipboardImageTag, pos);
            if (hit == std::string::npos) break;
            out.append(text, pos, hit - pos);
            if (next < placeholders.size()) out += placeholders[next++];
            pos = hit + kClipboardImageTag.size();
        }
        out.append(text, pos);
        text = std::move(out);
    }
}

void post_process_user(types::Msg& msg, bool lift_bare_paths,
                       std::optional<std::string_view> base_dir) {
    // Filled from the whole message before any lifting, so a reference in the first text block
    // also yields to an attachment block that comes later.
    std::unordered_set<std::string> keys;
    for (const types::Block& b : msg.blocks) {
        if (auto k = attachment_key(b)) keys.insert(std::move(*k));
    }
    std::vector<types::Block> blocks;
    blocks.reserve(msg.blocks.size());
    for (types::Block& b : msg.blocks) {
        if (b.kind != "text" || !b.text) {
            blocks.push_back(std::move(b));
            continue;
        }
        // Lifted blocks land behind the kept ones; those whose attachment the
        // message already has are squeezed out again.
        const std::size_t start = blocks.size();
        std::string rest = lift_paths_into(*b.text, lift_bare_paths, blocks, base_dir);
        // Compacts in place: `kept` is the next slot to write. Lifting A, B, A behind two blocks
        // gives start = 2; A and B stay in slots 2 and 3, the second A fails the insert, and the
        // resize cuts the list to 4.
        std::size_t kept = start;
        for (std::size_t i = start; i < blocks.size(); ++i) {
            auto k = attachment_key(blocks[i]);
            if (k && !keys.insert(std::move(*k)).second) continue;
            if (kept != i) blocks[kept] = std::move(blocks[i]);
            ++kept;
        }
        blocks.resize(kept, types::Block{});
        // The remaining text follows the blocks lifted from it; a block that held nothing but
        // references leaves no blank text behind.
        if (!trim(rest).empty()) blocks.push_back(text_block("text", rest));
    }
    msg.blocks = std::move(blocks);

    std::vector<std::string> placeholders;
    // Counts files as well as images, as bind_inline_image_placeholders does. With a file first
    // and a clipboard image second the placeholder is "[Image #2]", and binding finds that image
    // again under number 2.
    std::size_t ordinal = 0;
    for (const types::Block& b : msg.blocks) {
        if (!is_attachment(b)) continue;
        ++ordinal;
        if (b.kind == "image" && !b.inline_placeholder && b.image_src &&
            is_clipboard_image_reference(*b.image_src) &&
            is_image_file(expand_home(*b.image_src).native()))
            placeholders.push_back("[Image #" + std::to_string(ordinal) + "]");
    }
    // Must come before the binding, which searches the texts for the placeholders put in here.
    number_markers(msg.blocks, placeholders);
    bind_inline_image_placeholders(msg.blocks);
}

// Lines split at line feeds; a carriage return before a line feed belongs to
// the break, and a final line feed gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b";
    // empty text gives no lines.
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

// Looks at the very start of the line, so callers pass it trimmed.
bool is_caveat_line(std::string_view line) {
    return line.size() >= 7 && line.starts_with("Caveat:");
}

// Deletes every match of the strip pattern, left to right. A "![" with no
// "]" anywhere behind it cannot match, so it is not tried (a long line of
// them would otherwise cost quadratic time).
std::string strip_references(std::string_view line) {
    const Regex& re = strip_pattern();
    std::size_t last_close = line.rfind(']');
    std::string out;
    std::size_t cursor = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t c = line.find_first_of("@!", pos);
        if (c == std::string_view::npos) break;
        if (line[c] == '!' && (last_close == std::string_view::npos || last_close < c)) {
            pos = c + 1;
            continue;
        }
        auto m = re.match_at(line, c);
        if (!m) {
            pos = c + 1;
            continue;
        }
        // `cursor` is the end of the last deleted match and `pos` the place to search from. A
        // failed try moves `pos` alone, so the skipped characters are still copied here or by the
        // final append.
        out.append(line.substr(cursor, m->whole().begin - cursor));
        cursor = pos = m->whole().end;
    }
    out.append(line.substr(cursor));
    return out;
}

}  // namespace

void post_process_session_msg(types::Msg& msg, bool lift_bare_paths,
                              std::optional<std::string_view> base_dir) {
    if (msg.role == "user") post_process_user(msg, lift_bare_paths, base_dir);
    for (std::size_t i = 0; i < msg.blocks.size(); ++i) {
        // Numbered by final position, for messages of every role.
        msg.blocks[i].block_id = "B" + std::to_string(i + 1);
    }
}

void post_process_session_msgs_inner(std::span<types::Msg> messages, bool lift_bare_paths,
                                     std::span<const std::optional<std::string>> base_dirs) {
    // Each message is processed on its own, so large transcripts spread over
    // the data-parallel pool.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, messages.size(), 64),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t m = range.begin(); m != range.end(); ++m) {
                              std::optional<std::string_view> base;
                              // A message beyond the end of `base_dirs`, or with an empty entry,
                              // gets no base directory; this is what makes the default empty span
                              // work.
                              if (m < base_dirs.size() && base_dirs[m]) base = *base_dirs[m];
                              post_process_session_msg(messages[m], lift_bare_paths, base);
                          }
                      });
}

void bind_inline_image_placeholders(std::vector<types::Block>& blocks) {
    struct Mention {
        std::uint64_t number;
        std::string text;
    };
    std::vector<Mention> mentions;
    for (const types::Block& b : blocks) {
        if (b.kind != "text" || !b.text) continue;
        std::string_view t = *b.text;
        binding_pattern().for_each(t, [&](const Captures& m) {
            std::string_view digits = m.group(1) ? m.str(t, 1) : m.str(t, 2);
            std::uint64_t n = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            // A number too large for 64 bits is not a mention and is ignored.
            if (ec != std::errc() || ptr != digits.data() + digits.size()) return;
            mentions.push_back(Mention{n, std::string(m.str(t, 0))});
        });
    }
    if (mentions.empty()) return;
    // One image that already has a placeholder leaves the whole message as it is.
    for (const types::Block& b : blocks) {
        if (b.kind == "image" && b.inline_placeholder) return;
    }
    // After the check above, only file blocks can still contribute a text here.
    std::unordered_set<std::string> taken;
    for (const types::Block& b : blocks) {
        if (is_attachment(b) && b.inline_placeholder) taken.insert(*b.inline_placeholder);
    }
    // The first mention of each number, so that many mentions beside many
    // images cost no more than reading them.
    std::unordered_map<std::uint64_t, std::size_t> first_mention;
    // emplace does not overwrite, so the earliest mention of a number wins and its spelling
    // becomes the placeholder.
    for (std::size_t i = 0; i < mentions.size(); ++i) first_mention.emplace(mentions[i].number, i);
    std::uint64_t ordinal = 0;
    for (types::Block& b : blocks) {
        if (!is_attachment(b)) continue;
        // Raised before the skip below, so that files and bound images use up their number too.
        ++ordinal;
        if (b.kind != "image" || b.inline_placeholder) continue;
        auto it = first_mention.find(ordinal);
        if (it == first_mention.end()) continue;
        const std::string& text = mentions[it->second].text;
        if (taken.insert(text).second) b.inline_placeholder = text;
    }
}

// Filters lines twice, before and after the references are lifted, then picks the line or lines to
// show, folds white space and shortens the result.
std::string truncate_subtitle(std::string_view prompt) {
    std::string kept;
    bool first = true;
    for (std::string_view raw : split_lines(prompt)) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        // 16 bytes are enough for the longer of the two prefixes compared below.
        std::string lower = ascii_lower(line.substr(0, 16));
        std::string_view keep;
        if (lower.starts_with("[image: source:") || lower.starts_with("[image: original")) {
            // Keeps what follows the bracket; without a closing one nothing is kept, and the empty
            // line this adds is dropped by the second filter.
            std::size_t close = line.find(']');
            keep =
                close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
        } else if (line.starts_with("<") || is_caveat_line(line)) {
            continue;
        } else {
            keep = line;
        }
        if (!first) kept.push_back('\n');
        first = false;
        kept.append(keep);
    }

    std::string text;
    {
        const std::string lifted = text_without_references(kept);
        std::size_t pos = 0;
        // Numbers the markers 1, 2, 3 in reading order, because there are no attachment blocks to
        // count here.
        for (std::size_t n = 1;; ++n) {
            const std::size_t hit = lifted.find(kClipboardImageTag, pos);
            if (hit == std::string::npos) break;
            text.append(lifted, pos, hit - pos);
            text += "[Image #" + std::to_string(n) + "]";
            pos = hit + kClipboardImageTag.size();
        }
        text.append(lifted, pos);
    }

    std::vector<std::string> lines;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim(raw);
        // Repeated because lifting a reference can leave a line empty or bring a "<" to its start.
        if (line.empty() || line.starts_with("<") || is_caveat_line(line)) continue;
        std::string stripped(trim(strip_references(line)));
        if (!stripped.empty()) lines.push_back(std::move(stripped));
    }
    std::string chosen;
    // A placeholder alone says little, so the other lines join it: "[Image #1]" and "fix the
    // margin" become "[Image #1] fix the margin". Otherwise the first line is the subtitle.
    if (lines.size() >= 2 && image_only_pattern().is_match(lines[0])) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) chosen.push_back(' ');
            chosen += lines[i];
        }
    } else if (!lines.empty()) {
        chosen = std::move(lines[0]);
    }
    std::string folded;
    for (std::string_view piece : split_white_space(chosen)) {
        if (!folded.empty()) folded.push_back(' ');
        folded.append(piece);
    }
    // 120 characters stay whole; 121 are cut to 117 plus the ellipsis, 118 in all.
    if (char_count(folded) > 120) {
        std::string out(take_chars(folded, 117));
        out += "\u2026";
        return out;
    }
    return folded;
}

}  // namespace transcript
