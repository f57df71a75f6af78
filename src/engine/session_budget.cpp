#include "engine/session_budget.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>

#include "engine/line_budget.hpp"
#include "engine/tuning.hpp"
#include "util/cancel.hpp"
#include "util/no_destructor.hpp"

namespace engine {

namespace {

// A read waiting for its reservation: how much, whether the small reads' room may take it,
// and how many reads that came after it were let in first.
struct Waiter {
    std::uint64_t ticket = 0;
    std::uint64_t bytes = 0;
    bool small = false;
    std::uint32_t passed = 0;
};

struct BudgetState {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t held = 0;
    // What reads hold of the small reads' room, apart from `held`.
    std::uint64_t small_held = 0;
    // Reads that hold part of the budget, and those of them that wait to hold more.
    std::uint64_t holders = 0;
    std::uint64_t growing = 0;
    std::uint64_t next_ticket = 0;
    std::deque<Waiter> queue;  // oldest first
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

// What a read was granted, and how much of it came from the small reads' room.
struct Reserved {
    std::uint64_t bytes = 0;
    std::uint64_t small = 0;
};

// Where a waiter may go now: the small reads' room, the budget, or nowhere yet. A read that
// came later may go ahead of an older one only where the older one does not fit now and has
// not been passed over kMaxPassedOver times (only reads that take the room it waits for count).
enum class Room : std::uint8_t { none, small, budget };

bool fits_small(const BudgetState& s, const Waiter& w) {
    return w.small && s.small_held + w.bytes <= SessionBudget::small_room();
}
bool fits_budget(const BudgetState& s, const Waiter& w) {
    return s.held == 0 || s.held + w.bytes <= SessionBudget::bytes();
}

Room room_for(const BudgetState& s, std::deque<Waiter>::const_iterator self) {
    bool small_open = fits_small(s, *self);
    bool budget_open = fits_budget(s, *self);
    for (auto older = s.queue.begin(); older != self && (small_open || budget_open); ++older) {
        const bool stuck = older->passed >= SessionBudget::kMaxPassedOver;
        if (older->small && (stuck || fits_small(s, *older))) small_open = false;
        if (stuck || fits_budget(s, *older)) budget_open = false;
    }
    return small_open ? Room::small : budget_open ? Room::budget : Room::none;
}

// Reserves `bytes` (at most the whole budget), waiting as the header says; nothing when the
// request went away while it waited.
Reserved reserve(std::uint64_t bytes) {
    const std::uint64_t budget = SessionBudget::bytes();
    bytes = std::min(bytes, budget);
    if (bytes == 0) return {};
    BudgetState& s = budget_state();
    std::unique_lock lock(s.mutex);
    Room room = Room::budget;
    // A read inside a read goes on at once: the outer one may be what the others wait for.
    if (held_on_thread() == 0) {
        const std::shared_ptr<const util::CancelFlag> cancel = util::current_cancel();
        const std::uint64_t ticket = s.next_ticket++;
        s.queue.push_back(Waiter{ticket, bytes, bytes <= SessionBudget::small_room() / 2, 0});
        const auto mine = [&] {
            return std::find_if(s.queue.begin(), s.queue.end(),
                                [&](const Waiter& w) { return w.ticket == ticket; });
        };
        for (;;) {
            const auto self = mine();
            room = room_for(s, self);
            if (room != Room::none) {
                // Those it passes that wait for the same room count it.
                for (auto older = s.queue.begin(); older != self; ++older) {
                    if (room == Room::budget || older->small) ++older->passed;
                }
                s.queue.erase(self);
                break;
            }
            if (cancel && cancel->raised()) {
                s.queue.erase(self);
                lock.unlock();
                s.changed.notify_all();
                return {};
            }
            s.changed.wait_for(lock, tuning::kCancelLook);
        }
    }
    if (room == Room::small)
        s.small_held += bytes;
    else
        s.held += bytes;
    ++s.holders;
    lock.unlock();
    s.changed.notify_all();
    return {bytes, room == Room::small ? bytes : 0};
}

// Gives back `bytes` of a read's hold, `small` of them to the small reads' room; `last` when
// the read lets go of the budget altogether.
void release(std::uint64_t bytes, std::uint64_t small, bool last) {
    BudgetState& s = budget_state();
    {
        std::lock_guard lock(s.mutex);
        s.held -= bytes - small;
        s.small_held -= small;
        if (last) --s.holders;
    }
    s.changed.notify_all();
}

}  // namespace

SessionBudget::Read::Read(std::uint64_t text_bytes)
    : watch_(current_watch()), outer_(current_read()) {
    const std::uint64_t want =
        text_bytes > bytes() / kPerTextByte ? bytes() : text_bytes * kPerTextByte;
    const Reserved got = reserve(std::max(want, kGrowth));
    held_ = got.bytes;
    small_ = got.small;
    holding_ = got.bytes > 0;
    on_thread_ = got.bytes;
    held_on_thread() += on_thread_;
    if (outer_ == nullptr) {
        current_read() = this;
        installed_ = true;
    }
}

SessionBudget::Read::~Read() {
    if (installed_) current_read() = outer_;
    std::uint64_t held = 0;
    std::uint64_t small = 0;
    {
        std::lock_guard lock(grow_);
        held = held_;
        small = small_;
        held_ = 0;
        small_ = 0;
    }
    // The thread that made the read ends it: what it reserved leaves its count here.
    held_on_thread() -= std::min(held_on_thread(), on_thread_);
    if (!holding_) return;
    // What the read freed goes back before others take its part, as the line budget does:
    // the allocator would keep it for this thread's next use while the others fault in more.
    bool others_wait = false;
    {
        BudgetState& s = budget_state();
        std::lock_guard lock(s.mutex);
        others_wait = !s.queue.empty() || s.growing > 0;
    }
    if (others_wait && held > 0) LineBudget::give_back();
    release(held, small, true);
}

void SessionBudget::Read::let_go(std::uint64_t bytes) {
    std::uint64_t now = charged_.load(std::memory_order_relaxed);
    while (!charged_.compare_exchange_weak(now, now - std::min(now, bytes),
                                           std::memory_order_relaxed)) {
    }
    std::uint64_t give = 0;
    std::uint64_t small = 0;
    {
        std::lock_guard lock(grow_);
        const std::uint64_t need = charged_.load(std::memory_order_relaxed) + built_ahead();
        // In steps, as it grows: the budget's lock is taken rarely. What is left goes at the end.
        if (held_ < need + kGrowth) return;
        give = held_ - need;
        // What came from the budget goes back first: the small reads' room is the last given.
        small = give > held_ - small_ ? give - (held_ - small_) : 0;
        held_ -= give;
        small_ -= small;
    }
    release(give, small, false);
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
        s.changed.wait_for(budget_lock, tuning::kCancelLook);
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
    return s.held + s.small_held;
}

std::size_t SessionBudget::waiting() {
    BudgetState& s = budget_state();
    std::lock_guard lock(s.mutex);
    return s.queue.size();
}

void SessionBudget::set_bytes_for_tests(std::uint64_t bytes) {
    test_bytes().store(bytes, std::memory_order_relaxed);
}

}  // namespace engine
