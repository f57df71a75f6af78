#include "watch/watcher.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/session_budget.hpp"
#include "history/sandbox.hpp"
#include "util/io.hpp"
#include "util/no_destructor.hpp"
#include "util/prefix_digest.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "watch/snapshot.hpp"

namespace watch {

using Clock = std::chrono::steady_clock;

// The stop flag of a watch, and the mailbox through which its file-system
// events reach its one worker thread.
struct WatchControl {
    std::atomic<bool> stopped{false};

    std::mutex mutex;  // guards the pending event; never held around other locks
    std::condition_variable wake;
    std::optional<std::uint64_t> pending_seq;  // the latest accepted event
    Clock::time_point pending_due{};           // when its debounce delay ends
};

namespace {

// ---- Process-wide state, created on first use and never destroyed: a watch's
// detached threads may still run while the process exits. Lock order (no path takes them in another
// order):
//   lifecycle -> state -> one map at a time (the refresh: snapshot + stat)
//   process_change -> state -> process_at
//   process_change -> state -> snapshot -> stat -> meta -> in_part -> edges, then tails
//   process_change -> state -> snapshot -> stat -> edges (a session shown in part grew)
//   lifecycle -> state -> tails (a watch installed)
//   debounce_seq alone; in_part, edges and tails alone (looked up before a check reads)

struct WatchState {
    std::unique_ptr<notify::DirWatcher> watcher;
    std::filesystem::path path;
    std::vector<std::filesystem::path> dirs;
    std::string agent;
    Identity stop;
    std::uint64_t number = 0;
};

template <class T>
struct Guarded {
    std::mutex mutex;
    T value;
};

// watch_session calls run one after another.
std::mutex& lifecycle_mutex() {
    static util::NoDestructor<std::mutex> m;
    return *m;
}

// At most one check at a time; a check that finds it taken is dropped.
std::mutex& process_change_mutex() {
    static util::NoDestructor<std::mutex> m;
    return *m;
}

// The current watch; null when nothing is watched.
Guarded<std::unique_ptr<WatchState>>& state() {
    static util::NoDestructor<Guarded<std::unique_ptr<WatchState>>> s;
    return *s;
}

// Counts unwatch_session calls. A watch_session that started before one of
// them does not install its watch: it counts as started and at once stopped.
std::atomic<std::uint64_t>& unwatch_epoch() {
    static util::NoDestructor<std::atomic<std::uint64_t>> epoch(0);
    return *epoch;
}

// The number of the last watch installed; numbers are handed out under the
// state lock, so a larger one always belongs to a later watch.
std::uint64_t& last_watch_number() {
    static std::uint64_t n = 0;
    return n;
}

// Tells the pages that the watch `number` follows its session no more.
std::string unwatched_payload(std::uint64_t number) {
    return "{\"watch\":" + std::to_string(number) + "}";
}

Guarded<std::unordered_map<std::string, MessageSnapshot>>& last_snapshot_map() {
    static util::NoDestructor<Guarded<std::unordered_map<std::string, MessageSnapshot>>> m;
    return *m;
}

Guarded<std::unordered_map<std::string, std::vector<FileFingerprint>>>& last_stat_map() {
    static util::NoDestructor<
        Guarded<std::unordered_map<std::string, std::vector<FileFingerprint>>>>
        m;
    return *m;
}

Guarded<std::unordered_map<std::string, std::optional<std::string>>>& last_meta_map() {
    static util::NoDestructor<Guarded<std::unordered_map<std::string, std::optional<std::string>>>>
        m;
    return *m;
}

// The sessions whose last read was cut (shown in part).
Guarded<std::unordered_set<std::string>>& in_part_map() {
    static util::NoDestructor<Guarded<std::unordered_set<std::string>>> m;
    return *m;
}

// What a session shown in part keeps of each of its files to tell an append from a rewrite
// without reading them whole: a digest of the file's first kEdgeBytes and of the kEdgeBytes
// before where it ended, at the size it had. A rewrite, and an insertion or removal anywhere
// before the old end, changes them (unless the file repeats itself byte for byte); an edit
// that keeps the length and lies wholly between the two is not seen.
constexpr std::uint64_t kEdgeBytes = std::uint64_t{64} << 10;

Guarded<std::unordered_map<std::string, std::vector<util::Sha256Digest>>>& edges_map() {
    static util::NoDestructor<
        Guarded<std::unordered_map<std::string, std::vector<util::Sha256Digest>>>>
        m;
    return *m;
}

std::optional<util::Sha256Digest> edges_digest(const std::filesystem::path& file,
                                               std::uint64_t size) {
    const util::UniqueFd fd = util::open_regular(file.native());
    if (!fd) return std::nullopt;
    util::Sha256 hash;
    std::string bytes;
    const auto take = [&](std::uint64_t from, std::uint64_t length) {
        bytes.resize(length);
        if (util::pread_full(fd.get(), bytes.data(), length, from) != static_cast<ssize_t>(length))
            return false;
        hash.update(bytes);
        return true;
    };
    const std::uint64_t head = std::min(size, kEdgeBytes);
    const std::uint64_t tail = std::max(head, size > kEdgeBytes ? size - kEdgeBytes : 0);
    if (!take(0, head) || !take(tail, size - tail)) return std::nullopt;
    return hash.finish();
}

// The edges of each target at the size its fingerprint gives; none when one cannot be read.
std::optional<std::vector<util::Sha256Digest>> files_edges(
    std::span<const std::filesystem::path> targets, const std::vector<FileFingerprint>& files) {
    if (targets.size() != files.size()) return std::nullopt;
    std::vector<util::Sha256Digest> out;
    out.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto digest = edges_digest(targets[i], files[i].size);
        if (!digest) return std::nullopt;
        out.push_back(*digest);
    }
    return out;
}

void keep_edges(const std::string& path, std::optional<std::vector<util::Sha256Digest>> edges) {
    auto& m = edges_map();
    std::lock_guard lock(m.mutex);
    if (edges) {
        m.value.insert_or_assign(path, std::move(*edges));
    } else {
        m.value.erase(path);
    }
}

// Whether `now` is `before` with its files only grown (the same files, none shorter).
bool only_grown(const std::vector<FileFingerprint>& before,
                const std::vector<FileFingerprint>& now) {
    if (before.size() != now.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        const FileFingerprint& b = before[i];
        const FileFingerprint& n = now[i];
        if (b.path != n.path || b.device != n.device || b.inode != n.inode || n.size < b.size)
            return false;
    }
    return true;
}

// A session shown whole keeps the read that continues its last one, with the snapshot of what
// that read gave and the digest's state after it: while its files only grow, a check reads on
// from there instead of reading the whole session again.
// With it go digests of every byte each file held when the read began: the tail is used only
// while those are unchanged. The edges alone would let an edit in the middle that keeps the
// length pass for an append, and the page would keep showing what the edit took out; hashing
// the file again costs a small part of reading it whole.
struct KeptTail {
    std::unique_ptr<agents::SessionTail> tail;
    MessageSnapshot snapshot;
    util::Sha256 running;
    std::vector<util::PrefixDigest> prefixes;
};

// Digests of each target's bytes up to the size its fingerprint gives; none when one cannot
// be read.
std::optional<std::vector<util::PrefixDigest>> files_prefixes(
    std::span<const std::filesystem::path> targets, const std::vector<FileFingerprint>& files) {
    if (targets.size() != files.size()) return std::nullopt;
    std::vector<util::PrefixDigest> out(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const util::UniqueFd fd = util::open_regular(targets[i].native());
        if (!fd || !out[i].extend(fd.get(), files[i].size)) return std::nullopt;
    }
    return out;
}

// Whether each target still begins with the bytes its digest was taken of; the digests are
// then taken on to the sizes `now` gives.
bool prefixes_hold(std::span<const std::filesystem::path> targets,
                   std::vector<util::PrefixDigest>& prefixes,
                   const std::vector<FileFingerprint>& now) {
    if (targets.size() != prefixes.size() || now.size() != prefixes.size()) return false;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const util::UniqueFd fd = util::open_regular(targets[i].native());
        if (!fd || !prefixes[i].matches(fd.get()) || !prefixes[i].extend(fd.get(), now[i].size))
            return false;
    }
    return true;
}

