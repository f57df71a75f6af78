/*
 * Guards changes to tool files with one-time tickets, content stamps and a checked file
 * replacement. A plan's JSON is hashed into a key, issue files that key under a random ticket, and
 * consume accepts the ticket once, for the same key and within its lifetime. A stamp hashes a file
 * or a whole tree under limits on nodes and bytes, so a later stamp shows whether the content
 * changed. replace_file checks the destination before writing and again from the guard. The ticket
 * table is shared by the whole process and is touched only under TICKETS.
 */
#include "tools/transaction.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "tools/scope.hpp"
#include "util/hex.hpp"
#include "util/io.hpp"
#include "util/path_text.hpp"
#include "util/path_walk.hpp"
#include "util/text.hpp"

namespace tools::transaction {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Expects the mutex to be locked already. The number of exceptions in flight is noted so the
// destructor can tell a new one from one that was there before.
PoisonMutex::Guard::Guard(PoisonMutex* owner)
    : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

// Clears the source's owner so that just one of the two guards unlocks. lock relies on this when
// its temporary guard moves into the optional.
PoisonMutex::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}

// Compares counts and does not just test for an exception: a guard taken during cleanup with one
// in flight and released normally sees 1 > 1, which is false, and does not poison. A guard taken
// at 0 and unwound sees 1 > 0 and does. The flag is set before the unlock, so the next holder sees
// it.
PoisonMutex::Guard::~Guard() {
    if (owner_ == nullptr) return;
    if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    owner_->mutex_.unlock();
}

// Blocks until the mutex is free. On a poisoned mutex it unlocks by hand, because no guard exists
// yet to do so.
std::optional<PoisonMutex::Guard> PoisonMutex::lock() {
    mutex_.lock();
    if (poisoned_) {
        mutex_.unlock();
        return std::nullopt;
    }
    return Guard(this);
}

// Needs the const_cast because mutex_ is not mutable. It takes the lock itself, so a thread that
// holds a guard of this mutex must not call it.
bool PoisonMutex::poisoned() const {
    auto& self = const_cast<PoisonMutex&>(*this);
    std::lock_guard lock(self.mutex_);
    return poisoned_;
}

// A function-local static is created on first use, with thread-safe initialisation, so the order
// in which source files are initialised does not matter.
PoisonMutex& WRITES() {
    static PoisonMutex m;
    return m;
}

PoisonMutex& TICKETS() {
    static PoisonMutex m;
    return m;
}

namespace {

// The map's key is the ticket text; key here is the plan hash that the ticket was issued for.
struct Ticket {
    Clock::time_point issued;
    std::string key;
};

// Guarded by TICKETS().
std::map<std::string, Ticket>& table() {
    static std::map<std::string, Ticket> t;
    return t;
}

// Atomics, because tests may set these while other threads read them. Null means the real clock
// and no listener.
std::atomic<Clock::time_point (*)()> clock_override{nullptr};
std::atomic<void (*)(util::ReplaceStep)> replace_hook{nullptr};

// Loads the pointer once, so a reset between the test and the call cannot lead to a call through
// null.
Clock::time_point now() {
    auto f = clock_override.load();
    return f ? f() : Clock::now();
}

// The buffer holds 36 characters and the closing zero, which the returned string leaves out. Used
// for tickets and for temporary file names.
std::string random_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

constexpr std::chrono::seconds ticket_life{300};
constexpr std::size_t ticket_cap = 32;

// duration_cast cuts to whole seconds: at 299.9 s the age counts as 299 and the ticket is still
// good, at 300 s it is expired.
bool expired(Clock::time_point issued, Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at - issued) >= ticket_life;
}

}  // namespace

// The hash covers the exact bytes, so two plans match only if they are serialised identically,
// including member order and spacing.
std::expected<std::string, std::string> key(std::string_view compact_json) {
    if (!util::is_valid_utf8(compact_json))
        return std::unexpected(std::string("Cannot prepare tool change"));
    const auto digest = util::sha256(compact_json);
    return util::hex_lower(digest);
}

std::expected<std::string, std::string> issue(const std::string& key) {
    const auto at = now();
    auto lock = TICKETS().lock();
    if (!lock) return std::unexpected(std::string("Tool change preview unavailable"));
    auto& t = table();
    // Expired tickets go first, so a live one is pushed out only when 32 live ones remain.
    std::erase_if(t, [&](const auto& kv) { return expired(kv.second.issued, at); });
    if (t.size() >= ticket_cap) {
        auto oldest = std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
            return a.second.issued < b.second.issued;
        });
        // Dropping one entry is enough: the table holds at most 32 here, so it has 31 before the
        // new ticket goes in.
        t.erase(oldest);
    }
    std::string ticket = random_uuid();
    t.emplace(ticket, Ticket{at, key});
    return ticket;
}

