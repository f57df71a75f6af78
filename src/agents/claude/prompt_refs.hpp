#pragma once

// Three readings of a Claude Code user prompt: the file references typed as
// @"path", the "[Image #N]" markers that stand for pasted images, and whether
// the message starts a turn. The slash command a prompt may record is read
// by transcript/command_prompt.hpp, which the search shares.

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

// Ties the "[Image #N]" markers of a message's text parts to the image blocks
// made from its image parts, preferring the nearest image before the marker.
void bind_claude_inline_placeholders(const MessageInfo& content, std::vector<types::Block>& blocks);

// Whether a message starts a turn: a genuine user prompt with some content,
// not an interruption note, a rename reminder or a local-command caveat.
// Sidechain messages count only in a sub-agent transcript.
bool is_editable_user_prompt(const types::Msg& msg, bool in_subagents_dir);

}  // namespace agents::claude