// The kept tail of a read, with the digests of what the files held; none when those cannot
// be taken.
std::optional<KeptTail> keep_with_prefixes(
    std::unique_ptr<agents::SessionTail> tail, MessageSnapshot snapshot, util::Sha256 running,
    std::span<const std::filesystem::path> targets,
    const std::optional<std::vector<FileFingerprint>>& files) {
    if (!tail || !files) return std::nullopt;
    auto prefixes = files_prefixes(targets, *files);
    if (!prefixes) return std::nullopt;
    return KeptTail{std::move(tail), std::move(snapshot), running, std::move(*prefixes)};
}

Guarded<std::unordered_map<std::string, KeptTail>>& tails_map() {
    static util::NoDestructor<Guarded<std::unordered_map<std::string, KeptTail>>> m;
    return *m;
}

// Takes the path's kept tail out, for the one check that uses it.
std::optional<KeptTail> take_tail(const std::string& path) {
    auto& m = tails_map();
    std::lock_guard lock(m.mutex);
    const auto it = m.value.find(path);
    if (it == m.value.end()) return std::nullopt;
    std::optional<KeptTail> out(std::move(it->second));
    m.value.erase(it);
    return out;
}

void keep_tail(const std::string& path, std::optional<KeptTail> tail) {
    auto& m = tails_map();
    std::lock_guard lock(m.mutex);
    if (tail && tail->tail) {
        m.value.insert_or_assign(path, std::move(*tail));
    } else {
        m.value.erase(path);
    }
}

