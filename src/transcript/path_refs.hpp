#pragma once

// File and image references in prompt text: @[path], @"path", Markdown links
// to paths, bare absolute paths inside a sentence, a path alone on a line,
// and the temporary files a pasted clipboard image becomes. Each reference is
// lifted into a "file" or "image" block and the remaining text returned, so
// the reader shows a clean prompt with its attachments.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/transcript.hpp"

namespace transcript {

// Put where a clipboard image path left the text; the transcript
// post-processing turns it into a numbered "[Image #N]" placeholder.
inline constexpr std::string_view kClipboardImageTag = "__FWK_CLIPBOARD_IMAGE_TAG__";

// The file-system tests and the references of one text. A relative name is
// looked up under the directory the prompt was written in (the record's own
// "cwd"), never under the directory this program was started from; without
// an absolute base directory it names nothing. The work is bounded: a prompt
// pasted from a log can hold millions of path-like lines, and every test is a
// system call. Each distinct path is tested once, at most `kMaxTests` paths
// per text (later ones count as missing), and at most `kMaxReferences`
// references of a text are lifted (later ones stay in the text).
class PathProbe {
  public:
    static constexpr std::size_t kMaxReferences = 256;
    static constexpr std::size_t kMaxTests = 512;

    enum class Entry { missing, other, directory };

    // `touch_fs` false answers every test with `missing` (for callers that
    // keep only the remaining text).
    explicit PathProbe(std::optional<std::string_view> base_dir, bool touch_fs = true);

    // The path a name stands for: itself when absolute, else joined to the
    // base directory; nothing without an absolute base or for a text that
    // cannot name a file (empty, or holding a NUL byte).
    std::optional<std::string> resolve(std::string_view name) const;
    // What `name` (resolved as above, links followed) is.
    Entry test(std::string_view name);
    // Whether the text may lift one more reference; counts it when it may.
    bool take_reference();
    bool references_left() const { return references_ < kMaxReferences; }

  private:
    std::optional<std::string> base_;
    bool touch_fs_;
    std::size_t references_ = 0;
    std::unordered_map<std::string, Entry> seen_;
};

// The lifted blocks (in the order the passes found them) and the remaining
// text. `lift_bare_paths` also lifts bare absolute paths and whole lines that
// name a path (Claude Code prompts); without it only clipboard images are
// taken from running text. `base_dir` is the prompt's working directory.
std::pair<std::vector<types::Block>, std::string> lift_paths_from_text_with_options(
    std::string_view text, bool lift_bare_paths,
    std::optional<std::string_view> base_dir = std::nullopt);

// The same, appending the blocks to `blocks` and returning the text.
std::string lift_paths_into(std::string_view text, bool lift_bare_paths,
                            std::vector<types::Block>& blocks,
                            std::optional<std::string_view> base_dir = std::nullopt);

// Only the remaining text of the lifting without the flag, for displays
// that drop the blocks: no file system is touched.
std::string text_without_references(std::string_view text);

// Appends the block of one reference as written: nothing for a text holding
// { } $ | ^ *, an "image" block for an existing image file (or for a clipboard
// image, marked unavailable when it is gone), else a "file" block (`isDir` for
// a directory; a path that does not exist is still a file block).
void lift_path_block(std::string_view reference, std::vector<types::Block>& out,
                     std::optional<std::string_view> base_dir = std::nullopt);

// Whether a path names a pasted clipboard image: its file name starts with
// "clipboard-" or "pi-clipboard-", or a directory on the way is "clipboard"
// (ASCII case ignored).
bool is_clipboard_image_reference(std::string_view text);

// The path a whole line names, if it looks like one (quotes removed).
std::optional<std::string> parse_line_as_path(
    std::string_view line, std::optional<std::string_view> base_dir = std::nullopt);

namespace test_seam {
// The spans of group 1 of the bare-path pattern and of the whole clipboard
// pattern, left to right, as the lifting finds them; and the same found by a
// plain regular-expression search (slow on long path-like lines), so that
// tests can check the two agree.
std::vector<std::pair<std::size_t, std::size_t>> bare_path_spans(std::string_view text, bool plain);
std::vector<std::pair<std::size_t, std::size_t>> clipboard_spans(std::string_view text, bool plain);
// The whole spans of the Markdown links, found by the lifting or by a plain
// search with the link pattern.
std::vector<std::pair<std::size_t, std::size_t>> markdown_spans(std::string_view text, bool plain);
}  // namespace test_seam

}  // namespace transcript
