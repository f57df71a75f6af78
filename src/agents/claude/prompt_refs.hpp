#pragma once

// Four readings of a Claude Code user prompt: the file references typed as
// @"path", the "[Image #N]" markers that stand for pasted images, whether
// the message starts a turn, and the slash command it may record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude/record.hpp"
#include "types/transcript.hpp"

namespace agents::claude {

struct FileRefs {
    std::vector<types::Block> blocks;  // one "file" block per reference, in text order
    std::string text;                  // the prompt without its edge references, tidied
};

// Lifts every @"path" reference into a "file" block (`isDir` when the path,
// taken against `base_dir` when relative, is a directory; a relative path
// without an absolute `base_dir` is not looked up), cuts the references that
// stand at the edges of the text, and tidies what is left (trailing white
// space per line, at most one blank line in a row, trimmed). References past
// the share of one text (transcript::PathProbe) stay in the text.
FileRefs extract_file_refs(std::string_view text, std::optional<std::string_view> base_dir);

// The slash command a prompt records, as the user typed it: "/name args".
// Claude Code writes such a prompt as tags only, <command-message> (a status
// line such as "name is running…"), <command-name> and <command-args>, in
// either order and with white space between; any other text around them, a
// tag left open or a missing name gives nothing. The page reads its
// transcript the same way, so a title and the prompt it comes from agree.
std::optional<std::string> command_prompt_text(std::string_view text);

// Ties the "[Image #N]" markers of a message's text parts to the image blocks
// made from its image parts, preferring the nearest image before the marker.
void bind_claude_inline_placeholders(const MessageInfo& content, std::vector<types::Block>& blocks);

// Whether a message starts a turn: a genuine user prompt with some content,
// not an interruption note, a rename reminder or a local-command caveat.
// Sidechain messages count only in a sub-agent transcript.
bool is_editable_user_prompt(const types::Msg& msg, bool in_subagents_dir);

}  // namespace agents::claude