Guarded<std::unordered_map<std::string, Clock::time_point>>& last_process_at_map() {
    static util::NoDestructor<Guarded<std::unordered_map<std::string, Clock::time_point>>> m;
    return *m;
}

Guarded<std::unordered_map<std::string, std::uint64_t>>& debounce_seq() {
    static util::NoDestructor<Guarded<std::unordered_map<std::string, std::uint64_t>>> m;
    return *m;
}

Guarded<test_seam::Settings>& settings_store() {
    static util::NoDestructor<Guarded<test_seam::Settings>> s;
    return *s;
}

test_seam::Settings settings() {
    auto& s = settings_store();
    std::lock_guard lock(s.mutex);
    return s.value;
}

std::atomic<std::uint64_t>& whole_read_count() {
    static util::NoDestructor<std::atomic<std::uint64_t>> n(0);
    return *n;
}

std::atomic<std::uint64_t>& live_thread_count() {
    static util::NoDestructor<std::atomic<std::uint64_t>> n(0);
    return *n;
}

agents::Result<std::unique_ptr<agents::SessionSource>> select_source(const test_seam::Settings& cfg,
                                                                     std::string_view agent) {
    if (cfg.source) return cfg.source(agent);
    return agents::source(agent);
}

Clock::time_point now_for_throttle(const test_seam::Settings& cfg) {
    return cfg.clock ? cfg.clock() : Clock::now();
}

std::string path_text(const std::filesystem::path& p) {
    return util::utf8_lossy(p.native());
}

