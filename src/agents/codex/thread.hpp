#pragma once

// The whole transcript of one Codex session, whatever its form: the rollout segments of its
// thread joined in order (plain or compressed, live or archived) with the rename note the
// title index implies, or the paginated history of a thread the databases alone keep.
// Reasoning recorded twice is dropped, answers to the agent's questions are linked,
// identities assigned and only verified child references kept. Nothing outlives a call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/source.hpp"
#include "types/transcript.hpp"

namespace agents::codex {

// Interval after a thread's start within which a name from the title index is taken for the
// name the CLI gave it at the start, not a rename worth noting.
inline constexpr std::int64_t kRenameNoteAfterMs = 60'000;

// The messages of the session `path` names (a rollout path or a "codex://" identity).
// One segment that cannot be read fails the whole read; "Codex rollout not found" when the
// path resolves to neither segments nor a thread of the state database.
std::expected<std::vector<types::Msg>, std::string> read_in(const std::filesystem::path& home,
                                                            std::string_view path,
                                                            EarlyMessages* early = nullptr);

// read_in's transcript, post-processed as the session source answers it, with a tail that
// reads on from where it ended where the session is a thread of one rollout of its own
// read whole (see SessionTail).
std::expected<TailedRead, std::string> read_tailed_in(const std::filesystem::path& home,
                                                      std::string_view path);

// The user texts of read_in's transcript as the search collects them from it, handed to
// `take` as each rollout is read, nothing else of the transcript kept (see
// SessionSource::stream_user_texts). None for a "codex://" identity, a thread no rollout
// holds, a segment that cannot be read, or a thread whose texts the reading cannot vouch for
// (then the caller reads it whole). The answer says whether the indexes are also read_in's:
// not where the reading forgot calls or reasoning of a very long thread, nor where a whole
// read might be cut (engine/session_budget.hpp).
std::optional<bool> stream_user_texts_in(const std::filesystem::path& home, std::string_view path,
                                         const SessionSource::UserTextTake& take);

namespace detail {

// From how many bytes of text on a rollout is read with its settled messages handed on
// (4 MiB unless changed). Tests and fuzzing lower it so that small files take that way.
void read_early_from(std::uint64_t bytes);

}  // namespace detail

}  // namespace agents::codex
