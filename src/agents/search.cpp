#include "agents/search.hpp"

#include <pthread.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "agents/text_scan.hpp"
#include "engine/line_budget.hpp"
#include "engine/session_budget.hpp"
#include "transcript/command_prompt.hpp"
#include "util/cancel.hpp"
#include "util/no_destructor.hpp"
#include "util/text.hpp"

namespace agents {

namespace {

constexpr std::size_t kContextChars = 60;
constexpr std::string_view kEllipsis = "\u2026";

// A lower-case query, ready to be looked for in texts that are lower-cased on the fly.
class Needle {
  public:
    explicit Needle(std::string_view q)
        : q_(q), ascii_(util::is_ascii(q)), chars_(util::char_count(q)) {}

    std::string_view text() const { return q_; }
    std::size_t chars() const { return chars_; }

    // The position of the first match in the lower-cased text, counted in characters of
    // the lower-cased text; none when the text does not hold the query.
    std::optional<std::size_t> find(std::string_view text) const {
        if (ascii_) {
            // Most texts are searched without lower-casing them: in valid UTF-8 without
            // the two characters of has_ascii_lowering, lower-casing turns ASCII into
            // ASCII and everything else into one character that is not ASCII, so an
            // ASCII query lies at the same place of the raw text.
            const std::size_t pos = text_scan::find_folded(text, q_);
            if (pos == std::string_view::npos) {
                if (!text_scan::has_ascii_lowering(text)) return std::nullopt;
            } else if (!text_scan::has_ascii_lowering(text) &&
                       simdjson::validate_utf8(text.data(), text.size())) {
                return util::char_count(text.substr(0, pos));
            }
        } else if (util::is_ascii(text)) {
            // Lower-casing ASCII text gives ASCII text, which cannot hold this query.
            return std::nullopt;
        }
        const std::string lower = util::to_lower(text);
        const std::size_t pos = lower.find(q_);
        if (pos == std::string::npos) return std::nullopt;
        return util::char_count(std::string_view(lower).substr(0, pos));
    }

    bool in(std::string_view text) const { return find(text).has_value(); }

