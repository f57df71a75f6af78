#pragma once

// One budget of bytes for the whole process, held by the reads that build a transcript. Every
// other bound is per line or per list: a session of millions of short, ordinary records
// passes them all, and each record becomes a message held in memory (with its part of the
// answer) until the command is done, a gigabyte and more for one read. A read therefore
// charges what it builds, as it builds it, against what it holds of this budget; past that
// the reader stops and ends the transcript with the cut marker its lists already use.
//
// A read reserves, before it begins and on the thread that asked for it, what a session of
// its size costs when it is real (kPerTextByte for each byte of text), and waits when the
// budget has no room for that (in the order below, "Who goes first"). A thread that already
// holds never waits (a read inside a read goes on), one whose request is gone
// (util/cancel.hpp) stops waiting, and one read larger than the whole budget runs alone.
//
// Where a read is cut depends on the file alone: a read is cut once what it charged passes
// the whole budget, whatever else runs and however far the pool converted ahead, so that the
// same file gives the same transcript every time (a review compares them). A read that
// builds more than it reserved grows its hold where the budget has room, and otherwise waits
// for a read that does not wait to let go. The rule that keeps this free of deadlock: when
// every other read that holds waits as well (or none other holds), the read grows past the
// budget instead of waiting, and so no read waits on one that waits on it. Only that one read
// runs past the budget at a time (the others wait), and only reads that reserved less than
// they build (smaller sessions of records shorter than the shortest an agent writes) can get
// there: a read that reserved the whole budget runs alone.
//
// A reader that would rather show the newest part of a session than its oldest lets go of
// what it built once cut, finds on its own where the newest part that fits begins, and reads
// again from there (start_over); the read stays marked as shown in part.
//
// Who goes first. A session of a hundred megabytes of short records reserves the whole budget
// and holds it for seconds; a click on an ordinary session must not wait behind a few of them.
// - The small reads' room: a read that reserves at most half of small_room() (a session of
//   about a megabyte of text) may take it from a room of its own, small_room() (a sixteenth
//   of the budget) beside the budget. So a small read never waits for a large one, and the
//   process holds at most the budget and that room together.
// - Smaller first, passed over a bounded number of times: waiters are let in oldest first,
//   but a read whose reservation fits while an older one's does not goes ahead of it. Each
//   time a later read is let in before a waiter, into the room that waiter waits for (the
//   budget; for a small read, its room too), the waiter counts it. A waiter passed over
//   kMaxPassedOver times is passed no more: every read that came after it waits behind it
//   (small reads still take their own room), and it goes in as soon as the reads that hold
//   now let go of enough. So a large read waits at most for kMaxPassedOver reads let in
//   ahead of it and then for those that hold, never for ever.
// - A finished read lets go as it goes: once its transcript is built it holds only what it
//   charged (what it reserved and did not build goes back at once), and while its answer is
//   written it gives back what the written messages held (Read::let_go). A slow peer holds
//   what its read built and the peer has not taken yet; the small reads' room stays open
//   beside it.
//
// Lines converted on the pool before the reader takes them hold their values meanwhile: for
// short records, a hundred megabytes and more per read. A read counts them as built ahead
// when they are converted and takes them back when their line is taken; its hold grows for
// them as for what it charged, so reads beside each other leave room for what each has in
// flight. Counting ahead never waits and never cuts (it runs on the pool, where a wait could
// hold the very workers the others need); the read's next charge grows, waits or cuts for it.
//
// What a command learns: a CutWatch on its thread is told when a read under it was cut, so
// that the answer can say that the session is shown in part.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace engine {

class SessionBudget {
  public:
    // The whole budget, in bytes of messages held and answer written as charged: a session of
    // the shortest records cut here peaks under a gigabyte, and a real-shaped 200 MB rollout,
    // twice the largest real ones, charges seven eighths of it and reads whole.
    static constexpr std::uint64_t kBytes = std::uint64_t{880} << 20;
    // What a read reserves per byte of text before it begins: what a session of the shortest
    // records an agent writes costs (some three kilobytes for a line of 130 bytes), so that
    // reads beside each other take turns rather than cut each other short. A real session
    // costs a few times its text, and most are small.
    static constexpr std::uint64_t kPerTextByte = 24;
    // What a read grows by at a time, so that the budget's lock is taken rarely.
    static constexpr std::uint64_t kGrowth = std::uint64_t{8} << 20;
    // How many reads that came later may be let in before a waiting read (see the top).
    static constexpr std::uint32_t kMaxPassedOver = 16;