bool metadata_readable(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool regular_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void stop_control(WatchControl& control) {
    control.stopped.store(true);
    // Taking the mutex orders the flag before the worker's next wait, so the
    // notification cannot fall between its test and its sleep.
    { std::lock_guard lock(control.mutex); }
    control.wake.notify_all();
}

// ---- Worker thread of a watch: debounced checks after events, and the poll.

struct WorkerArgs {
    AppHandle app;
    std::string agent;
    std::string path;
    Identity control;
    Clock::duration poll;
};

bool debounce_is_latest(const std::string& path, std::uint64_t seq) {
    auto& m = debounce_seq();
    std::lock_guard lock(m.mutex);
    const auto it = m.value.find(path);
    return it != m.value.end() && it->second == seq;
}

void run_worker(const WorkerArgs& a) {
    WatchControl& c = *a.control;
    auto next_poll = Clock::now() + a.poll;
    std::unique_lock lock(c.mutex);
    for (;;) {
        if (c.stopped.load()) return;
        const auto now = Clock::now();
        if (c.pending_seq && c.pending_due <= now) {
            const std::uint64_t seq = *c.pending_seq;
            c.pending_seq.reset();
            lock.unlock();
            // A newer event, or a forgotten path, makes this one moot.
            if (debounce_is_latest(a.path, seq)) {
                process_change_inner(a.app, a.agent, a.path, a.control, true);
            }
            lock.lock();
            continue;
        }
        if (now >= next_poll) {
            lock.unlock();
            if (!c.stopped.load()) process_change_inner(a.app, a.agent, a.path, a.control, true);
            next_poll = Clock::now() + a.poll;
            lock.lock();
            continue;
        }
        auto until = next_poll;
        if (c.pending_seq && c.pending_due < until) until = c.pending_due;
        c.wake.wait_until(lock, until);
    }
}

void start_worker(WorkerArgs args) {
    live_thread_count().fetch_add(1);
    try {
        std::thread([args = std::move(args)] {
            try {
                run_worker(args);
            } catch (...) {
                // A check never reports; a failure only ends the fallback poll.
            }
            live_thread_count().fetch_sub(1);
        }).detach();
    } catch (...) {
        live_thread_count().fetch_sub(1);
        throw;
    }
}

// Called on the notifier's thread: records the event and hands it to the
// worker, which runs one check when the burst has been quiet for the delay.
void on_fs_event(const notify::Event& ev, const std::string& path, const Identity& control,
                 Clock::duration debounce) {
    if (ev.error) return;
    if (ev.kind != notify::EventKind::create && ev.kind != notify::EventKind::modify &&
        ev.kind != notify::EventKind::remove) {
        return;
    }
    std::uint64_t seq = 0;
    {
        auto& m = debounce_seq();
        std::lock_guard lock(m.mutex);
        if (control->stopped.load()) return;
        seq = ++m.value[path];
    }
    {
        std::lock_guard lock(control->mutex);
        control->pending_seq = seq;
        control->pending_due = Clock::now() + debounce;
    }
    control->wake.notify_all();
}

// The locks a check holds while it stores what it found and tells the page: taken only while
// its watch is still the current one and the path's snapshot is still the one it started from
// (a refresh by the page or another check did not get there first).
struct CheckLocks {
    std::unique_lock<std::mutex> state;
    std::unique_lock<std::mutex> snapshots;
};

std::optional<CheckLocks> lock_if_current(const Identity& identity, const std::string& path,
                                          const std::optional<MessageSnapshot>& stored) {
    auto& st = state();
    CheckLocks locks{std::unique_lock(st.mutex), {}};
    if (!st.value || st.value->stop != identity) return std::nullopt;
    auto& snaps = last_snapshot_map();
    locks.snapshots = std::unique_lock(snaps.mutex);
    const auto it = snaps.value.find(path);
    const bool present = it != snaps.value.end();
    if (present != stored.has_value() || (present && !(it->second == *stored))) return std::nullopt;
    return locks;
}

// ---- One check.

// What a check found, to be stored and told once its watch proves still current.
struct Found {
    SnapshotComparison comparison;
    std::string append_payload;  // for appended: the event's payload
    std::optional<std::string> meta;
    std::optional<std::vector<util::Sha256Digest>> edges;
    std::optional<KeptTail> tail;
    bool cut = false;  // the session is shown in part
};

void store_and_tell(const AppHandle& app, const Identity& identity, const std::string& path,
                    const std::optional<MessageSnapshot>& stored,
                    const std::optional<std::vector<FileFingerprint>>& fingerprints, Found found) {
    const auto locks = lock_if_current(identity, path, stored);
    if (!locks) return;
    auto& snaps = last_snapshot_map();
    auto& stats = last_stat_map();
    std::lock_guard stats_lock(stats.mutex);
    auto& metas = last_meta_map();
    std::lock_guard metas_lock(metas.mutex);
    auto& parts = in_part_map();
    std::lock_guard parts_lock(parts.mutex);
    if (found.cut) {
        parts.value.insert(path);
    } else {
        parts.value.erase(path);
    }
    keep_edges(path, std::move(found.edges));
    keep_tail(path, std::move(found.tail));

    ChangeKind kind = found.comparison.kind;
    const auto stored_meta = metas.value.find(path);
    if (!stored || stored_meta == metas.value.end() || stored_meta->second != found.meta) {
        kind = ChangeKind::reset;
    }

    snaps.value.insert_or_assign(path, found.comparison.snapshot);
    metas.value.insert_or_assign(path, found.meta);
    if (fingerprints) {
        stats.value.insert_or_assign(path, *fingerprints);
    } else {
        stats.value.erase(path);
    }

    switch (kind) {
        case ChangeKind::unchanged:
            break;
        case ChangeKind::reset:
            if (auto payload = payload_json(PathPayload{path})) {
                queue_main(app, kResetEvent, std::move(*payload));
            }
            break;
        case ChangeKind::appended:
            queue_main(app, kAppendEvent, std::move(found.append_payload));
            break;
    }
}

void run_check(const AppHandle& app, std::string_view agent, const std::string& path,
               const Identity& identity, bool throttled) {
    std::unique_lock busy(process_change_mutex(), std::try_to_lock);
    if (!busy.owns_lock()) return;
    const test_seam::Settings cfg = settings();
    {
        auto& st = state();
        std::lock_guard state_lock(st.mutex);
        if (!st.value || st.value->stop != identity) return;
        if (throttled) {
            auto& m = last_process_at_map();
            std::lock_guard lock(m.mutex);
            const auto now = now_for_throttle(cfg);
            const auto it = m.value.find(path);
            if (it != m.value.end() && now - it->second < cfg.throttle) return;
            m.value.insert_or_assign(path, now);
        }
    }

    auto source = select_source(cfg, agent);
    if (!source) return;
    const std::vector<std::filesystem::path> targets = (*source)->watch_targets(path);
    if (targets.empty()) return;

    for (const auto& target : targets) {
        if (metadata_readable(target)) continue;
        auto& st = state();
        std::lock_guard state_lock(st.mutex);
        if (!st.value || st.value->stop != identity) return;
        bool known = false;
        {
            auto& m = last_snapshot_map();
            std::lock_guard lock(m.mutex);
            known = m.value.contains(path);
        }
        if (known) {
            if (auto payload = payload_json(PathPayload{path})) {
                queue_main(app, kGoneEvent, std::move(*payload));
            }
            forget_path(path);
        }
        return;
    }

    const auto fingerprints = files_fingerprint(targets);
    std::optional<std::vector<FileFingerprint>> known_files;
    if (fingerprints) {
        auto& m = last_stat_map();
        std::lock_guard lock(m.mutex);
        const auto it = m.value.find(path);
        if (it != m.value.end() && it->second == *fingerprints) return;
        if (it != m.value.end()) known_files = it->second;
    }

    std::optional<MessageSnapshot> stored;
    {
        auto& m = last_snapshot_map();
        std::lock_guard lock(m.mutex);
        if (const auto it = m.value.find(path); it != m.value.end()) stored = it->second;
    }

    // A session shown in part is not read again because its files grew: a read costs what
    // the whole file costs, whatever was appended. Each growth is announced instead, without
    // messages, so that the page can say that the session has grown past what it shows and
    // its row can follow; the files are read again only once they are replaced.
    bool in_part = false;
    {
        auto& m = in_part_map();
        std::lock_guard lock(m.mutex);
        in_part = m.value.contains(path);
    }
    // Grown, and the edges of what the files held before are as they were: an append.
    const auto appended_only = [&] {
        if (!known_files || !only_grown(*known_files, *fingerprints)) return false;
        std::optional<std::vector<util::Sha256Digest>> kept;
        {
            auto& m = edges_map();
            std::lock_guard lock(m.mutex);
            if (const auto it = m.value.find(path); it != m.value.end()) kept = it->second;
        }
        return kept && files_edges(targets, *known_files) == kept;
    };
    if (stored && in_part && appended_only()) {
        const auto edges = files_edges(targets, *fingerprints);
        auto grown_payload = payload_json(AppendPayload{.path = path,
                                                        .start_index = stored->count,
                                                        .previous_watch_digest = stored->digest,
                                                        .watch_digest = stored->digest,
                                                        .messages = {},
                                                        .partial = true,
                                                        .grown = true});
        if (!grown_payload) return;
        const auto locks = lock_if_current(identity, path, stored);
        if (!locks) return;
        auto& stats = last_stat_map();
        std::lock_guard stats_lock(stats.mutex);
        stats.value.insert_or_assign(path, *fingerprints);
        keep_edges(path, edges);
        queue_main(app, kAppendEvent, std::move(*grown_payload));
        return;
    }

    // A session shown whole whose files only grew: the read goes on from where the last one
    // ended, and costs what was appended. Where the tail cannot vouch for the new messages,
    // the session is read whole below.
    std::optional<KeptTail> kept = take_tail(path);
    if (kept && stored && !in_part && kept->snapshot == *stored && appended_only() &&
        prefixes_hold(targets, kept->prefixes, *fingerprints)) {
        if (auto added = kept->tail->extend()) {
            auto snapshot = stored->extend(*added, kept->running);
            if (!snapshot) return;
            kept->snapshot = *snapshot;
            const std::optional<std::string> meta = (*source)->metadata_fingerprint(path);
            auto edges = files_edges(targets, *fingerprints);
            std::string append_payload;
            if (!added->empty()) {
                auto text = payload_json(AppendPayload{.path = path,
                                                       .start_index = stored->count,
                                                       .previous_watch_digest = stored->digest,
                                                       .watch_digest = snapshot->digest,
                                                       .messages = *added});
                if (!text) return;
                append_payload = std::move(*text);
            }
            const SnapshotComparison comparison{
                .snapshot = *snapshot,
                .kind = added->empty() ? ChangeKind::unchanged : ChangeKind::appended,
                .start_index = stored->count};
            store_and_tell(app, identity, path, stored, fingerprints,
                           Found{.comparison = comparison,
                                 .append_payload = std::move(append_payload),
                                 .meta = meta,
                                 .edges = std::move(edges),
                                 .tail = std::move(kept),
                                 .cut = false});
            return;
        }
    }
    kept.reset();

    // Whether the read is cut, as read_session's answer says it.
    const engine::SessionBudget::CutWatch cut;
    whole_read_count().fetch_add(1, std::memory_order_relaxed);
    auto tailed = (*source)->read_session_tailed(path);
    if (!tailed) return;
    const std::vector<types::Msg>* messages = &tailed->messages;
    util::Sha256 running;
    const auto comparison = stored.value_or(MessageSnapshot{}).compare(*messages, &running);
    if (!comparison) return;
    const std::optional<std::string> meta = (*source)->metadata_fingerprint(path);
    if (tailed->tail && !cut.seen()) {
        kept = keep_with_prefixes(std::move(tailed->tail), comparison->snapshot, running, targets,
                                  fingerprints);
    }
    std::optional<std::vector<util::Sha256Digest>> edges;
    if ((cut.seen() || kept) && fingerprints) edges = files_edges(targets, *fingerprints);

    // Serialised before any lock is taken: the payload of a large append is the
    // expensive part, and nothing may wait for it.
    std::string append_payload;
    if (comparison->kind == ChangeKind::appended) {
        const auto start = comparison->start_index;
        auto text = payload_json(
            AppendPayload{.path = path,
                          .start_index = start,
                          .previous_watch_digest = stored ? stored->digest : std::nullopt,
                          .watch_digest = comparison->snapshot.digest,
                          .messages = std::span<const types::Msg>(*messages).subspan(start),
                          .partial = cut.seen()});
        if (!text) return;
        append_payload = std::move(*text);
    }

    store_and_tell(app, identity, path, stored, fingerprints,
                   Found{.comparison = *comparison,
                         .append_payload = std::move(append_payload),
                         .meta = meta,
                         .edges = std::move(edges),
                         .tail = std::move(kept),
                         .cut = cut.seen()});
}

void erase_from(auto& guarded, const std::string& key) {
    std::lock_guard lock(guarded.mutex);
    guarded.value.erase(key);
}

}  // namespace