  private:
    std::string q_;
    bool ascii_;
    std::size_t chars_;
};

// A slash-command prompt is found by the text it records and by the command as typed
// ("/name args"), and its hit shows it as typed, as the transcript does.
std::optional<TextHit> scan_text(const UserText& t, const Needle& needle) {
    if (const std::optional<std::string> typed = transcript::command_prompt_text(t.text)) {
        if (const auto at = needle.find(*typed)) {
            return TextHit{match_snippet(*typed, *at, needle.chars()), t.uuid, t.index};
        }
        if (needle.in(t.text)) return TextHit{match_snippet(*typed, 0, 0), t.uuid, t.index};
        return std::nullopt;
    }
    const auto at = needle.find(t.text);
    if (!at) return std::nullopt;
    return TextHit{match_snippet(t.text, *at, needle.chars()), t.uuid, t.index};
}

// The first text holding the needle that the transcript shows, else the first that it does
// not show (see kUnplaced).
std::optional<TextHit> scan_texts(std::span<const UserText> texts, const Needle& needle) {
    std::optional<TextHit> unplaced;
    for (const UserText& t : texts) {
        if (t.index == kUnplaced && unplaced) continue;
        auto hit = scan_text(t, needle);
        if (!hit) continue;
        if (t.index != kUnplaced) return hit;
        unplaced = std::move(hit);
    }
    return unplaced;
}

// The texts of a session as its stream gave them, each placed where the cut read of it
// shows the same text: that read's texts are the stream's first or last ones (whichever part
// the cut kept), and the others are unplaced. None placed where they match neither way.
std::vector<UserText> place_in_cut_read(std::vector<UserText> streamed,
                                        const std::vector<UserText>& read) {
    const auto same_from = [&](std::size_t offset) {
        for (std::size_t i = 0; i < read.size(); ++i) {
            if (streamed[offset + i].text != read[i].text) return false;
        }
        return true;
    };
    std::size_t offset = streamed.size();
    if (read.size() <= streamed.size()) {
        if (same_from(0))
            offset = 0;
        else if (same_from(streamed.size() - read.size()))
            offset = streamed.size() - read.size();
    }
    for (std::size_t i = 0; i < streamed.size(); ++i) {
        if (offset != streamed.size() && i >= offset && i - offset < read.size()) {
            streamed[i].index = read[i - offset].index;
            streamed[i].uuid = read[i - offset].uuid;
        } else {
            streamed[i].index = kUnplaced;
            streamed[i].uuid.reset();
        }
    }
    return streamed;
}

// What the streamed test found: a text holding the needle, or none in the whole session.
enum class Streamed : std::uint8_t { unknown, holds, none };

struct StreamOutcome {
    Streamed verdict = Streamed::unknown;
    // The first text holding the needle, numbered as the stream numbers it.
    std::optional<TextHit> first;
    // Every user text of the session in file order, where they are few; null otherwise.
    std::shared_ptr<std::vector<UserText>> texts;
    bool in_order = false;
};

// Tests the session's user texts as the source reads them, keeping no message: most
// sessions a search reads hold nothing it looks for, and a session of millions of records
// would otherwise be built whole only to learn that. Its texts are stored for the next
// search where they are few, in file order, and the session's full read could not be cut.
// Where it could, a session that holds the needle is streamed to its end, its texts kept
// where they are few: the full read may show only part of it, and the verdict is kept with
// the texts placed where that read shows them.
StreamOutcome stream_test(const SessionSource& source, std::string_view path, std::uint64_t stamp,
                          const Needle& needle) {
    StreamOutcome out;
    auto kept = std::make_shared<std::vector<UserText>>();
    std::uint64_t kept_bytes = 0;
    // A read reserves what the shortest records would cost: one that fits the whole budget
    // never grows past what it holds, and so is never cut.
    const bool read_whole = engine::LineBudget::text_of_file(std::string(path)) <=
                            engine::SessionBudget::bytes() / engine::SessionBudget::kPerTextByte;
    bool keep = true;
    const std::optional<bool> in_order = source.stream_user_texts(
        path, [&](std::uint64_t index, std::optional<std::string> uuid, std::string text) {
            UserText t{index, std::move(uuid), std::move(text)};
            if (!out.first) out.first = scan_text(t, needle);
            const bool found = out.first.has_value();
            if (found && (read_whole || !keep)) return true;
            if (!keep) return false;
            kept_bytes += 56 + t.text.size() + (t.uuid ? t.uuid->size() : 0);
            if (kept_bytes > kUserTextEntryMaxBytes) {
                keep = false;
                std::vector<UserText>().swap(*kept);
                return found;
            }
            kept->push_back(std::move(t));
            return false;
        });
    if (!in_order) return out;
    out.in_order = *in_order;
    out.verdict = out.first ? Streamed::holds : Streamed::none;
    if (keep) out.texts = std::move(kept);
    if (out.verdict == Streamed::none && read_whole && out.texts && out.in_order &&
        !util::request_abandoned())
        store_user_text(path, stamp, out.texts);
    return out;
}

std::optional<TextHit> find_text_hit_with(const SessionSource& source, std::string_view path,
                                          std::uint64_t stamp, const Needle& needle) {
    if (const UserTextList cached = cached_user_text(path, stamp)) {
        return scan_texts(*cached, needle);
    }
    StreamOutcome streamed = stream_test(source, path, stamp, needle);
    if (streamed.verdict == Streamed::none) return std::nullopt;
    // Only a session that holds the needle is read in full, to place the hit. The read and
    // its texts are held to a part of the process's budget, shared with every other read
    // (engine/session_budget.hpp): a session past it is shown in part.
    const engine::SessionBudget::CutWatch cut;
    const engine::SessionBudget::Read account(engine::LineBudget::text_of_file(std::string(path)));
    auto messages = source.read_session_texts(path);
    if (!messages) return std::nullopt;
    auto texts = std::make_shared<std::vector<UserText>>(collect_user_texts(*messages));
    messages->clear();
    // A read that stopped for a caller who left may have seen only part of the session.
    const bool keepable = !util::request_abandoned();
    if (!cut.seen() || streamed.verdict == Streamed::unknown) {
        auto match = scan_texts(*texts, needle);
        if (keepable && !cut.seen() && user_text_bytes(*texts) <= kUserTextEntryMaxBytes) {
            store_user_text(path, stamp, std::move(texts));
        }
        return match;
    }
    // Cut: the stream saw the needle, wherever the read left off. Where the read does not
    // show it, the hit names no message. The texts are placed by what they say, not by the
    // stream's numbers, which need not be the read's (a thread it could not vouch for).
    if (streamed.texts) {
        auto placed = std::make_shared<std::vector<UserText>>(
            place_in_cut_read(std::move(*streamed.texts), *texts));
        auto match = scan_texts(*placed, needle);
        if (keepable) store_user_text(path, stamp, std::move(placed));
        return match;
    }
    if (auto match = scan_texts(*texts, needle)) return match;
    TextHit unplaced = std::move(*streamed.first);
    unplaced.index = kUnplaced;
    unplaced.uuid.reset();
    return unplaced;
}

types::SearchHit make_hit(std::string_view project_key, std::string_view project_display,
                          const types::SessionMeta& session, std::string_view field,
                          std::string snippet) {
    types::SearchHit hit;
    hit.project_key = std::string(project_key);
    hit.project_display = std::string(project_display);
    hit.session = session;
    hit.matched_field = std::string(field);
    hit.snippet = std::move(snippet);
    return hit;
}

types::SearchHit make_text_hit(std::string_view project_key, std::string_view project_display,
                               const types::SessionMeta& session, TextHit match) {
    types::SearchHit hit =
        make_hit(project_key, project_display, session, "text", std::move(match.snippet));
    // A text the transcript does not show names no message (kUnplaced).
    if (match.index != kUnplaced) {
        hit.match_msg_index = match.index;
        hit.match_msg_uuid = std::move(match.uuid);
    }
    return hit;
}

// The tiers that need nothing but the listing: the id (unless the scope is keyword), then
// the title (unless the scope is id).
std::optional<types::SearchHit> meta_hit(std::string_view project_key,
                                         std::string_view project_display,
                                         const types::SessionMeta& session, const Needle& needle,
                                         SearchScope scope) {
    if (scope != SearchScope::keyword && needle.in(session.id)) {
        return make_hit(project_key, project_display, session, "id", session.id);
    }
    if (scope != SearchScope::id && needle.in(session.title)) {
        return make_hit(project_key, project_display, session, "title", session.title);
    }
    return std::nullopt;
}

// `holds` answers whether the search's generation still holds.
template <class Holds>
std::optional<types::SearchHit> classify(const SessionSource& source, std::string_view project_key,
                                         std::string_view project_display,
                                         const types::SessionMeta& session, const Needle& needle,
                                         SearchScope scope, const Holds& holds) {
    if (auto hit = meta_hit(project_key, project_display, session, needle, scope)) return hit;
    if (scope == SearchScope::id || !holds()) return std::nullopt;

    const std::uint64_t stamp = source.source_mtime(session.path);
    std::optional<TextHit> match;
    if (const UserTextList cached = cached_user_text(session.path, stamp)) {
        match = scan_texts(*cached, needle);
    } else if (source.contains_text(session.path, needle.text()) && holds()) {
        match = find_text_hit_with(source, session.path, stamp, needle);
    }
    if (!match) return std::nullopt;
    return make_text_hit(project_key, project_display, session, std::move(*match));
}

// Work that runs beside the searches that started it: jobs of the search threads and
// listings. A search that lost its generation answers without waiting for it; the tests
// and the benchmarks wait for it to end through test_seam::wait_search_idle.
class Activity {
  public:
    static Activity& instance() {
        static util::NoDestructor<Activity> activity;  // outlives every thread that uses it
        return *activity;
    }
    void begin() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void end() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        idle_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
};

// The four search threads. They are started by the first search and never stopped: the
// pool object is deliberately never destroyed, so no thread outlives what it waits on.
class SearchPool {
  public:
    // The pool, created on first use; null when its threads cannot be started (the next
    // search tries again).
    static SearchPool* instance() {
        static std::mutex mutex;
        static SearchPool* pool = nullptr;
        std::lock_guard lock(mutex);
        if (pool == nullptr) pool = start();
        return pool;
    }

