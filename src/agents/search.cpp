#include "agents/search.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "agents/text_scan.hpp"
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
        if (util::is_ascii(text)) {
            // Lower-casing ASCII text gives ASCII text of the same length.
            if (!ascii_) return std::nullopt;
            const std::size_t pos = text_scan::find_folded(text, q_);
            if (pos == std::string_view::npos) return std::nullopt;
            return pos;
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

std::optional<TextHit> scan_texts(std::span<const UserText> texts, const Needle& needle) {
    for (const UserText& t : texts) {
        const auto at = needle.find(t.text);
        if (!at) continue;
        return TextHit{match_snippet(t.text, *at, needle.chars()), t.uuid, t.index};
    }
    return std::nullopt;
}

std::optional<TextHit> find_text_hit_with(const SessionSource& source, std::string_view path,
                                          std::uint64_t stamp, const Needle& needle) {
    if (const UserTextList cached = cached_user_text(path, stamp)) {
        return scan_texts(*cached, needle);
    }
    auto messages = source.read_session(path);
    if (!messages) return std::nullopt;
    auto texts = std::make_shared<std::vector<UserText>>(collect_user_texts(*messages));
    messages->clear();
    auto match = scan_texts(*texts, needle);
    store_user_text(path, stamp, std::move(texts));
    return match;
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

// `holds` answers whether the search's generation still holds.
template <class Holds>
std::optional<types::SearchHit> classify(const SessionSource& source, std::string_view project_key,
                                         std::string_view project_display,
                                         const types::SessionMeta& session, const Needle& needle,
                                         SearchScope scope, const Holds& holds) {
    if (scope != SearchScope::keyword) {
        if (needle.in(session.id)) {
            return make_hit(project_key, project_display, session, "id", session.id);
        }
        if (scope == SearchScope::id) return std::nullopt;
    }
    if (needle.in(session.title)) {
        return make_hit(project_key, project_display, session, "title", session.title);
    }
    if (!holds()) return std::nullopt;

    const std::uint64_t stamp = source.source_mtime(session.path);
    std::optional<TextHit> match;
    if (const UserTextList cached = cached_user_text(session.path, stamp)) {
        match = scan_texts(*cached, needle);
    } else if (source.contains_text(session.path, needle.text()) && holds()) {
        match = find_text_hit_with(source, session.path, stamp, needle);
    }
    if (!match) return std::nullopt;
    types::SearchHit hit =
        make_hit(project_key, project_display, session, "text", std::move(match->snippet));
    hit.match_msg_index = match->index;
    hit.match_msg_uuid = std::move(match->uuid);
    return hit;
}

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
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
};

struct Candidate {
    std::size_t project = 0;  // index into Batch::projects
    types::SessionMeta session;
};

struct ProjectRef {
    std::string key;
    std::string display;
};

// One search's classification work, shared by the search and the pool threads; it lives
// until the last of them lets go of it. A search that lost its generation leaves early and
// marks the batch abandoned, so the threads still reading a session never look at the
// caller's counter again.
struct Batch {
    Batch(std::shared_ptr<const SessionSource> src, std::string_view q, SearchScope sc,
          const std::atomic<std::uint64_t>& gen, std::uint64_t own_gen)
        : source(std::move(src)), needle(q), scope(sc), generation(&gen), own(own_gen) {}

    std::shared_ptr<const SessionSource> source;
    Needle needle;
    SearchScope scope;
    const std::atomic<std::uint64_t>* generation;
    std::uint64_t own;

    // Filled by list(); read by the classification only once `listed` is set.
    std::vector<ProjectRef> projects;
    std::vector<Candidate> candidates;
    std::optional<std::string> list_error;
    std::vector<std::unique_ptr<types::SearchHit>> hits;
    std::atomic<std::size_t> next{0};

    std::mutex mutex;
    std::condition_variable done;
    bool listed = false;
    std::size_t workers_left = 0;
    bool abandoned = false;

    bool holds() {
        std::lock_guard lock(mutex);
        return !abandoned && generation->load() == own;
    }

    void work() {
        const auto still = [this] { return holds(); };
        while (true) {
            const std::size_t i = next.fetch_add(1);
            if (i >= candidates.size()) break;
            if (!holds()) continue;
            const Candidate& c = candidates[i];
            const ProjectRef& p = projects[c.project];
            try {
                if (auto hit =
                        classify(*source, p.key, p.display, c.session, needle, scope, still)) {
                    hits[i] = std::make_unique<types::SearchHit>(std::move(*hit));
                }
            } catch (const std::exception&) {
                // A session that cannot be classified is no hit.
            }
        }
        {
            std::lock_guard lock(mutex);
            --workers_left;
        }
        done.notify_all();
    }

    // The projects (only `key` when given) and their sessions, in the source's order.
    void list(const std::optional<std::string>& key) {
        std::vector<ProjectRef> refs;
        std::vector<Candidate> found;
        std::optional<std::string> error;
        try {
            auto listing = source->list_projects(false, false);
            if (!listing) {
                error = std::move(listing.error());
            } else {
                for (types::ProjectInfo& project : *listing) {
                    if (key && project.dir_name != *key) continue;
                    if (!holds()) break;
                    auto page = source->list_sessions(project.dir_name, 0,
                                                      std::numeric_limits<std::uint64_t>::max(),
                                                      false, false);
                    if (!page || page->sessions.empty()) continue;
                    const std::size_t index = refs.size();
                    refs.push_back({std::move(project.dir_name), std::move(project.display_path)});
                    for (types::SessionMeta& session : page->sessions) {
                        found.push_back({index, std::move(session)});
                    }
                }
            }
        } catch (const std::exception& e) {
            error = std::string("Search failed: ") + e.what();
        }
        {
            std::lock_guard lock(mutex);
            projects = std::move(refs);
            candidates = std::move(found);
            list_error = std::move(error);
            listed = true;
        }
        done.notify_all();
    }

    // Waits until `ready` holds; false once the generation is lost, and from then on the
    // batch is abandoned. A cancel does not wake this thread, so the wait looks at the
    // counter now and then: once the generation is lost the answer is due at once,
    // whatever is still being listed or read.
    template <class Ready>
    bool wait_for(const Ready& ready) {
        std::unique_lock lock(mutex);
        while (!ready()) {
            if (generation->load() != own) {
                abandoned = true;
                return false;
            }
            done.wait_for(lock, std::chrono::milliseconds(5));
        }
        return generation->load() == own;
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
        const types::Msg& msg = messages[i];
        if (msg.role != "user") continue;
        std::string text;
        for (const types::Block& block : msg.blocks) {
            if (block.question_reply) {
                if (!text.empty()) text += '\n';
                text += block.question_reply->question;
                text += '\n';
                text += block.question_reply->answer;
            } else if (block.kind == "text" && block.text) {
                if (!text.empty()) text += '\n';
                text += *block.text;
            }
        }
        if (text.empty()) continue;
        texts.push_back(UserText{i, msg.uuid, std::move(text)});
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
    try {
        std::thread([batch, key] { batch->list(key); }).detach();
    } catch (const std::system_error&) {
        batch->list(key);
    }
    if (!batch->wait_for([&] { return batch->listed; })) return std::vector<types::SearchHit>{};
    if (batch->list_error) return std::unexpected(std::move(*batch->list_error));
    batch->hits.resize(batch->candidates.size());

    if (!batch->candidates.empty()) {
        SearchPool* pool = SearchPool::instance();
        if (pool == nullptr) {
            return std::unexpected(std::string("Search failed: cannot start the search threads"));
        }
        const std::size_t workers = std::min(kSearchThreads, batch->candidates.size());
        {
            std::lock_guard lock(batch->mutex);
            batch->workers_left = workers;
        }
        for (std::size_t w = 0; w < workers; ++w) pool->submit([batch] { batch->work(); });
        if (!batch->wait_for([&] { return batch->workers_left == 0; })) {
            return std::vector<types::SearchHit>{};
        }
    }
    if (!holds(generation, own_generation)) return std::vector<types::SearchHit>{};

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

}  // namespace agents