std::expected<void, std::string> consume(const std::optional<std::string>& ticket,
                                         const std::string& key) {
    auto lock = TICKETS().lock();
    if (!lock) return std::unexpected(std::string("Tool change preview unavailable"));
    const auto stale = std::unexpected(std::string(stale_message));
    if (!ticket) return stale;
    auto& t = table();
    auto it = t.find(*ticket);
    if (it == t.end()) return stale;
    // Takes the entry out before judging it, so a ticket shown with the wrong key or too late is
    // spent as well. The move must come before the erase, which invalidates the iterator.
    Ticket found = std::move(it->second);
    t.erase(it);
    if (found.key != key || expired(found.issued, now())) return stale;
    return {};
}

namespace {

// Writes eight bytes, lowest first, whatever the machine's byte order; 258 becomes 02 01 and six
// zeros. The fixed-width lengths keep neighbouring fields apart, so names \"ab\", \"c\" and \"a\",
// \"bc\" do not hash alike.
void append_number(util::Sha256& h, std::uint64_t n) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
    h.update(bytes, 8);
}

std::string shown(const fs::path& p) {
    return util::utf8_lossy(p.native());
}

}  // namespace

namespace {

// A directory of the stamp walk that is still being hashed: its descriptor (entries are
// opened relative to it, so nothing on the way can be swapped for a link), its entries in
// byte order and the next one to hash.
struct StampDir {
    util::UniqueFd fd;
    fs::path path;  // for messages only
    std::vector<std::string> names;
    // Equals names.size() once the directory is finished.
    std::size_t next = 0;
};

using StampStatus = std::expected<void, std::string>;

// Hashes the entry `name` of the directory `dir` (shown as `path`), which sits `depth`
// levels below the walk's start. A directory is only begun: its descriptor and entries go
// onto `open`, and the walk hashes them in turn.
StampStatus stamp_entry(int dir, const std::string& name, const fs::path& path, std::size_t depth,
                        const fs::path& start, StampBudget& budget, util::Sha256& hasher,
                        std::vector<StampDir>& open) {
    // Tested before the decrement, since the count is unsigned and would wrap at zero.
    if (budget.nodes == 0)
        return std::unexpected(std::string("Too many files in the change preview"));
    const std::uint64_t nodes_before = budget.nodes;
    --budget.nodes;
    const auto io = [](int err) { return std::unexpected(util::io_error_text(err)); };

    struct stat st {};
    // Does not follow links, so a link is stamped as itself and not as what it points to. An entry
    // that vanished after its directory was listed counts as missing, not as a failure.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            hasher.update("missing");
            return {};
        }
        return std::unexpected(
            fmt::format("Cannot inspect {}: {}", shown(path), util::io_error_text(err)));
    }

    if (S_ISLNK(st.st_mode)) {
        hasher.update("link");
        std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
        const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n < 0) return io(errno);
        // The target's length and text are hashed; the file behind the link is not read, so a
        // change there leaves the stamp as it is.
        append_number(hasher, static_cast<std::uint64_t>(n));
        hasher.update(target.data(), static_cast<std::size_t>(n));
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        hasher.update("file");
        append_number(hasher, static_cast<std::uint64_t>(st.st_size));
        auto fd = util::open_regular_at(dir, name);
        if (!fd) return io(fd.error());
        char piece[8192];
        while (true) {
            // Asks for one byte more than the budget allows, to tell a full budget from an
            // exceeded one. With 10 bytes left it asks for 11: a 10-byte file leaves 0 and the
            // next read finds the end, while 11 bytes are refused.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, budget.bytes + 1));
            const ssize_t n = util::read_some(fd->get(), piece, want);
            if (n < 0) return io(errno);
            if (n == 0) return {};
            if (static_cast<std::uint64_t>(n) > budget.bytes)
                return std::unexpected(std::string("Files exceed the change preview size limit"));
            budget.bytes -= static_cast<std::uint64_t>(n);
            hasher.update(piece, static_cast<std::size_t>(n));
        }
    }
    if (S_ISDIR(st.st_mode)) {
        // Every level holds a descriptor while its entries are hashed; a tree deeper than
        // any skill needs is refused rather than walked.
        if (depth > tree_depth_limit)
            return std::unexpected(
                fmt::format("Folders nest more than {} levels deep in the change preview: {}",
                            tree_depth_limit, shown(start)));
        hasher.update("dir");
        util::UniqueFd fd(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // O_NOFOLLOW makes the open fail if the entry became a link after fstatat saw a directory.
        if (!fd) return io(errno);
        auto listed = util::entry_names(fd.get(), nodes_before);
        if (!listed) return io(listed.error());
        std::vector<std::string> names = std::move(*listed);
        // Directory order is not fixed, so sorting is what gives equal trees equal stamps.
        std::sort(names.begin(), names.end());
        append_number(hasher, names.size());
        // May move the elements of open, so references to them are invalid after this call.
        open.push_back(StampDir{std::move(fd), path, std::move(names), 0});
        return {};
    }
    return std::unexpected(fmt::format("Unsupported file type in tool change: {}", shown(path)));
}

}  // namespace