    void submit(std::function<void()> job) {
        Activity::instance().begin();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

  private:
    static SearchPool* start() {
        auto* pool = new SearchPool;
        std::size_t started = 0;
        try {
            for (; started < kSearchThreads; ++started) {
                std::thread([pool, started] { pool->run(started); }).detach();
            }
        } catch (const std::system_error&) {
            // Threads already running take the stop request and leave; the object is
            // left behind for them rather than freed under their feet.
            {
                std::lock_guard lock(pool->mutex_);
                pool->stop_ = true;
            }
            pool->cv_.notify_all();
            return nullptr;
        }
        return pool;
    }

    void run(std::size_t index) {
        const std::string name = "search-" + std::to_string(index);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (stop_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
            job = nullptr;  // what the job holds is let go before it counts as ended
            Activity::instance().end();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
};

// ---------------------------------------------------------------------------------------
// The listings of a source, kept between searches.
//
// A source that can print what its listings are made from (SessionSource::listing_stamp)
// has its print taken before every listing; a later search whose print is equal reuses the
// listing, and one whose print differs for one project lists that project again (and the
// projects, whose order and display paths may have moved). Each agent keeps its own memo.

using Page = std::shared_ptr<const std::vector<types::SessionMeta>>;

struct ProjectRef {
    std::string key;
    std::string display;
};

struct PageMemo {
    std::string print;  // the project's print when the page was listed
    Page sessions;
};

struct ListingMemo {
    std::string home;                            // the history root the rest belongs to
    std::optional<ListingStamp> projects_stamp;  // the print `projects` was listed under
    std::shared_ptr<const std::vector<ProjectRef>> projects;  // every project, in order
    std::unordered_map<std::string, PageMemo> pages;          // by project key
};

// Each agent's memo holds at most this many sessions, as many as the listing's metadata
// cache.
constexpr std::size_t kMemoMaxSessions = 20'000;

struct Memo {
    std::mutex mutex;
    std::unordered_map<std::string, ListingMemo> by_agent;  // by SessionSource::name
};

Memo& listing_memo() {
    static util::NoDestructor<Memo> instance;  // a listing still running at exit may store into it
    return *instance;
}

std::atomic<std::uint64_t>& projects_listed_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

std::atomic<std::uint64_t>& pages_listed_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// One listing of an agent's history at a time. Searches typed a keystroke apart each list
// the history beside their caller, and a listing that a newer search made useless still
// runs to its end (a source call cannot be stopped midway); on a cold cache each of them
// read the head of every session at once, at up to 16 MiB of buffer for a long line, and
// a burst of keystrokes held gigabytes. A listing waits for the one before it, then finds
// most of what it needs kept; one no longer wanted stops waiting.
class ListingTurn {
  public:
    // Waits for `agent`'s turn while `wanted()` holds.
    template <class Wanted>
    ListingTurn(std::string agent, const Wanted& wanted) : agent_(std::move(agent)) {
        Turns& t = turns();
        std::unique_lock lock(t.mutex);
        if (t.busy.contains(agent_)) {
            ++t.waiting;
            // Neither a lost generation nor a departed caller wakes this thread.
            while (t.busy.contains(agent_) && wanted()) {
                t.free.wait_for(lock, std::chrono::milliseconds(5));
            }
            --t.waiting;
            if (t.busy.contains(agent_)) return;
        }
        t.busy.insert(agent_);
        taken_ = true;
    }
    ListingTurn(const ListingTurn&) = delete;
    ListingTurn& operator=(const ListingTurn&) = delete;
    ~ListingTurn() {
        if (!taken_) return;
        Turns& t = turns();
        {
            std::lock_guard lock(t.mutex);
            t.busy.erase(agent_);
        }
        t.free.notify_all();
    }

    bool taken() const { return taken_; }

    // Listings waiting for their turn: for the tests.
    static std::size_t waiting() {
        Turns& t = turns();
        std::lock_guard lock(t.mutex);
        return t.waiting;
    }

  private:
    struct Turns {
        std::mutex mutex;
        std::condition_variable free;
        std::set<std::string, std::less<>> busy;  // the agents being listed
        std::size_t waiting = 0;
    };
    static Turns& turns() {
        static util::NoDestructor<Turns> instance;  // a listing may still run at exit
        return *instance;
    }

    std::string agent_;
    bool taken_ = false;
};

// The projects kept for `agent` under exactly this print; null otherwise.
std::shared_ptr<const std::vector<ProjectRef>> kept_projects(const std::string& agent,
                                                             const ListingStamp& stamp) {
    Memo& m = listing_memo();
    std::lock_guard lock(m.mutex);
    const auto it = m.by_agent.find(agent);
    if (it == m.by_agent.end() || it->second.home != stamp.home) return nullptr;
    if (it->second.projects_stamp != stamp) return nullptr;
    return it->second.projects;
}

// The page kept for `agent`'s project `key` under exactly this print; null otherwise.
Page kept_page(const std::string& agent, const std::string& home, const std::string& key,
               const std::string& print) {
    Memo& m = listing_memo();
    std::lock_guard lock(m.mutex);
    const auto it = m.by_agent.find(agent);
    if (it == m.by_agent.end() || it->second.home != home) return nullptr;
    const auto page = it->second.pages.find(key);
    if (page == it->second.pages.end() || page->second.print != print) return nullptr;
    return page->second.sessions;
}

// Stores what a search listed under the print taken before it, drops pages whose
// project is gone or changed, and keeps the memo within its size.
void remember_listing(const std::string& agent, const ListingStamp& stamp,
                      std::shared_ptr<const std::vector<ProjectRef>> projects,
                      std::vector<std::pair<std::string, PageMemo>> pages) {
    std::unordered_map<std::string_view, const std::string*> current;
    for (const auto& [key, print] : stamp.pages) current.emplace(key, &print);
    Memo& m = listing_memo();
    std::lock_guard lock(m.mutex);
    try {
        ListingMemo& memo = m.by_agent[agent];
        try {
            if (memo.home != stamp.home) memo = ListingMemo{stamp.home, std::nullopt, nullptr, {}};
            if (projects) {
                memo.projects_stamp = stamp;
                memo.projects = std::move(projects);
            }
            for (auto& [key, page] : pages) memo.pages.insert_or_assign(key, std::move(page));
            std::size_t sessions = 0;
            for (auto it = memo.pages.begin(); it != memo.pages.end();) {
                const auto now = current.find(it->first);
                if (now == current.end() || *now->second != it->second.print ||
                    sessions + it->second.sessions->size() > kMemoMaxSessions) {
                    it = memo.pages.erase(it);
                } else {
                    sessions += it->second.sessions->size();
                    ++it;
                }
            }
        } catch (const std::bad_alloc&) {
            memo = ListingMemo{};  // a memo that cannot be kept whole is not kept at all
        }
    } catch (const std::bad_alloc&) {
        // No memo for this agent: the next search lists afresh.
    }
}
// ---------------------------------------------------------------------------------------

struct Candidate {
    std::size_t project = 0;                      // index into Batch::projects
    const types::SessionMeta* session = nullptr;  // in one of Batch::pages
};

// One search's classification work, shared by the search and the pool threads; it lives
// until the last of them lets go of it. A search that lost its generation leaves early and
// marks the batch abandoned, so the threads still reading a session never look at the
// caller's counter again. The threads work for the request of the caller (util/cancel.hpp):
// once the caller has left, they begin no session and the readers they made stop.
//
// Each pool thread takes the sessions in runs: the tiers that cost no reading (id, title,
// the cached user texts) are tried for a whole run with one lookup in the cache, and the
// sessions they cannot decide are put aside; once no run is left, the threads share out
// the sessions put aside one at a time, since each of them may mean reading a file.
struct Batch {
    Batch(std::shared_ptr<const SessionSource> src, std::string_view q, SearchScope sc,
          const std::atomic<std::uint64_t>& gen, std::uint64_t own_gen)
        : source(std::move(src)),
          needle(q),
          scope(sc),
          generation(&gen),
          own(own_gen),
          cancel(util::current_cancel()) {}

    std::shared_ptr<const SessionSource> source;
    Needle needle;
    SearchScope scope;
    const std::atomic<std::uint64_t>* generation;
    std::uint64_t own;
    std::shared_ptr<const util::CancelFlag> cancel;  // the caller's request

    // Filled by list(); read by the classification only once `listed` is set.
    std::vector<ProjectRef> projects;
    std::vector<Page> pages;
    std::vector<Candidate> candidates;
    std::optional<std::string> list_error;
    std::vector<std::unique_ptr<types::SearchHit>> hits;
    std::size_t run_length = 1;
    std::atomic<std::size_t> next{0};

    struct PutAside {
        std::size_t index = 0;
        std::uint64_t stamp = 0;
    };

    std::mutex mutex;
    std::condition_variable done;
    bool listed = false;
    std::size_t workers_left = 0;
    bool abandoned = false;
    std::vector<PutAside> put_aside;  // under `mutex`
    std::size_t put_aside_next = 0;   // under `mutex`

    bool caller_left() const { return cancel && cancel->raised(); }

    bool holds() {
        std::lock_guard lock(mutex);
        return !abandoned && generation->load() == own && !caller_left();
    }

    void hit(std::size_t i, types::SearchHit h) {
        hits[i] = std::make_unique<types::SearchHit>(std::move(h));
    }

    // The tiers that read no file, for the sessions [begin, end).
    void classify_run(std::size_t begin, std::size_t end, std::vector<UserTextLookup>& lookups,
                      std::vector<PutAside>& aside) {
        // A lost generation makes the search answer an empty list whatever was found, so
        // the counter is looked at once per run here; every file read looks again.
        if (!holds()) return;
        lookups.clear();
        aside.clear();
        for (std::size_t i = begin; i < end; ++i) {
            const Candidate& c = candidates[i];
            const ProjectRef& p = projects[c.project];
            try {
                if (auto h = meta_hit(p.key, p.display, *c.session, needle, scope)) {
                    hit(i, std::move(*h));
                    continue;
                }
                if (scope == SearchScope::id) continue;
                const std::uint64_t stamp = source->source_mtime(c.session->path);
                lookups.push_back(UserTextLookup{c.session->path, stamp, nullptr});
                aside.push_back(PutAside{i, stamp});
            } catch (const std::exception&) {
                // A session that cannot be classified is no hit.
            }
        }
        lookup_user_texts(lookups);
        std::size_t kept = 0;
        for (std::size_t k = 0; k < lookups.size(); ++k) {
            if (!lookups[k].texts) {
                aside[kept++] = aside[k];
                continue;
            }
            const std::size_t i = aside[k].index;
            const Candidate& c = candidates[i];
            const ProjectRef& p = projects[c.project];
            try {
                if (auto match = scan_texts(*lookups[k].texts, needle)) {
                    hit(i, make_text_hit(p.key, p.display, *c.session, std::move(*match)));
                }
            } catch (const std::exception&) {
                // A session that cannot be classified is no hit.
            }
            lookups[k].texts = nullptr;
        }
        aside.resize(kept);
        if (aside.empty()) return;
        std::lock_guard lock(mutex);
        put_aside.insert(put_aside.end(), aside.begin(), aside.end());
    }

    // The tiers that read the file, for one session put aside.
    void classify_file(const PutAside& item) {
        if (!holds()) return;
        const Candidate& c = candidates[item.index];
        const ProjectRef& p = projects[c.project];
        try {
            // The reads of one session and their texts hold what it may keep whole
            // (engine/line_budget.hpp).
            const engine::LineBudget::Hold hold =
                engine::LineBudget::reserve(engine::LineBudget::for_text(c.session->size));
            if (!holds()) return;
            if (!source->contains_text(c.session->path, needle.text()) || !holds()) return;
            if (auto match = find_text_hit_with(*source, c.session->path, item.stamp, needle)) {
                hit(item.index, make_text_hit(p.key, p.display, *c.session, std::move(*match)));
            }
        } catch (const std::exception&) {
            // A session that cannot be classified is no hit.
        }
    }

    void work() {
        std::vector<UserTextLookup> lookups;
        std::vector<PutAside> aside;
        try {
            lookups.reserve(run_length);
            aside.reserve(run_length);
            while (true) {
                const std::size_t begin = next.fetch_add(run_length);
                if (begin >= candidates.size()) break;
                classify_run(begin, std::min(begin + run_length, candidates.size()), lookups,
                             aside);
            }
            // Every thread empties the pile after its own last run, so a session put aside
            // by a thread that was still busy is taken by that thread at the latest.
            while (true) {
                PutAside item;
                {
                    std::lock_guard lock(mutex);
                    if (put_aside_next == put_aside.size()) break;
                    item = put_aside[put_aside_next++];
                }
                classify_file(item);
            }
        } catch (const std::exception&) {
            // Only the memory for the lookups can fail here; the search then misses hits
            // rather than waiting for ever.
        }
        {
            std::lock_guard lock(mutex);
            --workers_left;
        }
        done.notify_all();
    }

    // The projects of a source that prints its listings, reusing what earlier searches
    // listed where the print did not change; false when no print could be taken.
    bool list_kept(const std::optional<std::string>& key, std::vector<ProjectRef>& refs,
                   std::vector<Page>& found_pages, std::optional<std::string>& error) {
        const std::optional<ListingStamp> stamp = source->listing_stamp();
        if (!stamp) return false;
        const std::string agent = source->name();

        std::shared_ptr<const std::vector<ProjectRef>> all = kept_projects(agent, *stamp);
        std::shared_ptr<const std::vector<ProjectRef>> listed_now;
        if (!all) {
            projects_listed_counter().fetch_add(1);
            auto listing = source->list_projects(false, false);
            if (!listing) {
                error = std::move(listing.error());
                return true;
            }
            auto fresh = std::make_shared<std::vector<ProjectRef>>();
            fresh->reserve(listing->size());
            for (types::ProjectInfo& project : *listing) {
                fresh->push_back({std::move(project.dir_name), std::move(project.display_path)});
            }
            all = listed_now = std::move(fresh);
        }

        std::unordered_map<std::string_view, const std::string*> page_prints;
        for (const auto& [name, print] : stamp->pages) page_prints.emplace(name, &print);
        std::vector<std::pair<std::string, PageMemo>> listed_pages;
        for (const ProjectRef& project : *all) {
            if (key && project.key != *key) continue;
            if (!holds()) break;
            const auto print = page_prints.find(project.key);
            Page sessions;
            if (print != page_prints.end()) {
                sessions = kept_page(agent, stamp->home, project.key, *print->second);
            }
            if (!sessions) {
                pages_listed_counter().fetch_add(1);
                auto page = source->list_sessions(
                    project.key, 0, std::numeric_limits<std::uint64_t>::max(), false, false);
                if (!page) continue;
                sessions = std::make_shared<const std::vector<types::SessionMeta>>(
                    std::move(page->sessions));
                if (print != page_prints.end()) {
                    listed_pages.emplace_back(project.key, PageMemo{*print->second, sessions});
                }
            }
            if (sessions->empty()) continue;
            refs.push_back(project);
            found_pages.push_back(std::move(sessions));
        }
        if (listed_now || !listed_pages.empty()) {
            remember_listing(agent, *stamp, std::move(listed_now), std::move(listed_pages));
        }
        return true;
    }

    // The projects of any other source, listed afresh.
    void list_any(const std::optional<std::string>& key, std::vector<ProjectRef>& refs,
                  std::vector<Page>& found_pages, std::optional<std::string>& error) {
        projects_listed_counter().fetch_add(1);
        auto listing = source->list_projects(false, false);
        if (!listing) {
            error = std::move(listing.error());
            return;
        }
        for (types::ProjectInfo& project : *listing) {
            if (key && project.dir_name != *key) continue;
            if (!holds()) break;
            pages_listed_counter().fetch_add(1);
            auto page = source->list_sessions(
                project.dir_name, 0, std::numeric_limits<std::uint64_t>::max(), false, false);
            if (!page || page->sessions.empty()) continue;
            refs.push_back({std::move(project.dir_name), std::move(project.display_path)});
            found_pages.push_back(
                std::make_shared<const std::vector<types::SessionMeta>>(std::move(page->sessions)));
        }
    }

    // The projects (only `key` when given) and their sessions, in the source's order.
    void list(const std::optional<std::string>& key) {
        std::vector<ProjectRef> refs;
        std::vector<Page> found_pages;
        std::vector<Candidate> found;
        std::optional<std::string> error;
        try {
            // A listing no longer wanted lists nothing: its search answers empty anyway.
            const ListingTurn turn(source->name(), [this] { return holds(); });
            if (turn.taken() && !list_kept(key, refs, found_pages, error)) {
                list_any(key, refs, found_pages, error);
            }
            std::size_t total = 0;
            for (const Page& page : found_pages) total += page->size();
            found.reserve(total);
            for (std::size_t p = 0; p < found_pages.size(); ++p) {
                for (const types::SessionMeta& session : *found_pages[p]) {
                    found.push_back({p, &session});
                }
            }
        } catch (const std::exception& e) {
            error = std::string("Search failed: ") + e.what();
        }
        {
            std::lock_guard lock(mutex);
            projects = std::move(refs);
            pages = std::move(found_pages);
            candidates = std::move(found);
            list_error = std::move(error);
            listed = true;
        }
        done.notify_all();
    }

    // Waits until `ready` holds; false once the generation is lost or the caller has left,
    // and from then on the batch is abandoned. Neither wakes this thread, so the wait looks
    // now and then: the answer is then due at once, whatever is still being listed or read.
    template <class Ready>
    bool wait_for(const Ready& ready) {
        std::unique_lock lock(mutex);
        while (!ready()) {
            if (generation->load() != own || caller_left()) {
                abandoned = true;
                return false;
            }
            done.wait_for(lock, std::chrono::milliseconds(5));
        }
        return generation->load() == own && !caller_left();
    }
};

bool holds(const std::atomic<std::uint64_t>& generation, std::uint64_t own) {
    return generation.load() == own;
}

}  // namespace

std::string match_snippet(std::string_view text, std::size_t match_start, std::size_t match_chars) {
    const std::size_t n = util::char_count(text);
    const std::size_t h = match_start;
    // Lower-casing can lengthen the text before the match, so the position found there may
    // lie past the end of the stored text: the window is clamped to it.
    const std::size_t from = std::min(h > kContextChars ? h - kContextChars : 0, n);
    const std::size_t to = std::max(std::min(h + match_chars + kContextChars, n), from);
    const std::size_t from_byte = util::char_offset(text, from);
    const std::size_t to_byte = from_byte + util::char_offset(text.substr(from_byte), to - from);

    std::string raw;
    raw.reserve(to_byte - from_byte + 2 * kEllipsis.size());
    if (h > kContextChars) raw += kEllipsis;
    raw.append(text.substr(from_byte, to_byte - from_byte));
    if (h + match_chars + kContextChars < n) raw += kEllipsis;

    std::string snippet;
    snippet.reserve(raw.size());
    for (const std::string_view piece : util::split_white_space(raw)) {
        if (!snippet.empty()) snippet += ' ';
        snippet.append(piece);
    }
    return snippet;
}

std::vector<UserText> collect_user_texts(std::span<const types::Msg> messages) {
    std::vector<UserText> texts;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::string text = user_text_of(messages[i]);
        if (text.empty()) continue;
        texts.push_back(UserText{i, messages[i].uuid, std::move(text)});
    }
    return texts;
}

std::optional<TextHit> scan_user_text(std::span<const UserText> texts, std::string_view q) {
    return scan_texts(texts, Needle(q));
}

std::optional<TextHit> find_text_hit(const SessionSource& source, std::string_view path,
                                     std::uint64_t stamp, std::string_view q) {
    return find_text_hit_with(source, path, stamp, Needle(q));
}

std::optional<types::SearchHit> classify_hit(
    const SessionSource& source, std::string_view project_key, std::string_view project_display,
    const types::SessionMeta& session, std::string_view q, SearchScope scope,
    const std::atomic<std::uint64_t>& generation, std::uint64_t own_generation) {
    return classify(source, project_key, project_display, session, Needle(q), scope,
                    [&] { return holds(generation, own_generation); });
}

Result<std::vector<types::SearchHit>> search(std::shared_ptr<const SessionSource> source,
                                             std::string_view query,
                                             std::optional<std::string_view> project_key,
                                             SearchScope scope,
                                             const std::atomic<std::uint64_t>& generation,
                                             std::uint64_t own_generation) {
    const std::string q = util::to_lower(util::trim(query));
    if (q.empty()) return std::vector<types::SearchHit>{};

    auto batch = std::make_shared<Batch>(source, q, scope, generation, own_generation);
    // Listing can take a while on a large history and cannot look at the counter inside a
    // source call, so it runs beside this thread, which keeps watching the counter.
    std::optional<std::string> key;
    if (project_key) key.emplace(*project_key);
    Activity::instance().begin();
    try {
        std::thread([batch, key] {
            {
                const util::CancelScope scope(batch->cancel);
                batch->list(key);
            }
            Activity::instance().end();
        }).detach();
    } catch (const std::system_error&) {
        batch->list(key);
        Activity::instance().end();
    }
    if (!batch->wait_for([&] { return batch->listed; })) return std::vector<types::SearchHit>{};
    if (batch->list_error) return std::unexpected(std::move(*batch->list_error));
    batch->hits.resize(batch->candidates.size());

    if (!batch->candidates.empty()) {
        SearchPool* pool = SearchPool::instance();
        if (pool == nullptr) {
            return std::unexpected(std::string("Search failed: cannot start the search threads"));
        }
        const std::size_t n = batch->candidates.size();
        // Runs short enough that the four threads finish close together, long enough that
        // a large listing is looked up in the cache a few dozen sessions at a time.
        batch->run_length = std::clamp<std::size_t>(n / (kSearchThreads * 8), 1, 32);
        const std::size_t workers = std::min(kSearchThreads, n);
        {
            std::lock_guard lock(batch->mutex);
            batch->workers_left = workers;
        }
        for (std::size_t w = 0; w < workers; ++w) {
            pool->submit([batch] {
                const util::CancelScope scope(batch->cancel);
                batch->work();
            });
        }
        if (!batch->wait_for([&] { return batch->workers_left == 0; })) {
            return std::vector<types::SearchHit>{};
        }
    }
    if (!holds(generation, own_generation) || batch->caller_left())
        return std::vector<types::SearchHit>{};

    std::vector<types::SearchHit> hits;
    for (auto& hit : batch->hits) {
        if (hit) hits.push_back(std::move(*hit));
    }
    batch->hits.clear();
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
        return a.session.modified > b.session.modified;
    });
    if (hits.size() > kMaxSearchHits) hits.resize(kMaxSearchHits);
    return hits;
}

namespace test_seam {

void wait_search_idle() {
    Activity::instance().wait_idle();
}

std::uint64_t projects_listed() {
    return projects_listed_counter().load();
}

std::uint64_t pages_listed() {
    return pages_listed_counter().load();
}

std::size_t listings_waiting() {
    return ListingTurn::waiting();
}

void forget_listings() {
    Memo& m = listing_memo();
    std::lock_guard lock(m.mutex);
    m.by_agent.clear();
}

}  // namespace test_seam

}  // namespace agents
