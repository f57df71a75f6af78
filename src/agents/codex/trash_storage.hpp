#pragma once

// The trash bundle a deleted Codex thread is moved into: the preview its "session.jsonl"
// holds, and the one wording every error of the trash code reaches the caller in. The
// preview is the only piece of the trash code that normal reading touches; the bundle
// writers live beside the delete.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/transcript.hpp"
#include "util/result.hpp"

namespace agents::codex::trash_storage {

// The tag on the first line of a bundle's "session.jsonl".
inline constexpr std::string_view kPreviewKind = "lurm-codex-trash-v1";

// The first line of "session.jsonl" is read up to this many bytes; a longer line is not a
// preview the delete could have written, and reading on would hold unbounded memory.
inline constexpr std::size_t kMaxPreviewLine = std::size_t{64} << 20;

// What "session.jsonl" of a bundle holds: the thread's title when it was deleted and its
// whole transcript.
struct Preview {
    std::string title;
    std::vector<types::Msg> messages;
};

// "Codex storage: {message}".
std::string err(std::string_view message);

// The preview of the bundle whose "session.jsonl" `path` names. Nothing when the path is
// no bundle (another file name, or a first line that is not an object tagged as a
// preview); an error (already through `err`) when the file cannot be opened or read, its
// first line is not UTF-8 or longer than the bound, or it carries the tag but is not a
// valid preview. Only the first line is read.
util::Result<std::optional<Preview>> preview(std::string_view path);

}  // namespace agents::codex::trash_storage
