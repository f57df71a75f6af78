#pragma once

// What makes a tool change safe: the key that binds a plan to its request and files, the
// one-time tickets a preview hands out and an apply redeems, content stamps of file
// trees, the process-wide write lock, and the atomic replacement of one file.
//
// Lock order: WRITES, then TICKETS (issue and consume run only while WRITES is held).
// Either lock is unusable for the rest of the process once an exception escaped while it
// was held; ordinary error results never mark it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/durable_file.hpp"
#include "util/sha256.hpp"

namespace tools::transaction {

// A mutex that stays locked-out for good once an exception unwinds through a holder.
class PoisonMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner);
        PoisonMutex* owner_;
        int exceptions_;
    };
    // No value when the lock is unusable.
    std::optional<Guard> lock();
    bool poisoned() const;

  private:
    std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
};

// The right to plan and write tool changes.
PoisonMutex& WRITES();
// The ticket table's own lock.
PoisonMutex& TICKETS();

// Lower-case hex SHA-256 of the plan's compact JSON; text that is not UTF-8 cannot be
// keyed ("Cannot prepare tool change").
std::expected<std::string, std::string> key(std::string_view compact_json);

inline constexpr std::string_view stale_message =
    "Tool changes or files no longer match the approved preview. Preview again before saving.";

std::expected<std::string, std::string> issue(const std::string& key);
std::expected<void, std::string> consume(const std::optional<std::string>& ticket,
                                         const std::string& key);

struct StampBudget {
    std::uint64_t nodes = 4096;
    std::uint64_t bytes = 268'435'456;
};
// How many directory levels below its start a stamp, or a tree removal, goes; a deeper
// tree is refused. Both walks hold one descriptor per level.
inline constexpr std::size_t tree_depth_limit = 128;
std::expected<std::string, std::string> stamp(const std::filesystem::path& path);
std::expected<void, std::string> stamp_node(const std::filesystem::path& path, StampBudget& budget,
                                            util::Sha256& hasher);

using Guard = std::function<std::expected<void, std::string>()>;
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view content, bool keep_private,
                                              const Guard& guard);

namespace test_seam {
// The monotonic clock of the ticket table; null restores the real one.
void set_clock(std::chrono::steady_clock::time_point (*now)());
// Every replace_file reports its finished steps here (null: nobody listens).
void set_replace_hook(void (*hook)(util::ReplaceStep));
// Forgets every ticket.
void reset();
}  // namespace test_seam

}  // namespace tools::transaction
