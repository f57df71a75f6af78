#include "agents/codex/handover_taker.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "transcript/postprocess.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace {

// Whether the passes over the whole thread may still change `msg`, or put a message before
// it, once later lines are known.
bool must_wait(const types::Msg& msg, unsigned char marks,
               const std::optional<std::int64_t>& renamed_ms) {
    using namespace reader;
    if ((marks & (kAsksQuestion | kMayReplyToQuestion | kNamesChild)) != 0) return true;
    for (const types::Block& block : msg.blocks) {
        // An inter-agent message may be given the one child its author names elsewhere.
        if (ChildRefs::takes_authors_child(block)) return true;
    }
    if (renamed_ms && msg.timestamp) {
        const auto ms = util::parse_iso8601_ms(*msg.timestamp);
        if (ms && *ms > *renamed_ms) return true;
    }
    return false;
}

}  // namespace

HandoverTaker::HandoverTaker(Handover& handover, EarlyMessages& early, const TitleIndex& index,
                             std::size_t expected)
    : handover_(handover), early_(early), index_(index), expected_(expected), thread_([this] {
          run();
      }) {}

HandoverTaker::~HandoverTaker() {
    join();
}

void HandoverTaker::join() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(handover_.mutex);
        handover_.ended = true;
        handover_.changed.notify_all();
    }
    thread_.join();
}

bool HandoverTaker::attached_any(std::span<const std::string> paths) const {
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& path) { return attachments_.contains(path); });
}

void HandoverTaker::run() {
    std::unique_lock lock(handover_.mutex);
    struct Done {
        Handover& handover;
        ~Done() {
            handover.taker_done = true;
            handover.changed.notify_all();
        }
    } done{handover_};
    for (;;) {
        const auto ready = [&] {
            return handover_.thread_id && handover_.settled > consumed_ && !stopped_;
        };
        handover_.changed.wait(lock, [&] {
            return handover_.ended || handover_.failed.load(std::memory_order_relaxed) || ready();
        });
        if (handover_.failed.load(std::memory_order_relaxed) || failed_) return;
        if (!ready()) {
            if (handover_.ended) return;
            continue;
        }
        if (!identities_) {
            const std::string& id = *handover_.thread_id;
            identities_.emplace("codex", id);
            // Sized once for the whole rollout: grown run by run, the table was rehashed
            // while the reader waited for the taker.
            identities_->reserve(expected_);
            const auto entry = index_.find(id);
            if (entry != index_.end() && !util::is_blank(entry->second.thread_name)) {
                renamed_ms_ = entry->second.updated_at_ms;
            }
        }
        const std::size_t to = handover_.settled;
        lock.unlock();
        // The taker's tasks run in an arena of their own: waiting for them, this thread
        // must not pick up the reader's, whose state may in turn wait for the taker. The
        // two share the workers alike. Put first, the taker's bursts of writing took every
        // worker from the parsing, and the reader's state then stood idle waiting for lines
        // while the taker soon waited for the state: a large read took some 8 % longer.
        static tbb::task_arena own(tbb::task_arena::automatic, 1);
        try {
            own.execute([&] { take(consumed_, to); });
        } catch (...) {
            // Out of memory, most likely: the ordinary read that follows answers for it.
            failed_ = true;
            handover_.failed.store(true, std::memory_order_relaxed);
        }
        lock.lock();
        handover_.taken = consumed_;
        if (stopped_) handover_.taker_done = true;
        handover_.changed.notify_all();
    }
}

void HandoverTaker::take(std::size_t from, std::size_t to) {
    std::lock_guard list(handover_.list_mutex);
    types::Msg* const base = handover_.base;
    const std::span<types::Msg> range(base + from, to - from);

    // What the pass in order needs of each message, found on the pool: its marks, whether it
    // must wait, whether it has attachments.
    constexpr unsigned char kWait = 0x40;
    constexpr unsigned char kAttached = 0x80;
    std::vector<unsigned char> looks(range.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, range.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              const types::Msg& msg = range[i];
                              unsigned char look = reader::message_marks(msg);
                              if (must_wait(msg, look, renamed_ms_)) look |= kWait;
                              for (const types::Block& block : msg.blocks) {
                                  if (block.kind == "file" || block.kind == "image")
                                      look |= kAttached;
                              }
                              looks[i] = look;
                          }
                      });

    std::vector<std::size_t> dropped;
    std::size_t end = 0;
    for (; end < range.size(); ++end) {
        const unsigned char look = looks[end];
        if ((look & kWait) != 0) {
            stopped_ = true;
            break;
        }
        types::Msg& msg = range[end];
        if ((look & kAttached) != 0) {
            for (const types::Block& block : msg.blocks) {
                if (block.kind != "file" && block.kind != "image") continue;
                if (block.file_path) attachments_.insert(*block.file_path);
                if (block.image_src) attachments_.insert(*block.image_src);
            }
        }
        if ((look & reader::kMayRepeatReasoning) == 0) continue;
        const reader::ReasoningRepeats::Seen seen = repeats_.see(msg, from + end);
        if (!seen.repeat) continue;
        if (seen.takes_text) {
            // The first one was handed on already, without the text.
            if (seen.first < from) {
                failed_ = true;
                // The reader need not go on either.
                handover_.failed.store(true, std::memory_order_relaxed);
                return;
            }
            types::Msg& first = base[seen.first];
            first.blocks = std::move(msg.blocks);
            first.source_locator = std::move(msg.source_locator);
        }
        dropped.push_back(end);
    }
    consumed_ = from + end;

    std::size_t kept = end;
    if (!dropped.empty()) {
        std::size_t out = dropped.front();
        std::size_t next_drop = 0;
        for (std::size_t i = dropped.front(); i < end; ++i) {
            if (next_drop < dropped.size() && dropped[next_drop] == i) {
                ++next_drop;
                continue;
            }
            range[out++] = std::move(range[i]);
        }
        kept = out;
    }
    if (kept == 0) return;
    const std::span<types::Msg> run = range.first(kept);
    // Each message's identity is hashed before the post-processing changes it, in the same
    // task; only the repeats are numbered in order after.
    std::vector<util::Sha256Digest> firsts(kept);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kept, 256),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          MessageIdentities::Hasher hasher(*identities_);
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              firsts[i] = hasher.first(run[i]);
                              transcript::post_process_session_msg(run[i], false);
                          }
                      });
    identities_->number(run, firsts);
    early_.take(run);
    handed_ += kept;
}

}  // namespace agents::codex