std::optional<std::vector<FileFingerprint>> files_fingerprint(
    std::span<const std::filesystem::path> targets) {
    std::vector<FileFingerprint> out;
    out.reserve(targets.size());
    for (const auto& target : targets) {
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) return std::nullopt;
        out.push_back(FileFingerprint{
            path_text(target),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino)});
    }
    return out;
}

void forget_path(std::string_view path) {
    const std::string key(path);
    erase_from(last_snapshot_map(), key);
    erase_from(debounce_seq(), key);
    erase_from(last_stat_map(), key);
    erase_from(last_meta_map(), key);
    erase_from(in_part_map(), key);
    erase_from(edges_map(), key);
    erase_from(tails_map(), key);
    erase_from(last_process_at_map(), key);
}

void process_change_inner(const AppHandle& app, std::string_view agent, std::string_view path,
                          const Identity& identity, bool throttled) {
    try {
        run_check(app, agent, std::string(path), identity, throttled);
    } catch (...) {
        // A check reports nothing; the next poll tries again.
    }
    deliver_queued();
}

util::Result<std::uint64_t> watch_session(const AppHandle& app, std::string_view agent,
                                          std::string_view path_arg,
                                          std::optional<std::uint64_t> known_count,
                                          std::optional<util::Sha256Digest> known_digest) {
    std::lock_guard lifecycle(lifecycle_mutex());
    const std::uint64_t epoch = unwatch_epoch().load();
    const std::string path(path_arg);
    const std::filesystem::path path_value(path);

    std::optional<MessageSnapshot> ui_snapshot;
    if (known_count) ui_snapshot = MessageSnapshot{*known_count, known_digest};

    {
        auto& st = state();
        std::lock_guard state_lock(st.mutex);
        if (st.value && st.value->agent == agent && st.value->path == path_value) {
            if (ui_snapshot) {
                auto& snaps = last_snapshot_map();
                std::lock_guard snaps_lock(snaps.mutex);
                const auto it = snaps.value.find(path);
                if (it == snaps.value.end() || !(it->second == *ui_snapshot)) {
                    snaps.value.insert_or_assign(path, *ui_snapshot);
                    erase_from(last_stat_map(), path);
                }
            }
            return st.value->number;
        }
    }

    const test_seam::Settings cfg = settings();
    auto source = select_source(cfg, agent);
    if (!source) return std::unexpected(std::move(source.error()));

    const std::vector<std::filesystem::path> targets = (*source)->watch_targets(path);
    if (targets.empty()) return std::unexpected("No watchable file for: " + path);
    for (const auto& target : targets) {
        if (!metadata_readable(target)) {
            return std::unexpected("File does not exist: " + target.string());
        }
        // Only what the reader would open is watched: a FIFO, device, socket or
        // directory named like a session is refused here as the reader refuses it.
        if (!regular_file(target)) {
            return std::unexpected("Cannot read session: " + util::os_error_text(EINVAL));
        }
    }
    if (!cfg.source) {
        // The session itself, through the approved path and without following links.
        auto approved = history::validate_history_path(agent, path);
        if (!approved) return std::unexpected(std::move(approved.error()));
        if (approved->is_absolute()) {
            auto fd = history::open_approved(*approved);
            if (!fd) return std::unexpected(std::move(fd.error()));
        }
    }
    std::vector<std::filesystem::path> dirs;
    for (const auto& target : targets) {
        const std::filesystem::path parent = target.parent_path();
        if (parent.empty() || target.relative_path().empty()) {
            return std::unexpected("Cannot determine parent directory: " + path_text(target));
        }
        bool seen = false;
        for (const auto& d : dirs) seen = seen || d == parent;
        if (!seen) dirs.push_back(parent);
    }

    MessageSnapshot baseline;
    std::optional<std::vector<FileFingerprint>> fingerprints;
    std::optional<KeptTail> kept;
    const engine::SessionBudget::CutWatch cut;
    if (ui_snapshot) {
        baseline = *ui_snapshot;
    } else {
        fingerprints = files_fingerprint(targets);
        whole_read_count().fetch_add(1, std::memory_order_relaxed);
        if (auto tailed = (*source)->read_session_tailed(path)) {
            util::Sha256 running;
            auto comparison = MessageSnapshot{}.compare(tailed->messages, &running);
            if (!comparison) return std::unexpected(std::move(comparison.error()));
            baseline = comparison->snapshot;
            if (tailed->tail && !cut.seen()) {
                kept = keep_with_prefixes(std::move(tailed->tail), baseline, running, targets,
                                          fingerprints);
            }
        } else {
            fingerprints.reset();
        }
    }
    const std::optional<std::string> meta = (*source)->metadata_fingerprint(path);
    std::optional<std::vector<util::Sha256Digest>> edges;
    if (fingerprints && (cut.seen() || kept)) edges = files_edges(targets, *fingerprints);

    auto control = std::make_shared<WatchControl>();
    const Clock::duration debounce = std::chrono::duration_cast<Clock::duration>(cfg.debounce);
    notify::Handler handler = [path, control, debounce](const notify::Event& ev) {
        on_fs_event(ev, path, control, debounce);
    };
    auto watcher = cfg.notifier ? cfg.notifier(std::move(handler))
                                : notify::make_inotify_watcher(std::move(handler));
    if (!watcher) {
        return std::unexpected("Cannot initialise file-system notifications: " + watcher.error());
    }
    for (const auto& dir : dirs) {
        if (auto added = (*watcher)->watch_dir(dir); !added) {
            return std::unexpected("watch failed: " + added.error());
        }
    }
    // Started before anything is installed, so that a refused thread leaves the
    // current watch untouched. Until the install it finds its identity not
    // current and does nothing.
    try {
        start_worker(WorkerArgs{app, std::string(agent), path, control,
                                std::chrono::duration_cast<Clock::duration>(cfg.poll)});
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Cannot start the session watch: ") + e.what());
    }

    std::unique_ptr<WatchState> old;
    std::uint64_t number = 0;
    {
        auto& st = state();
        std::lock_guard state_lock(st.mutex);
        number = ++last_watch_number();
        if (unwatch_epoch().load() != epoch) {
            // The page stopped watching while this call was reading: the watch
            // counts as started and stopped at once.
            stop_control(*control);
            queue_main(app, "session:unwatched", unwatched_payload(number));
        } else {
            if (st.value) {
                stop_control(*st.value->stop);
                forget_path(path_text(st.value->path));
                queue_main(app, "session:unwatched", unwatched_payload(st.value->number));
                old = std::move(st.value);
            }
            {
                auto& snaps = last_snapshot_map();
                std::lock_guard lock(snaps.mutex);
                snaps.value.insert_or_assign(path, baseline);
            }
            if (fingerprints) {
                auto& stats = last_stat_map();
                std::lock_guard lock(stats.mutex);
                stats.value.insert_or_assign(path, *fingerprints);
            }
            {
                auto& metas = last_meta_map();
                std::lock_guard lock(metas.mutex);
                metas.value.insert_or_assign(path, meta);
            }
            if (fingerprints && cut.seen()) {
                auto& parts = in_part_map();
                std::lock_guard lock(parts.mutex);
                parts.value.insert(path);
            }
            keep_edges(path, std::move(edges));
            if (fingerprints) keep_tail(path, std::move(kept));
            st.value = std::make_unique<WatchState>(WatchState{std::move(*watcher), path_value,
                                                               std::move(dirs), std::string(agent),
                                                               control, number});
        }
    }
    // Discarding the old watcher (or the unused new one, when the call was
    // overtaken by an unwatch) ends its notifications.
    old.reset();
    deliver_queued();
    return number;
}

