#pragma once

// What every reader of native request recordings shares: where each agent's recordings
// lie, how a file inside a recording directory is opened without leaving it, the 64 KiB
// evidence preview, and the conversion of a recorded request body into evidence of a call
// and of a recorded model output into a Response.
//
// Recordings are untrusted input. A file is opened only through bounded_file: a relative
// path of plain names whose canonical path lies inside the canonical recording directory,
// opened without following any link and without blocking on a FIFO, a regular file of at
// most 64 MiB. Anything missing, oversized, misplaced or unparsable yields nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "llm_trace/model.hpp"
#include "util/io.hpp"
#include "util/json_value.hpp"

namespace llm_trace::native {

inline constexpr std::uint64_t kMaxFileBytes = 67'108'864;
inline constexpr std::uint64_t kMaxReadBytes = kMaxFileBytes + 1;
inline constexpr std::size_t kPreviewBytes = 65'536;

// The recording directory of "claude" or "codex" (never created), or the history root's
// error.
std::expected<std::filesystem::path, std::string> recording_root(std::string_view agent);

// `rel` inside the canonical directory `root`, opened read-only; nothing when the path is
// not a plain relative one, leads out of the root, or is no regular file of at most 64 MiB.
std::optional<util::UniqueFd> bounded_file(const std::filesystem::path& root, std::string_view rel);

// The one JSON value of such a file (at most 67,108,865 bytes read), parsed by `parser`;
// the value lives until its next parse.
std::optional<Json> json_file(util::json::Parser& parser, const std::filesystem::path& root,
                              std::string_view rel);

// The member `key` when it is a non-empty string.
std::optional<std::string_view> field(Json value, std::string_view key);

// A string's own text, any other value indented by two spaces; longer than 65,536 bytes
// it is cut at a character boundary and "…" appended.
std::string preview(Json value);
std::string preview_text(std::string_view text);

// The evidence kind of a typed context item ("rag", "memory", "skillCatalog", "skill",
// "environment"), or nothing.
std::optional<std::string_view> typed_context(Json item);

// Evidence of a recorded request's content and body, appended to `trace` and listed in
// `call` (scope "request", the call's line).
void add_content(Trace& trace, Call& call, std::string_view role, Json content);
void add_body(Trace& trace, Call& call, Json body);

// The visible answer and tool selections of a list of recorded output items.
Response response_items(std::optional<Json> value);
// The same for a list holding only `element`.
Response response_item(Json element);

}  // namespace llm_trace::native
