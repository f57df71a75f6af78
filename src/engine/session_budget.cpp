#include "engine/session_budget.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>

#include "engine/line_budget.hpp"
#include "util/cancel.hpp"
#include "util/no_destructor.hpp"

namespace engine {

namespace {

struct BudgetState {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t held = 0;
    // Reads that hold part of the budget, and those of them that wait to hold more.
    std::uint64_t holders = 0;
    std::uint64_t growing = 0;
    std::uint64_t next_ticket = 0;
    std::deque<std::uint64_t> queue;  // the tickets of the waiters, oldest first
};

BudgetState& budget_state() {
    static util::NoDestructor<BudgetState> kept;  // a read may end during exit
    return *kept;
}

std::atomic<std::uint64_t>& test_bytes() {
    static std::atomic<std::uint64_t> bytes{0};
    return bytes;
}

// What the calling thread holds, its current read and its watch.
std::uint64_t& held_on_thread() {
    thread_local std::uint64_t held = 0;
    return held;
}
SessionBudget::Read*& current_read() {
    thread_local SessionBudget::Read* read = nullptr;
    return read;
}
SessionBudget::CutWatch*& current_watch() {
    thread_local SessionBudget::CutWatch* watch = nullptr;
    return watch;
}

// A waiter looks at its request this often: a raised flag wakes nobody.
constexpr auto kCancelLook = std::chrono::milliseconds(20);

// Reserves `bytes` (at most the whole budget), waiting as the header says; 0 when the
// request went away while it waited.
std::uint64_t reserve(std::uint64_t bytes) {
    const std::uint64_t budget = SessionBudget::bytes();
    bytes = std::min(bytes, budget);
    if (bytes == 0) return 0;
    BudgetState& s = budget_state();
    std::unique_lock lock(s.mutex);
    const bool may_wait = held_on_thread() == 0;
    if (may_wait && (!s.queue.empty() || s.held + bytes > budget)) {
        const std::shared_ptr<const util::CancelFlag> cancel = util::current_cancel();
        const std::uint64_t ticket = s.next_ticket++;
        s.queue.push_back(ticket);
        for (;;) {
            if (s.queue.front() == ticket && (s.held == 0 || s.held + bytes <= budget)) break;
            if (cancel && cancel->raised()) {
                s.queue.erase(std::find(s.queue.begin(), s.queue.end(), ticket));
                lock.unlock();
                s.changed.notify_all();
                return 0;
            }
            s.changed.wait_for(lock, kCancelLook);
        }
        s.queue.pop_front();
    }
    s.held += bytes;
    ++s.holders;
    lock.unlock();
    s.changed.notify_all();
    return bytes;
}

void release(std::uint64_t bytes) {
    if (bytes == 0) return;
    BudgetState& s = budget_state();
    {
        std::lock_guard lock(s.mutex);
        s.held -= bytes;
        --s.holders;
    }
    s.changed.notify_all();
}

}  // namespace

SessionBudget::Read::Read(std::uint64_t text_bytes)
    : watch_(current_watch()), outer_(current_read()) {
    const std::uint64_t want =
        text_bytes > bytes() / kPerTextByte ? bytes() : text_bytes * kPerTextByte;
    held_ = reserve(std::max(want, kGrowth));
    held_on_thread() += held_;
    if (outer_ == nullptr) {
        current_read() = this;
        installed_ = true;
    }
}

SessionBudget::Read::~Read() {
    if (installed_) current_read() = outer_;
    std::uint64_t held = 0;
    {
        std::lock_guard lock(grow_);
        held = held_;
        held_ = 0;
    }
    // The thread that made the read ends it: what it held leaves its count here.
    held_on_thread() -= std::min(held_on_thread(), held);
    // What the read freed goes back before others take its part, as the line budget does:
    // the allocator would keep it for this thread's next use while the others fault in more.
    bool others_wait = false;
    {
        BudgetState& s = budget_state();
        std::lock_guard lock(s.mutex);
        others_wait = !s.queue.empty() || s.growing > 0;
    }
    if (others_wait && held > 0) LineBudget::give_back();
    release(held);
}

bool SessionBudget::Read::charge(std::uint64_t bytes) {
    if (cut()) return false;
    const std::uint64_t charged = charged_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    // Cut by what the file builds alone, never by the room other reads leave or by how far
    // the pool ran ahead: the same file is cut at the same entry every time.
    if (charged > SessionBudget::bytes()) {
        cut_.store(true, std::memory_order_relaxed);
        if (watch_ != nullptr) watch_->seen_.store(true, std::memory_order_relaxed);
        return false;
    }
    // What is in flight ahead of the reader needs room as much as what it charged.
    const std::uint64_t need = charged + built_ahead();
    std::uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (need > peak && !peak_.compare_exchange_weak(peak, need, std::memory_order_relaxed)) {
    }
    std::lock_guard lock(grow_);
    if (need <= held_) return true;
    // Grows when the budget has room, else waits for a read that is not waiting itself to let
    // go of its part. Once every other read that holds waits too, or none other holds, this
    // one grows past the budget instead: it ends, answers and lets go, and no read waits on
    // itself. A read whose request is gone stops here, cut: nobody reads its answer.
    const std::shared_ptr<const util::CancelFlag> cancel = util::current_cancel();
    BudgetState& s = budget_state();
    std::unique_lock budget_lock(s.mutex);
    bool waiting = false;
    bool grown = false;
    for (;;) {
        const std::uint64_t budget = SessionBudget::bytes();
        const std::uint64_t room = s.held < budget ? budget - s.held : 0;
        const std::uint64_t others_waiting = s.growing - (waiting ? 1 : 0);
        if (held_ == 0 || (cancel && cancel->raised())) break;
        if (held_ + room >= need || others_waiting + 1 >= s.holders) {
            const std::uint64_t grant = held_ + room >= need
                                            ? std::min(std::max(need - held_, kGrowth), room)
                                            : need - held_;
            s.held += grant;
            held_ += grant;
            grown = true;
            break;
        }
        if (!waiting) {
            ++s.growing;
            waiting = true;
        }
        s.changed.wait_for(budget_lock, kCancelLook);
    }
    if (waiting) --s.growing;
    budget_lock.unlock();
    // A read that stops waiting may be the one the others waited for.
    if (waiting) s.changed.notify_all();
    if (grown) return true;
    cut_.store(true, std::memory_order_relaxed);
    if (watch_ != nullptr) watch_->seen_.store(true, std::memory_order_relaxed);
    return false;
}

std::uint64_t SessionBudget::Read::built_ahead() const {
    const std::int64_t ahead = ahead_.load(std::memory_order_relaxed);
    return ahead > 0 ? static_cast<std::uint64_t>(ahead) : 0;
}

void SessionBudget::Read::rewind(std::uint64_t mark) {
    std::uint64_t now = charged_.load(std::memory_order_relaxed);
    while (now > mark && !charged_.compare_exchange_weak(now, mark, std::memory_order_relaxed)) {
    }
}

bool SessionBudget::Read::take_marker() {
    return (cut() || started_over_.load(std::memory_order_relaxed)) &&
           !marked_.exchange(true, std::memory_order_relaxed);
}

void SessionBudget::Read::start_over(std::uint64_t mark, std::uint64_t left_out) {
    rewind(mark);
    started_over_.store(true, std::memory_order_relaxed);
    cut_.store(false, std::memory_order_relaxed);
    marked_.store(false, std::memory_order_relaxed);
    if (watch_ != nullptr) {
        watch_->seen_.store(true, std::memory_order_relaxed);
        watch_->left_out_.store(left_out, std::memory_order_relaxed);
    }
}

SessionBudget::Read* SessionBudget::Read::current() {
    return current_read();
}

SessionBudget::Scope::Scope(std::uint64_t text_bytes) : read_(Read::current()) {
    if (read_ == nullptr) read_ = &own_.emplace(text_bytes);
}

SessionBudget::Scope::~Scope() = default;

SessionBudget::CutWatch::CutWatch() : outer_(current_watch()) {
    current_watch() = this;
}

SessionBudget::CutWatch::~CutWatch() {
    current_watch() = outer_;
}

std::uint64_t SessionBudget::bytes() {
    const std::uint64_t set = test_bytes().load(std::memory_order_relaxed);
    return set != 0 ? set : kBytes;
}

std::uint64_t SessionBudget::held() {
    BudgetState& s = budget_state();
    std::lock_guard lock(s.mutex);
    return s.held;
}

void SessionBudget::set_bytes_for_tests(std::uint64_t bytes) {
    test_bytes().store(bytes, std::memory_order_relaxed);
}

}  // namespace engine