    class CutWatch;

    // The account of one read. Created on the thread that asked for the read; charged from any.
    class Read {
      public:
        // Reserves for a read of `text_bytes` of text, waiting its turn as above. Becomes the
        // calling thread's current read unless one is current already.
        explicit Read(std::uint64_t text_bytes);
        ~Read();
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;

        // Counts `bytes` more built; false once the read is cut (then it stays cut).
        bool charge(std::uint64_t bytes);
        // Counts `bytes` built ahead of the reader (from any thread, never waiting), and takes
        // them back once their line is taken, charged or dropped (see the top of this file).
        void ahead(std::uint64_t bytes) {
            ahead_.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
        }
        void settle(std::uint64_t bytes) {
            ahead_.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
        }
        std::uint64_t built_ahead() const;
        // The most it needed room for at once (charged and built ahead, as its charges saw
        // them): what a budget must hold for the read to end whole.
        std::uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }
        bool cut() const { return cut_.load(std::memory_order_relaxed); }
        // What was charged so far; rewind(mark) takes back what was charged since, for what the
        // reader built and let go to build again (a read that starts over). A cut stays.
        std::uint64_t charged() const { return charged_.load(std::memory_order_relaxed); }
        void rewind(std::uint64_t mark);
        // Takes `bytes` that the read charged and has since freed (its messages written out)
        // off what it charged, and gives back what it holds beyond what it still charged, in
        // steps of kGrowth; let_go(0) once the transcript is built gives back the part of the
        // reservation it did not build. From any thread; nothing is charged after it.
        void let_go(std::uint64_t bytes);
        // True the first time it is asked after a cut: where the cut marker is added, once.
        bool take_marker();
        // After a cut: takes back what was charged since `mark` and lets the read charge
        // again, for a reader that let go of what it built to read the newest part instead.
        // The read stays shown in part; `left_out` entries of the session are not shown,
        // which its CutWatch is told.
        void start_over(std::uint64_t mark, std::uint64_t left_out);

        // The read the calling thread is in, if any.
        static Read* current();

      private:
        std::atomic<std::uint64_t> charged_{0};
        // Signed: a line may be taken back on one thread before its count on another is seen.
        std::atomic<std::int64_t> ahead_{0};
        std::atomic<std::uint64_t> peak_{0};
        std::mutex grow_;
        std::uint64_t held_ = 0;   // under grow_
        std::uint64_t small_ = 0;  // of held_, from the small reads' room; under grow_
        std::uint64_t on_thread_ = 0;
        bool holding_ = false;
        std::atomic<bool> cut_{false};
        std::atomic<bool> marked_{false};
        std::atomic<bool> started_over_{false};
        CutWatch* watch_ = nullptr;
        Read* outer_ = nullptr;
        bool installed_ = false;
    };

    // A read's account: the thread's current read when there is one (a reader called inside a
    // read shares its account), else one of its own.
    class Scope {
      public:
        explicit Scope(std::uint64_t text_bytes);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        Read& operator*() const { return *read_; }
        Read* operator->() const { return read_; }

      private:
        Read* read_;
        std::optional<Read> own_;
    };

    // Told by every read begun on the calling thread while it lives whether it was cut.
    class CutWatch {
      public:
        CutWatch();
        ~CutWatch();
        CutWatch(const CutWatch&) = delete;
        CutWatch& operator=(const CutWatch&) = delete;
        bool seen() const { return seen_.load(std::memory_order_relaxed); }
        // How many entries, from the session's start, a read shown in part left out (0: it
        // kept the oldest part, or was not cut).
        std::uint64_t left_out() const { return left_out_.load(std::memory_order_relaxed); }

      private:
        friend class Read;
        std::atomic<bool> seen_{false};
        std::atomic<std::uint64_t> left_out_{0};
        CutWatch* outer_;
    };

    // The budget in force: kBytes unless a test set a smaller one.
    static std::uint64_t bytes();
    // The small reads' room beside it (see the top of this file).
    static std::uint64_t small_room() { return bytes() / 16; }
    // What is held now (the small reads' room too), and how many wait: for the tests.
    static std::uint64_t held();
    static std::size_t waiting();

    // For tests only: the budget in force from now on (0: kBytes again).
    static void set_bytes_for_tests(std::uint64_t bytes);
};

}  // namespace engine