Status unwatch_session(const AppHandle& app, std::optional<std::uint64_t> only) {
    // Not serialised behind a watch_session that may be reading a large
    // session: the epoch tells that call not to install its watch. A stop of
    // one numbered watch cannot mean a watch still being started, whose number
    // nobody knows yet.
    if (!only) unwatch_epoch().fetch_add(1);
    std::unique_ptr<WatchState> taken;
    {
        auto& st = state();
        std::lock_guard state_lock(st.mutex);
        if (st.value && (!only || st.value->number == *only)) taken = std::move(st.value);
    }
    if (taken) {
        stop_control(*taken->stop);
        forget_path(path_text(taken->path));
        // Sent at once rather than queued: delivering the queue could wait for
        // a watch thread's delivery, and this runs on the main thread.
        emit_main(app, "session:unwatched", unwatched_payload(taken->number));
        taken.reset();
    }
    return {};
}

Status check_watched_session(const AppHandle& app) {
    std::string agent;
    std::string path;
    Identity identity;
    {
        auto& st = state();
        std::lock_guard state_lock(st.mutex);
        if (st.value) {
            agent = st.value->agent;
            path = path_text(st.value->path);
            identity = st.value->stop;
        }
    }
    if (identity) process_change_inner(app, agent, path, identity, false);
    return {};
}

namespace test_seam {

void configure(Settings value) {
    auto& s = settings_store();
    std::lock_guard lock(s.mutex);
    s.value = std::move(value);
}

void reset() {
    configure(Settings{});
}

Identity current_identity() {
    auto& st = state();
    std::lock_guard state_lock(st.mutex);
    return st.value ? st.value->stop : nullptr;
}

std::uint64_t live_threads() {
    return live_thread_count().load();
}

std::uint64_t whole_reads() {
    return whole_read_count().load(std::memory_order_relaxed);
}

}  // namespace test_seam

}  // namespace watch
