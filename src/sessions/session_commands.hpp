#pragma once

// The session commands that browse an agent's history: its projects, a page
// of a project's sessions, and one session's transcript with the digests
// that let the page keep what it already shows. Each answers the JSON text of
// its result or the error message, word for word.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "types/transcript.hpp"
#include "util/sha256.hpp"

namespace sessions::session {

using Answer = std::expected<std::string, std::string>;

// Sessions per page at most.
inline constexpr std::uint64_t kPageLimit = 1000;

Answer list_projects(std::string_view agent, bool include_internal, bool include_archived);

Answer list_sessions(std::string_view agent, std::string_view project_key, std::uint64_t offset,
                     std::uint64_t limit, bool include_internal, bool include_archived);

// The transcript with `watchDigest`, and with `matchedMessageCount` when
// `match_digest` was sent and some prefix of the messages has it. With a
// `stream`, a large answer is written to it in pieces and the value answered
// is empty; errors are answered before any piece.
Answer read_session(std::string_view agent, std::string_view path,
                    std::optional<std::string_view> leaf_id,
                    const std::optional<util::Sha256Digest>& match_digest,
                    host::AnswerStream* stream = nullptr);

// list_projects, list_sessions, read_session.
std::span<const commands::CommandSpec> command_rows();

}  // namespace sessions::session
