#pragma once

// Cross-session search: finds the sessions of one agent whose id, title or user-written
// text contains a query. The tests run from cheap to dear: id and title in memory, then
// the cached user texts, then the source's contains_text pre-test over the raw file, and
// only then a full read, whose user texts are cached for the next search.
//
// Sessions are classified on a process-wide pool of four threads ("search-0" to
// "search-3"). A search runs only while the process-wide generation counter equals its
// own value: a newer search or a cancel changes the counter, and the older search then
// answers an empty list without waiting for the sessions still being read. It runs only
// while its caller waits, too: the threads work for the caller's request
// (util/cancel.hpp), and once the caller has left they begin no session and the readers
// they made stop.
//
// The listing of a source that prints what its listings are made from
// (SessionSource::listing_stamp) is kept between searches together with that print; a
// later search takes it again only where the print changed, so an unchanged history costs
// one metadata walk per search instead of a full listing. Other sources are listed afresh
// for every search.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/caches.hpp"
#include "agents/source.hpp"
#include "types/listing.hpp"
#include "types/transcript.hpp"

namespace agents {

enum class SearchScope : std::uint8_t {
    id = 0,       // the session id only
    keyword = 1,  // title and user text
    all = 2,      // id, title and user text
};

// Where a text match was found.
struct TextHit {
    std::string snippet;
    std::optional<std::string> uuid;
    std::uint64_t index = 0;

    bool operator==(const TextHit&) const = default;
};

inline constexpr std::size_t kMaxSearchHits = 200;
inline constexpr std::size_t kSearchThreads = 4;

// Searches the sessions of `source` (of one project when `project_key` is given) for
// `query`; at most 200 hits, newest session first. The error is that of the source's
// list_projects. A lost generation answers an empty list.
Result<std::vector<types::SearchHit>> search(std::shared_ptr<const SessionSource> source,
                                             std::string_view query,
                                             std::optional<std::string_view> project_key,
                                             SearchScope scope,
                                             const std::atomic<std::uint64_t>& generation,
                                             std::uint64_t own_generation);

// Decides whether one session is a hit for the lower-case query `q`.
std::optional<types::SearchHit> classify_hit(
    const SessionSource& source, std::string_view project_key, std::string_view project_display,
    const types::SessionMeta& session, std::string_view q, SearchScope scope,
    const std::atomic<std::uint64_t>& generation, std::uint64_t own_generation);

// Finds the first user text holding `q`: the texts are tested as the source reads them where
// it can (SessionSource::stream_user_texts), and only a session that holds `q` is read in
// full to place the hit; the session's user texts are stored in the cache under `stamp`
// where they are few and exact. A session whose full read is cut short is a hit all the same
// where the stream saw `q`: placed where the cut read shows the text, else naming no message
// (kUnplaced), and kept so with its texts. A read error gives no match.
std::optional<TextHit> find_text_hit(const SessionSource& source, std::string_view path,
                                     std::uint64_t stamp, std::string_view q);

// The user texts of a transcript: one per "user" message with non-empty text.
std::vector<UserText> collect_user_texts(std::span<const types::Msg> messages);

// The first user text holding `q` (compared with the text lower-cased); a slash-command
// prompt holds it as recorded or as typed, and its snippet shows it as typed.
std::optional<TextHit> scan_user_text(std::span<const UserText> texts, std::string_view q);

// The snippet around a match of `match_chars` characters that starts `match_start`
// characters into the lower-cased form of `text`: up to 60 characters on each side,
// "…" where the text goes on, white space collapsed to single spaces.
std::string match_snippet(std::string_view text, std::size_t match_start, std::size_t match_chars);

// What the tests and the benchmarks look at.
namespace test_seam {
// Waits until every piece of work handed to the search threads (and every listing still
// running beside a search) has ended, including the work of searches that already
// answered because their generation was lost.
void wait_search_idle();
// How many times, over the life of the process, the search asked a source for its
// projects and for one project's sessions.
std::uint64_t projects_listed();
std::uint64_t pages_listed();
// How many listings wait for the one of the same agent before them.
std::size_t listings_waiting();
// Forgets the listings kept between searches, as at process start.
void forget_listings();
}  // namespace test_seam

}  // namespace agents
