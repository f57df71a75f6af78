#pragma once

// Renaming and forking Claude Code sessions, written the way Claude Code itself records
// them: a name is a "custom-title" record and an "agent-name" record appended to the
// session; a fork is a new session file in the same project with fresh record and session
// identities. Every path is checked first: a session path through the Claude sandbox, a
// project key through validate_project, a session id as one plain name; files are opened
// without following links.
//
// Writes are all or nothing: both name records go out in one append (cut off again if it
// fails), a replaced session description is replaced durably, and a fork's file is written
// whole under a temporary name and then linked into place without replacing anything.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agents::claude {

// Appends the two name records (trimmed name) to the session, then sets "name" in every
// description of the session in ~/.claude/sessions/*.json (failures there are ignored).
std::expected<void, std::string> rename_session(std::string_view path, std::string_view name);

// Copies a session into a new one; the new session's id.
std::expected<std::string, std::string> fork_session(std::string_view project_key,
                                                     std::string_view session_id,
                                                     std::string_view title);

// Copies the part of a session before its genuine user prompt number `user_turn` (from 0).
std::expected<std::string, std::string> fork_session_before_user_turn(std::string_view project_key,
                                                                      std::string_view session_id,
                                                                      std::string_view title,
                                                                      std::uint64_t user_turn);

// The title the listing shows for the session ("" when the path is refused).
std::string trash_title(std::string_view path);

// The text of a forked session: blank lines dropped, lines that are not JSON kept as they
// are, records re-identified (new "uuid"s, "parentUuid"/"leafUuid" of earlier records
// mapped, "sessionId" set) and written with sorted keys, then the title records (the
// title when it is a valid name, else "fork").
std::string fork_jsonl(std::string_view text, std::string_view new_session_id,
                       std::string_view title);

// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid();

}  // namespace agents::claude
