/*
 * Limits how many bytes of long text threads may hold at once, and gives out single turns for
 * parsing very long lines. A reader turns a size into a byte count, reserves it and keeps the Hold
 * while it needs the memory; the Hold's destructor returns the bytes and wakes the waiters. The
 * total and the ticket queue are shared under one mutex, while held_here counts for each thread
 * alone. Both waits end early when the caller's cancel flag is raised.
 */
#include "engine/line_budget.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/tuning.hpp"
#include "util/cancel.hpp"
#include "util/no_destructor.hpp"

namespace engine {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    // Can exceed kBytes, because a thread that already holds bytes is granted more without
    // waiting.
    std::uint64_t reserved = 0;
    std::uint64_t next_ticket = 0;
    std::deque<std::uint64_t> queue;  // the tickets of the waiters, oldest first
};

State& state() {
    static util::NoDestructor<State> kept;  // a read may end during exit
    return *kept;
}

// What the calling thread holds.
std::uint64_t& held_here() {
    thread_local std::uint64_t held = 0;
    return held;
}

std::atomic<void (*)()>& give_back_hook() {
    static std::atomic<void (*)()> hook{nullptr};
    return hook;
}

}  // namespace

LineBudget::Hold::~Hold() {
    if (bytes_ == 0) return;
    State& s = state();
    // True for the thread's last Hold only. With Holds of 30 and 20 bytes, releasing the 30 first
    // compares 50 with 30 and skips the hook; releasing the 20 then runs it. The count is per
    // thread, so a Hold must end on the thread that reserved it.
    if (held_here() == bytes_) {
        bool others_wait = false;
        {
            // The lock covers just this look at the queue, so the hook runs without it.
            std::lock_guard lock(s.mutex);
            others_wait = !s.queue.empty();
        }
        // Still reserved: the next read starts once the memory is back.
        if (auto* give_back = give_back_hook().load(std::memory_order_acquire);
            others_wait && give_back != nullptr)
            give_back();
    }
    {
        std::lock_guard lock(s.mutex);
        s.reserved -= bytes_;
    }
    held_here() -= bytes_;
    // All are woken because only the front ticket may go on, and a single wake-up could reach
    // another waiter.
    s.changed.notify_all();
}

void LineBudget::set_give_back(void (*give_back)()) {
    give_back_hook().store(give_back, std::memory_order_release);
}

void LineBudget::give_back() {
    if (auto* hook = give_back_hook().load(std::memory_order_acquire); hook != nullptr) hook();
}

std::uint64_t LineBudget::for_text(std::uint64_t text_bytes) {
    // Short texts cost nothing, and reserve answers 0 bytes with an empty Hold at once.
    if (text_bytes <= util::kScanWholeLine) return 0;
    return std::min<std::uint64_t>(text_bytes, util::kMaxLineBytes);
}

std::uint64_t LineBudget::text_of_file(const std::filesystem::path& file) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(file, ec);
    if (ec) return 0;
    // A compressed file is assumed to unpack to eight times its size, so 10 MiB on disk counts as
    // 80 MiB. A file whose size cannot be read counts as 0.
    return file.extension() == ".zst" ? size * 8 : size;
}

std::uint64_t LineBudget::for_file(const std::filesystem::path& file) {
    return for_text(text_of_file(file));
}

LineBudget::Hold LineBudget::reserve(std::uint64_t bytes) {
    // Cut to the whole budget, so that even the largest request fits once everything else is
    // returned.
    bytes = std::min(bytes, kBytes);
    if (bytes == 0) return Hold();
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Granted at once to a thread that holds already; otherwise in turn.
    const bool may_wait = held_here() == 0;
    // A thread that waited while holding bytes could block on its own share, so it skips the queue
    // and the limit. Others queue even when they would fit, so that small requests cannot keep
    // overtaking a large one.
    if (may_wait && (!s.queue.empty() || s.reserved + bytes > kBytes)) {
        const std::shared_ptr<const util::CancelFlag> cancel = util::current_cancel();
        const std::uint64_t ticket = s.next_ticket++;
        s.queue.push_back(ticket);
        for (;;) {
            if (s.queue.front() == ticket && (s.reserved == 0 || s.reserved + bytes <= kBytes))
                break;
            if (cancel && cancel->raised()) {
                // The ticket must leave the queue, or those behind it would never reach the front.
                // The caller gets an empty Hold, with nothing reserved.
                s.queue.erase(std::find(s.queue.begin(), s.queue.end(), ticket));
                lock.unlock();
                s.changed.notify_all();
                return Hold();
            }
            // The wait is timed so that a raised flag is noticed even if nobody signals the
            // condition variable.
            s.changed.wait_for(lock, tuning::kCancelLook);
        }
        s.queue.pop_front();
    }
    s.reserved += bytes;
    lock.unlock();
    held_here() += bytes;
    // The next in line may fit beside this one.
    s.changed.notify_all();
    return Hold(bytes);
}

namespace {

struct Parsing {
    std::mutex mutex;
    std::condition_variable free;
    bool taken = false;
};

Parsing& parsing() {
    static util::NoDestructor<Parsing> kept;
    return *kept;
}

bool& parsing_here() {
    thread_local bool here = false;
    return here;
}

}  // namespace

LineBudget::ParseTurn LineBudget::parse_turn(std::size_t line_bytes) {
    // A thread that already has the turn gets an empty one, since waiting for itself would never
    // end.
    if (line_bytes <= kParseAloneBytes || parsing_here()) return ParseTurn();
    Parsing& p = parsing();
    const std::shared_ptr<const util::CancelFlag> cancel = util::current_cancel();
    std::unique_lock lock(p.mutex);
    while (p.taken) {
        // Cancelled callers leave without the turn, so an empty ParseTurn does not prove that
        // nobody else is parsing.
        if (cancel && cancel->raised()) return ParseTurn();
        p.free.wait_for(lock, tuning::kCancelLook);
    }
    p.taken = true;
    parsing_here() = true;
    return ParseTurn(true);
}

LineBudget::ParseTurn::~ParseTurn() {
    if (!held_) return;
    Parsing& p = parsing();
    {
        std::lock_guard lock(p.mutex);
        p.taken = false;
    }
    parsing_here() = false;
    // Waking one is enough here: the waiters are equal and keep no order.
    p.free.notify_one();
}

std::uint64_t LineBudget::reserved() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.reserved;
}

std::uint64_t LineBudget::waiting() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.queue.size();
}

}  // namespace engine