// Adds one path to a hasher and budget owned by the caller, so several paths can share one stamp
// and one limit. Their order changes the result.
std::expected<void, std::string> stamp_node(const fs::path& path, StampBudget& budget,
                                            util::Sha256& hasher) {
    if (auto ok = scope::path(path, true); !ok) return ok;
    if (budget.nodes == 0)
        return std::unexpected(std::string("Too many files in the change preview"));
    auto parent = util::open_parent(path.native());
    if (!parent) {
        // stamp_entry is not reached on this path, so the node is charged here. A missing parent
        // hashes the same as a missing entry.
        --budget.nodes;
        if (parent.error() == ENOENT) {
            hasher.update("missing");
            return {};
        }
        return std::unexpected(
            fmt::format("Cannot inspect {}: {}", shown(path), util::io_error_text(parent.error())));
    }

    // The walk holds one descriptor per open level and keeps its place in each on the heap,
    // so neither the depth of a tree nor a link swapped in on the way can reach beyond it.
    std::vector<StampDir> open;
    if (auto ok = stamp_entry(parent->dir.get(), parent->name, path, 0, path, budget, hasher, open);
        !ok)
        return ok;
    while (!open.empty()) {
        StampDir& top = open.back();
        if (top.next == top.names.size()) {
            // Marks where a directory ends, so a file after a subfolder hashes differently from
            // the same file inside it.
            hasher.update("enddir");
            open.pop_back();
            continue;
        }
        // Advances next before stamp_entry runs, because that call may push a directory and leave
        // top dangling.
        const std::string& n = top.names[top.next++];
        append_number(hasher, n.size());
        hasher.update(n);
        const fs::path child = top.path / n;
        // Counts the open directories: entries of the start folder get 1, the start itself got 0.
        const std::size_t depth = open.size();
        if (auto ok = stamp_entry(top.fd.get(), n, child, depth, path, budget, hasher, open); !ok)
            return ok;
    }
    return {};
}

// Starts with a fresh budget, so the limits apply to this one path.
std::expected<std::string, std::string> stamp(const fs::path& path) {
    StampBudget budget;
    util::Sha256 hasher;
    if (auto ok = stamp_node(path, budget, hasher); !ok) return std::unexpected(ok.error());
    return util::hex_lower(hasher.finish());
}

std::expected<void, std::string> replace_file(const fs::path& target, std::string_view content,
                                              bool keep_private, const Guard& guard) {
    if (auto ok = scope::path(target, false); !ok) return ok;
    const auto parent = util::parent_text(target.native());
    if (!parent || parent->empty() || !util::last_name(target.native()))
        return std::unexpected(std::string("Expected a file destination"));
    std::optional<mode_t> mode;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return std::unexpected(fmt::format("Expected a regular file at {}", shown(target)));
        // Keeps the existing permission bits, including setuid, setgid and sticky. For a new file,
        // or with keep_private, mode stays empty and the choice is left to replace_file_at.
        if (!keep_private) mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return std::unexpected(util::io_error_text(errno));
    }
    util::ReplaceOptions options{
        .temp_name = fmt::format(".fennelwick-{}.tmp", random_uuid()),
        .mode = mode,
        .make_parents = true,
        .guard = [&]() -> std::expected<void, std::string> {
            // The path rule again: a link swapped in while the bytes were written.
            if (auto ok = scope::path(target, false); !ok) return ok;
            // The caller's guard runs after the path rule and may be empty; an empty one counts as
            // consent.
            return guard ? guard() : std::expected<void, std::string>();
        },
        .after_step = replace_hook.load(),
    };
    auto done = util::replace_file_at(target.native(), content, options);
    if (done) return {};
    const util::ReplaceFailure& f = done.error();
    // A guard failure carries its own message, while the other steps report an error number that
    // still has to be put into words.
    if (f.step == util::ReplaceStep::guard) return std::unexpected(f.message);
    if (f.step == util::ReplaceStep::rename)
        return std::unexpected(
            fmt::format("Failed to replace {}: {}", shown(target), util::io_error_text(f.err)));
    return std::unexpected(util::io_error_text(f.err));
}

namespace test_seam {

void set_clock(Clock::time_point (*f)()) {
    clock_override.store(f);
}

void set_replace_hook(void (*hook)(util::ReplaceStep)) {
    replace_hook.store(hook);
}

void reset() {
    {
        // Leaves the table alone if the lock is poisoned, and does not touch the clock or the
        // replace hook, which have their own setters.
        auto lock = TICKETS().lock();
        if (lock) table().clear();
    }
}

}  // namespace test_seam

}  // namespace tools::transaction
