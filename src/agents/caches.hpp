#pragma once

// Two process-wide caches that spare repeated reads of large session files: the token
// usage of a session (asked for by every visible row of the session list) and the user
// texts of a session that the search has read in full. Both are keyed by the path text as
// the page named it and trust the source's source_mtime stamp to tell whether an entry is
// still valid. Both are only an aid: a lookup that cannot be answered misses, a store
// that cannot be made is skipped, and a failed computation is never stored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/source.hpp"
#include "types/listing.hpp"

namespace agents {

// The index of a text the session's transcript does not show: its read was cut short before
// the text's message, or without it. A hit there names no message.
inline constexpr std::uint64_t kUnplaced = UINT64_MAX;

// The text of one user message of a session.
struct UserText {
    std::uint64_t index = 0;          // position of the message in the full list, or kUnplaced
    std::optional<std::string> uuid;  // the message's uuid, when it has one
    std::string text;

    bool operator==(const UserText&) const = default;
};

// The text of a message that the search tests: that of a "user" message's text blocks and
// question replies, joined by line feeds; empty for every other message.
std::string user_text_of(const types::Msg& msg);

// A session's user texts, shared between the cache and its readers and never changed
// once built, so a reader may go on using a list whose entry was replaced or trimmed.
using UserTextList = std::shared_ptr<const std::vector<UserText>>;

// The session's token usage: from the cache when the entry's stamp equals the source's
// current stamp of the path, else computed by the source's usage_summary and stored.
// An error of usage_summary is returned unchanged and not stored.
Result<types::UsageSummary> session_usage(const SessionSource& source, std::string_view path);

// The user texts stored for the path under exactly this stamp; null otherwise. A lookup
// changes no entry.
UserTextList cached_user_text(std::string_view path, std::uint64_t stamp);

// One lookup of lookup_user_texts: `texts` is filled with what cached_user_text(path,
// stamp) would answer.
struct UserTextLookup {
    std::string_view path;
    std::uint64_t stamp = 0;
    UserTextList texts;
};

// Several lookups under one lock, for callers that look up many sessions at once.
void lookup_user_texts(std::span<UserTextLookup> lookups);

// Adds or replaces the path's entry (an empty list too, so that a session without user
// text is not read again) and trims the cache when it has grown too large.
void store_user_text(std::string_view path, std::uint64_t stamp, UserTextList texts);

// The bytes an entry is charged with: 56 per text plus the bytes of its uuid and text.
std::uint64_t user_text_bytes(const std::vector<UserText>& texts);

// Limits: the usage cache is trimmed to kUsageTrimTo entries once it holds more than
// kUsageMaxEntries; the user-text cache to kUserTextTrimTo bytes once it holds more than
// kUserTextMaxBytes. The oldest stores go first.
inline constexpr std::size_t kUsageMaxEntries = 20'000;
inline constexpr std::size_t kUsageTrimTo = 15'000;
inline constexpr std::uint64_t kUserTextMaxBytes = 64ull << 20;
inline constexpr std::uint64_t kUserTextTrimTo = 48ull << 20;
// What the search stores of one session at most (by user_text_bytes): the texts of a
// session of millions of prompts are read again by the next search rather than kept.
inline constexpr std::uint64_t kUserTextEntryMaxBytes = 16ull << 20;

// What the tests look at.
namespace test_seam {
std::size_t usage_entries();
bool usage_contains(std::string_view path);
std::size_t user_text_entries();
std::uint64_t user_text_total_bytes();
bool user_text_contains(std::string_view path);
// Forgets both caches, as at process start.
void forget_caches();
}  // namespace test_seam

}  // namespace agents
