#pragma once

// One budget of bytes for the whole process, held by the reads that may keep a long line
// whole (a transcript keeps every line it shows). Each line costs its reader several times
// its length while it is parsed and turned into messages, and many reads run at once (the
// search threads, the callers of the front end), so lines just under the cap made one
// command cost gigabytes. A read of a file that can hold a line longer than a scan keeps
// (util::kScanWholeLine) reserves, before it begins, the longest line the file can hold, and
// holds it until what it read is answered (a command that reads a transcript, a search's
// test of one session); other such reads wait until the budget has room for theirs,
// instead of growing.
//
// The reservation is taken on the thread that asked for the read (a command's, a search
// thread), never on the pool: a pool thread that waited could hold up the work of the very
// read it waits for. One read larger than the whole budget runs alone; a thread that
// already holds a reservation (a read inside a read) is never made to wait, so no read waits
// on itself; waiters are served in the order they came; one whose request is gone
// (util/cancel.hpp) stops waiting and goes on to stop where its reader looks.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "util/line_reader.hpp"

namespace engine {

class LineBudget {
  public:
    // The whole budget: one line at the cap.
    static constexpr std::uint64_t kBytes = util::kMaxLineBytes;

    // What a read holds until it ends.
    class Hold {
      public:
        Hold() = default;
        explicit Hold(std::uint64_t bytes) : bytes_(bytes) {}
        Hold(Hold&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold();
        std::uint64_t bytes() const { return bytes_; }

      private:
        std::uint64_t bytes_ = 0;
    };

    // What a read of `text_bytes` of lines reserves: nothing when no line of it can be longer
    // than a scan keeps, else the longest line it can hold.
    static std::uint64_t for_text(std::uint64_t text_bytes);
    // The same for a file: a compressed one (".zst") counts as the text it is expected to
    // decompress to, eight times its size.
    static std::uint64_t for_file(const std::filesystem::path& file);
    // The text a file is expected to hold: its size, eight times that for a compressed one;
    // 0 when it cannot be looked at.
    static std::uint64_t text_of_file(const std::filesystem::path& file);

    // Reserves `bytes` (at most the whole budget; 0 reserves nothing), waiting as above.
    static Hold reserve(std::uint64_t bytes);

    // Called when a thread lets go of all it held while other reads wait, before the next
    // is let in. The reads that follow run on other threads, and the allocator keeps what
    // one thread freed for that thread's own next use (longer still while the front end
    // holds freed memory for the next large answer), so reads taking turns would each add
    // a read's worth of freed memory to the process instead of reusing it: the host sets
    // this once at start to hand freed memory back. Null calls nothing.
    static void set_give_back(void (*give_back)());
    // Hands freed memory back as set above (engine/session_budget.hpp takes turns the same
    // way); nothing when nothing was set.
    static void give_back();

    // Parsing a line costs some six times its length (the parser's indexes and texts): one
    // read's long lines, converted side by side on the pool, would each cost that at once.
    // A line over kParseAloneBytes is parsed alone in the process: a thread of the pool waits
    // here for its turn, which is safe because a parse waits on nothing while it holds the
    // turn. A thread that holds it already goes on; one whose request is gone stops waiting.
    static constexpr std::size_t kParseAloneBytes = std::size_t{4} << 20;
    class ParseTurn {
      public:
        ParseTurn() = default;
        explicit ParseTurn(bool held) : held_(held) {}
        ParseTurn(ParseTurn&& other) noexcept : held_(other.held_) { other.held_ = false; }
        ParseTurn& operator=(ParseTurn&&) = delete;
        ParseTurn(const ParseTurn&) = delete;
        ~ParseTurn();

      private:
        bool held_ = false;
    };
    // The turn to parse a line of `line_bytes`; none is needed for a shorter line.
    static ParseTurn parse_turn(std::size_t line_bytes);

    // What is reserved now, and how many wait: for the tests.
    static std::uint64_t reserved();
    static std::uint64_t waiting();
};

}  // namespace engine
