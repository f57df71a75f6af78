#pragma once

// File and image references in prompt text: @[path], @"path", Markdown links
// to paths, bare absolute paths inside a sentence, a path alone on a line,
// and the temporary files a pasted clipboard image becomes. Each reference is
// lifted into a "file" or "image" block and the remaining text returned, so
// the reader shows a clean prompt with its attachments.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/transcript.hpp"

namespace transcript {

// Put where a clipboard image path left the text; the transcript
// post-processing turns it into a numbered "[Image #N]" placeholder.
inline constexpr std::string_view kClipboardImageTag = "__FWK_CLIPBOARD_IMAGE_TAG__";

// The lifted blocks (in the order the passes found them) and the remaining
// text. `lift_bare_paths` also lifts bare absolute paths and whole lines that
// name a path (Claude Code prompts); without it only clipboard images are
// taken from running text.
std::pair<std::vector<types::Block>, std::string> lift_paths_from_text_with_options(
    std::string_view text, bool lift_bare_paths);

// The same, appending the blocks to `blocks` and returning the text.
std::string lift_paths_into(std::string_view text, bool lift_bare_paths,
                            std::vector<types::Block>& blocks);

// Appends the block of one reference as written: nothing for a text holding
// { } $ | ^ *, an "image" block for an existing image file (or for a clipboard
// image, marked unavailable when it is gone), else a "file" block (`isDir` for
// a directory; a path that does not exist is still a file block).
void lift_path_block(std::string_view reference, std::vector<types::Block>& out);

// Whether a path names a pasted clipboard image: its file name starts with
// "clipboard-" or "pi-clipboard-", or a directory on the way is "clipboard"
// (ASCII case ignored).
bool is_clipboard_image_reference(std::string_view text);

// The path a whole line names, if it looks like one (quotes removed).
std::optional<std::string> parse_line_as_path(std::string_view line);

namespace test_seam {
// The spans of group 1 of the bare-path pattern and of the whole clipboard
// pattern, left to right, as the lifting finds them; and the same found by a
// plain regular-expression search (slow on long path-like lines), so that
// tests can check the two agree.
std::vector<std::pair<std::size_t, std::size_t>> bare_path_spans(std::string_view text, bool plain);
std::vector<std::pair<std::size_t, std::size_t>> clipboard_spans(std::string_view text, bool plain);
}  // namespace test_seam

}  // namespace transcript
