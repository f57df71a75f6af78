/*
 * Runs a planned list of filesystem changes to skill directories so that it can be previewed,
 * rolled back and finished after a crash. run_sequence takes the locks, settles a journal left by
 * an interrupted run, calls the planner, and hashes request, stores, steps, conflicts and tree
 * stamps into a key. A preview may issue a ticket for that key; a real run has to present it
 * before execute starts. The run journals how to undo an operation before performing it, then
 * replaces that journal with a list of deletions, and from there only goes forward. Settling reads
 * the same journal and picks the matching direction.
 */
#include "tools/skills_write.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "history/roots.hpp"
#include "tools/path_probe.hpp"
#include "tools/scope.hpp"
#include "tools/transaction.hpp"
#include "types/json.hpp"
#include "types/json_fields.hpp"
#include "util/durable_file.hpp"
#include "util/fail_point.hpp"
#include "util/hex.hpp"
#include "util/io.hpp"
#include "util/path_text.hpp"
#include "util/path_walk.hpp"
#include "util/text.hpp"

namespace tools::skills_write {

namespace {

using json = nlohmann::json;
using util::json::Writer;

}  // namespace

// ---- Records ----

void write_json(Writer& w, const WriteStep& s) {
    using namespace types::fields;
    // run_sequence hashes this output into the ticket key as well as reporting it, so a change to
    // the fields or their order also changes the key of an otherwise identical plan.
    w.begin_object();
    member(w, "kind", s.kind);
    member(w, "path", s.path);
    or_null(w, "target", s.target);
    or_null(w, "note", s.note);
    member(w, "done", s.done);
    w.end_object();
}

void write_json(Writer& w, const ConflictSide& s) {
    using namespace types::fields;
    w.begin_object();
    member(w, "path", s.path);
    member(w, "files", s.files);
    member(w, "bytes", s.bytes);
    or_null(w, "modified", s.modified);
    member(w, "truncated", s.truncated);
    w.end_object();
}

void write_json(Writer& w, const FileDiff& f) {
    using namespace types::fields;
    w.begin_object();
    member(w, "path", f.path);
    member(w, "status", f.status);
    or_null(w, "mainBytes", f.main_bytes);
    or_null(w, "externalBytes", f.external_bytes);
    w.end_object();
}

// Conflicts enter the ticket key through this writer too. The text diff of the skill file is
// optional and becomes null when there is none, so the key stays present in the object.
void write_json(Writer& w, const AdoptConflict& c) {
    using namespace types::fields;
    w.begin_object();
    member(w, "name", c.name);
    member(w, "main", c.main);
    member(w, "external", c.external);
    list(w, "files", c.files);
    w.key("skillMd");
    c.skill_md ? textdiff::write_json(w, *c.skill_md) : w.null();
    member(w, "suggestedRename", c.suggested_rename);
    member(w, "mainInStore", c.main_in_store);
    w.end_object();
}

void write_json(Writer& w, const WriteReport& r) {
    using namespace types::fields;
    w.begin_object();
    member(w, "dryRun", r.dry_run);
    list(w, "steps", r.steps);
    list(w, "conflicts", r.conflicts);
    // Null for a real run, and for a preview that has no steps or still has conflicts.
    or_null(w, "ticket", r.ticket);
    w.end_object();
}

// Gives the reportable form of an operation. The target is filled in from two sources: moves and
// links use `to`, while an unlink uses the target it expects to find. Code that goes on to check
// `op.to` because a target is set must therefore leave unlinks out, as run_undoable and
// run_sequence do.
WriteStep Op::describe() const {
    WriteStep s;
    s.path = path_text(path);
    switch (kind) {
        case Kind::ensure_dir:
            s.kind = "ensureDir";
            break;
        case Kind::move:
            // A backup differs from a move only in this label; both run and roll back the same
            // way.
            s.kind = backup ? "backup" : "move";
            s.target = path_text(to);
            break;
        case Kind::link:
            s.kind = "link";
            s.target = path_text(to);
            break;
        case Kind::unlink:
            s.kind = "unlink";
            if (expect.kind == link::LinkExpectation::Kind::pointing_at) {
                s.target = path_text(expect.target);
            } else {
                // Without an expected target there is nothing to point the link back to, so this
                // removal gets no undo entry when it runs.
                s.note = "deadLink";
            }
            break;
        case Kind::delete_dir:
            s.kind = "deleteDir";
            break;
    }
    return s;
}

// Puts the deletions last and keeps the given order within both groups: move A, delete X, move B,
// delete Y becomes move A, move B, delete X, delete Y. SkillChangeRun relies on this, since it
// treats everything before the first deletion as undoable and everything from there on as final.
PreparedPlan PreparedPlan::make(std::vector<Op> ops, std::vector<AdoptConflict> conflicts) {
    PreparedPlan plan;
    for (auto& op : ops)
        if (!op.is_delete()) plan.ops.push_back(op);
    // Only the second pass may move out of `ops`: the first still leaves the deletions to be read
    // here.
    for (auto& op : ops)
        if (op.is_delete()) plan.ops.push_back(std::move(op));
    plan.conflicts = std::move(conflicts);
    return plan;
}

namespace {

// Quotes a path for a message so that a name with line breaks or control characters stays on one
// line and its ends remain visible. Bytes of 0x80 and above pass through, which leaves multi-byte
// UTF-8 characters whole.
std::string quoted(const Path& p) {
    std::string out = "\"";
    for (const char c : path_text(p)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

// Names an undo entry in the messages of a failed rollback or settling. The two paths keep their
// stored order, which for a relink is the link's place first and its target second.
std::string render(const Undo& u) {
    switch (u.kind) {
        case Undo::Kind::move_back:
            return fmt::format("MoveBack {{ from: {}, to: {} }}", quoted(u.first),
                               quoted(u.second));
        case Undo::Kind::remove_link:
            return fmt::format("RemoveLink {{ at: {}, target: {} }}", quoted(u.first),
                               quoted(u.second));
        case Undo::Kind::relink:
            return fmt::format("Relink {{ at: {}, target: {} }}", quoted(u.first),
                               quoted(u.second));
        case Undo::Kind::remove_dir:
            return fmt::format("RemoveDir {{ path: {} }}", quoted(u.first));
    }
    return {};
}

// ---- Shared routines ----

std::expected<void, std::string> move_dir(const Path& from, const Path& to) {
    // Both ends are checked at the time of the move, for undoing as well as for doing, because
    // run_undo comes through here too.
    if (auto ok = scope::path(from, false); !ok) return ok;
    if (auto ok = scope::path(to, false); !ok) return ok;
    // Gives the plain message in the usual case. The rename below still refuses an existing
    // target, which covers one that appears between this check and the call.
    if (exists_nofollow(to))
        return std::unexpected(fmt::format("Move target already exists: {}", path_text(to)));
    const int err = link::rename_noreplace(from, to);
    if (err == EEXIST || err == ENOTEMPTY)
        return std::unexpected(fmt::format("Move target already exists: {}", path_text(to)));
    // There is no fallback to copying: a rename across volumes fails with EXDEV and ends here. One
    // rename either happens or does not, so moving back is a complete undo.
    if (err != 0)
        return std::unexpected(
            fmt::format("Cannot move {} to {}: {}. Skill migration requires a same-volume rename.",
                        path_text(from), path_text(to), util::io_error_text(err)));
    return {};
}

// Accepts a path only if it sits directly in one of the stores: its parent must pass as a store
// and the path itself must then pass the scope check. A path without a parent or a last name is
// refused first, as there would be no store to check.
std::expected<void, std::string> planned_entry(const Path& p, const std::vector<Path>& stores) {
    const auto parent = util::parent_text(p.native());
    if (!parent || parent->empty() || !util::last_name(p.native()))
        return std::unexpected(std::string("Invalid prepared Skill path"));
    if (auto ok = scope::store(Path(std::string(*parent)), stores); !ok) return ok;
    return scope::path(p, true);
}

// The order of the checks matters. stat follows links, so a dangling link is reported as a missing
// directory, and a link to a directory would pass the S_ISDIR test at the end if it were not
// caught before. A managed copy is asked about separately because it is not a link.
std::expected<void, std::string> validate_body(const Path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return std::unexpected(fmt::format("No such directory: {}", path_text(p)));
    if (is_link(p))
        return std::unexpected(
            fmt::format("{} is a link, not real content — nothing to adopt", path_text(p)));
    if (link::copy_original(p))
        return std::unexpected(
            fmt::format("{} is a managed copy, not real content — nothing to adopt", path_text(p)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("Not a directory: {}", path_text(p)));
    return {};
}

// Picks a hidden name beside the directory, adding -2, -3 and so on while the name is taken.
// Nothing is reserved: the name is only free as of this call, and the later move refuses it if it
// has been occupied meanwhile.
Path backup_path(const Path& p) {
    const auto parent = util::parent_text(p.native());
    const Path dir = parent && !parent->empty() ? Path(std::string(*parent)) : Path(".");
    const auto last = util::last_name(p.native());
    const std::string name = last ? util::utf8_lossy(*last) : std::string("skill");
    Path candidate = dir / fmt::format(".{}.brackwell-backup", name);
    struct stat st {};
    for (std::uint64_t n = 2; ::stat(candidate.c_str(), &st) == 0; ++n)
        candidate = dir / fmt::format(".{}.brackwell-backup-{}", name, n);
    return candidate;
}

// Replaces a directory by a link in three steps: move it aside, put the link in its place, delete
// the moved directory. The content exists until the last step, so a failure to link can be undone
// by moving the backup back.
std::vector<Op> link_over(const Path& dir, const Path& target) {
    const Path backup = backup_path(dir);
    return {Op::move(dir, backup, true), Op::link(dir, target), Op::delete_dir(backup)};
}

// ---- The journal ----

namespace {

// Stores the raw bytes of a path. File names need not be valid UTF-8 but JSON strings must be, so
// hex keeps the exact name: "/a" is written as "2f61".
std::string hex_of(const Path& p) {
    const std::string& s = p.native();
    return util::hex_lower(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Reverses hex_of and accepts no other spelling: "2f61" gives "/a", while upper-case digits, an
// odd length, an empty string, a NUL byte or a relative path give nothing. A NUL would cut the
// path short in system calls, and a relative path would depend on the current directory.
std::optional<Path> path_of_hex(const json& v) {
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(s.size() / 2);
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = digit(s[i]);
        const int lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "2f" this is 2 * 16 + 15 = 47, the slash.
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out += c;
    }
    if (!util::is_absolute_path(out)) return std::nullopt;
    return Path(std::move(out));
}

// Indexed by the numeric value of Undo::Kind, both when writing and when reading, so the order
// here has to follow the enum. The names are also the stored form: renaming one makes journals
// already on disk unreadable.
constexpr const char* undo_names[] = {"MoveBack", "RemoveLink", "Relink", "RemoveDir"};

}  // namespace

// Entries are positional arrays: an undo holds its name and two paths, or one path for RemoveDir,
// and a deletion holds path, staging name and stamp. decode_journal checks these exact lengths, so
// a change of shape needs a new version there as well.
std::string encode_journal(const Journal& j) {
    json undo = json::array();
    for (const Undo& u : j.undo) {
        json e = json::array({undo_names[static_cast<int>(u.kind)], hex_of(u.first)});
        if (u.kind != Undo::Kind::remove_dir) e.push_back(hex_of(u.second));
        undo.push_back(std::move(e));
    }
    json deletions = json::array();
    for (const Deletion& d : j.deletions)
        deletions.push_back(json::array({hex_of(d.path), hex_of(d.staging), d.stamp}));
    json doc = json::object();
    doc["version"] = 2;
    doc["deleting"] = j.deleting;
    doc["project"] = j.project ? json(hex_of(*j.project)) : json(nullptr);
    doc["undo"] = std::move(undo);
    doc["deletions"] = std::move(deletions);
    return doc.dump();
}

// Reads a journal all or nothing. A single bad entry rejects the whole text, because replaying
// only part of an undo list could leave the tree in a state that neither the change nor its
// rollback describes. settle_journal sets such a file aside.
std::optional<Journal> decode_journal(std::string_view bytes) {
    auto doc = types::parse_json_text(bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    for (const auto& member : doc->items())
        if (member.value().is_discarded()) return std::nullopt;
    const auto version = doc->find("version");
    const auto deleting = doc->find("deleting");
    const auto undo = doc->find("undo");
    const auto deletions = doc->find("deletions");
    // The parser yields an unsigned number for a plain 2, so a negative or fractional version is
    // turned away here, before the conversion below.
    if (version == doc->end() || !version->is_number_unsigned() || deleting == doc->end() ||
        !deleting->is_boolean() || undo == doc->end() || !undo->is_array() ||
        deletions == doc->end() || !deletions->is_array())
        return std::nullopt;
    // Version 1, of an older build, has no workspace and no stamps.
    const std::uint64_t v = version->get<std::uint64_t>();
    if (v != 1 && v != 2) return std::nullopt;
    Journal j;
    j.deleting = deleting->get<bool>();
    if (v == 2) {
        // In version 2 the key must be present even if its value is null. A missing key means a
        // damaged journal, not a change without a workspace.
        const auto project = doc->find("project");
        if (project == doc->end()) return std::nullopt;
        if (!project->is_null()) {
            auto p = path_of_hex(*project);
            if (!p) return std::nullopt;
            j.project = std::move(*p);
        }
    }
    for (const json& e : *undo) {
        if (!e.is_array() || e.size() < 2 || !e[0].is_string()) return std::nullopt;
        Undo u;
        const auto& name = e[0].get_ref<const std::string&>();
        int kind = -1;
        // The position of the name is the enum value, so "Relink" gives k = 2. A name not in the
        // table leaves -1 and rejects the journal.
        for (int k = 0; k < 4; ++k)
            if (name == undo_names[k]) kind = k;
        if (kind < 0) return std::nullopt;
        u.kind = static_cast<Undo::Kind>(kind);
        const std::size_t want = u.kind == Undo::Kind::remove_dir ? 2 : 3;
        if (e.size() != want) return std::nullopt;
        auto first = path_of_hex(e[1]);
        if (!first) return std::nullopt;
        u.first = std::move(*first);
        if (want == 3) {
            auto second = path_of_hex(e[2]);
            if (!second) return std::nullopt;
            u.second = std::move(*second);
        }
        j.undo.push_back(std::move(u));
    }
    for (const json& e : *deletions) {
        // Checked before any index is used: a version 1 deletion has two elements and a version 2
        // deletion has three, the third being the stamp.
        if (!e.is_array() || e.size() != (v == 1 ? 2u : 3u)) return std::nullopt;
        auto path = path_of_hex(e[0]);
        auto staging = path_of_hex(e[1]);
        if (!path || !staging) return std::nullopt;
        std::string stamp;
        if (v == 2) {
            if (!e[2].is_string()) return std::nullopt;
            stamp = e[2].get<std::string>();
            // Empty: not known, and so never matched.
            if (!stamp.empty() &&
                (stamp.size() != 64 ||
                 stamp.find_first_not_of("0123456789abcdef") != std::string::npos))
                return std::nullopt;
        }
        // Only ever a hidden staging name beside the deleted directory.
        const auto parent = util::parent_text(path->native());
        // A deletion of /s/foo passes with the staging path /s/.foo.removing-1.tmp. The same name
        // under /t fails on its parent, and /s/foo.tmp fails on its leaf. The check matters
        // because settling removes whatever stands at the staging path without comparing a stamp.
        const auto staging_parent = util::parent_text(staging->native());
        const auto leaf = util::last_name(staging->native());
        if (!parent || !staging_parent || !leaf ||
            !util::same_components(*parent, *staging_parent) || !leaf->starts_with('.') ||
            leaf->find(".removing-") == std::string_view::npos || !leaf->ends_with(".tmp"))
            return std::nullopt;
        j.deletions.push_back({std::move(*path), std::move(*staging), std::move(stamp)});
    }
    return j;
}

// One fixed file for the whole data directory, so only one change can be journaled at a time. Code
// that writes or settles it has to run under lock_journal.
Path journal_path() {
    return history::app_data_dir() / "skill-change-journal.json";
}

// Kept apart from the journal, which is unlinked at the end of a change: a lock on an unlinked
// file would keep nobody out.
Path journal_lock_path() {
    return history::app_data_dir() / "skill-change-journal.lock";
}

namespace {

// Why the lock file at `file` cannot be had, told so that the user knows what to change.
std::string lock_refusal(const Path& file, int err) {
    // What stands at the path is looked at before the error number, since a link or a folder there
    // needs different advice from a permission problem. lstat is used so that a link is seen as
    // itself.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fmt::format(
            "Skill changes are unavailable: {} is a symbolic link. Remove it; Fennelwick makes "
            "its lock file there itself.",
            path_text(file));
    if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fmt::format(
            "Skill changes are unavailable: {} is a folder. Remove it; Fennelwick makes its "
            "lock file there itself.",
            path_text(file));
    if (err == EACCES || err == EPERM || err == EROFS)
        return fmt::format(
            "Skill changes are unavailable: this user cannot write to the data directory {}. "
            "Give it write access, or set FENNELWICK_DATA_DIR to a folder it can write.",
            path_text(file.parent_path()));
    // Missing although it was just asked for: a parent it cannot make, or a dangling link.
    if (err == ENOENT || err == ENOTDIR)
        return fmt::format(
            "Skill changes are unavailable: the data directory {} does not exist and cannot be "
            "made. Create it, or set FENNELWICK_DATA_DIR to a folder this user can write.",
            path_text(file.parent_path()));
    return fmt::format("Cannot record the skill change: {}", util::io_error_text(err));
}

constexpr std::string_view kLockHeld =
    "Another Fennelwick window is changing skills; try again when it has finished.";

// An exclusive lock without waiting: a change in another window may run for a while, and
// this one is better told at once. 0, EWOULDBLOCK or another errno.
int try_lock(int fd) {
    // Only an interrupted call is repeated. The lock belongs to this one open of the file, so
    // another open of it conflicts even within the same process, and closing the descriptor
    // releases it.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

// Takes the lock that keeps other processes from changing skills through the same data directory.
// The result owns both descriptors and the locks last as long as it does, so the caller must keep
// it until the change is over. Neither lock waits, and on failure a lock already taken is released
// with its descriptor.
std::expected<JournalLock, std::string> lock_journal() {
    const Path file = journal_lock_path();
    std::error_code ec;
    // The error is not looked at here: if the directory cannot be made, the open below fails and
    // lock_refusal explains why.
    std::filesystem::create_directories(file.parent_path(), ec);
    JournalLock held;
    // A lock file removed and made anew between the open and the lock leaves this one
    // holding a file nobody else opens any more: try again on the one at the path.
    for (int attempt = 0;; ++attempt) {
        // O_NOFOLLOW makes a symbolic link at this path an error instead of creating or locking a
        // file elsewhere. O_CLOEXEC keeps a program started meanwhile from inheriting the
        // descriptor, which would hold the lock beyond this change.
        util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return std::unexpected(lock_refusal(file, errno));
        (void)util::test_seam::fail_at("skill-journal-lock-opened");
        if (const int err = try_lock(fd.get()); err != 0)
            return std::unexpected(err == EWOULDBLOCK ? std::string(kLockHeld)
                                                      : lock_refusal(file, err));
        struct stat locked {};
        struct stat at_path {};
        if (::fstat(fd.get(), &locked) == 0 && ::lstat(file.c_str(), &at_path) == 0 &&
            locked.st_dev == at_path.st_dev && locked.st_ino == at_path.st_ino) {
            held.file = std::move(fd);
            break;
        }
        // Attempts 0 to 8 make nine tries. The descriptor of a failed try closes at the end of its
        // round, and its lock on the stale file goes with it.
        if (attempt == 8)
            return std::unexpected(std::string(
                "Cannot record the skill change: its lock file keeps being replaced; try "
                "again."));
    }
    // The lock file may still be deleted while the change runs (by hand, or by a tool that
    // clears stale lock files), and a second instance would then lock a new one. The data
    // directory cannot go that way, so the change holds it locked too.
    held.dir =
        util::UniqueFd(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The lock file's path is passed on, not the directory's, because lock_refusal names the
    // parent of what it is given.
    if (!held.dir) return std::unexpected(lock_refusal(file, errno));
    if (const int err = try_lock(held.dir.get()); err != 0)
        return std::unexpected(err == EWOULDBLOCK ? std::string(kLockHeld)
                                                  : lock_refusal(file, err));
    return held;
}

namespace {

// Writes the complete journal anew each time, so the file reflects one whole state. Before an
// operation a failure here must stop it. After a finished step it may be ignored, because settling
// recognises entries whose work is already done.
std::expected<void, std::string> write_journal(const Journal& j) {
    const Path file = journal_path();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (auto ok = util::write_file_durably(file, encode_journal(j),
                                           {.mode = 0600, .exact_mode = false, .proceed = {}});
        !ok)
        return std::unexpected(fmt::format("Cannot record the skill change: {}", ok.error()));
    return {};
}

// The directory is synced so that the removal itself survives a power loss; otherwise a finished
// change could reappear as an interrupted one. If there is no journal the unlink fails and nothing
// more happens, so calling this twice does no harm.
void drop_journal() {
    const Path file = journal_path();
    if (::unlink(file.c_str()) == 0) {
        util::UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) (void)::fsync(dir.get());
    }
}

// Uses AT_REMOVEDIR, which fails on a directory with anything in it. Undoing the creation of a
// store therefore cannot take along skills put there since.
std::expected<void, std::string> remove_empty_dir(const Path& p) {
    auto parent = util::open_parent(p.native());
    int err = parent ? 0 : parent.error();
    if (parent && ::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0)
        err = errno;
    if (err != 0)
        return std::unexpected(
            fmt::format("Failed to remove {}: {}", path_text(p), util::io_error_text(err)));
    return {};
}

// Performs one undo entry. For a move, `first` is where the directory is now and `second` where it
// came from. For links, `first` is the link's own place and `second` its target, so relinking
// passes them in the swapped order that link_dir takes.
std::expected<void, std::string> run_undo(const Undo& u) {
    switch (u.kind) {
        case Undo::Kind::move_back:
            return move_dir(u.first, u.second);
        case Undo::Kind::remove_link:
            return link::remove_link(u.first, link::LinkExpectation::pointing_at(u.second));
        case Undo::Kind::relink:
            return link::link_dir(u.second, u.first);
        case Undo::Kind::remove_dir:
            return remove_empty_dir(u.first);
    }
    return {};
}

// An entry written just before its operation may stand for one that never ran.
bool already_undone(const Undo& u) {
    switch (u.kind) {
        case Undo::Kind::move_back:
            // Nothing at the new place and something at the old one means that the move never ran
            // or was already reversed. If both exist this is false, and move_dir then refuses to
            // overwrite and reports it.
            return !exists_nofollow(u.first) && exists_nofollow(u.second);
        case Undo::Kind::remove_link:
        case Undo::Kind::remove_dir:
            return !exists_nofollow(u.first);
        case Undo::Kind::relink: {
            // Undone means that the link resolves to the recorded target again. A missing link, or
            // one that leads elsewhere, still needs the relink, which then succeeds or reports its
            // own failure.
            if (!is_link(u.first)) return false;
            const auto chain = link::resolve_chain(u.first);
            return chain.resolved && link::same_path(*chain.resolved, u.second);
        }
    }
    return false;
}

// Deletes a directory tree after moving it to its staging name, so no half-deleted tree
// stays visible under its own name. 0 or an errno; ENOENT when nothing was there.
int stage_and_remove(const Path& path, const Path& staging) {
    // If the rename fails, nothing has been removed. After a crash between the two calls the tree
    // stands under the staging name, where settle_journal looks first.
    if (const int err = link::rename_noreplace(path, staging); err != 0) return err;
    return link::remove_tree(staging);
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

}  // namespace

namespace {

// Whether a journaled path lies in the skill stores: a store itself (a store the change
// created) or an entry directly in one (hidden backup and staging names included).
bool journaled_in_stores(const Path& p, const std::vector<Path>& stores) {
    const auto same = [&](std::string_view candidate) {
        for (const Path& s : stores)
            if (util::same_components(s.native(), candidate)) return true;
        return false;
    };
    if (same(p.native())) return true;
    // With the store /s, the path /s/foo passes through its parent, but /s/foo/bar does not, as
    // its parent is /s/foo.
    const auto parent = util::parent_text(p.native());
    const auto last = util::last_name(p.native());
    return parent && !parent->empty() && last && same(*parent);
}

}  // namespace

// Finishes or rolls back what an interrupted run left, as its `deleting` flag says. The result is
// empty when there was no journal, a notice when one was settled, and an error when it was
// unreadable or an entry failed. The caller must hold the journal lock; without it the journal of
// a run still in progress would look like a crashed one.
std::expected<std::optional<std::string>, std::string> settle_journal(
    const std::vector<Path>& stores) {
    const Path file = journal_path();
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::optional<std::string>();
    std::optional<Journal> journal;
    // lstat does not follow links, so a link in place of the journal is not a regular file and
    // counts as unreadable. The limit of 16 MiB bounds the buffer allocated below.
    if (S_ISREG(st.st_mode) && st.st_size <= 16 * 1024 * 1024) {
        auto fd = util::open_regular(file.native());
        if (fd) {
            std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
            // A file that has become shorter since lstat gives a short read and is treated as
            // unreadable, not decoded in part.
            if (util::pread_full(fd.get(), bytes.data(), bytes.size(), 0) ==
                static_cast<ssize_t>(bytes.size()))
                journal = decode_journal(bytes);
        }
    }
    if (!journal) {
        // Moved away so that the next command no longer finds it and can go ahead, while its
        // content stays available to the user. A file set aside earlier under this name is
        // replaced.
        const Path aside = file.native() + ".unreadable";
        (void)::rename(file.c_str(), aside.c_str());
        return std::unexpected(fmt::format(
            "An interrupted skill change left a journal that cannot be read; it was set aside "
            "as {}",
            path_text(aside)));
    }

    // The journal is trusted with no path outside the stores: those of the workspace the
    // change was planned in (while the sources still list it) and those of this command.
    std::vector<Path> allowed = stores;
    std::optional<Path> workspace;
    if (journal->project) {
        // If the workspace is no longer accepted, its stores are not added. Entries in them then
        // count as outside and are listed in the message but not touched.
        if (auto p = scope::project(path_text(*journal->project)); p) workspace = *p;
    }
    for (Path& s : scope::stores(workspace)) allowed.push_back(std::move(s));
    const auto confined = [&](const Path& p) { return journaled_in_stores(p, allowed); };

    std::vector<std::string> failures;
    std::vector<std::string> changed;
    std::vector<std::string> outside;
    if (journal->deleting) {
        // Entries are taken from the front, the order in which the run itself deletes. An entry
        // leaves the list whether it succeeded or not, so the loop ends after one pass.
        while (!journal->deletions.empty()) {
            const Deletion d = journal->deletions.front();
            int err = 0;
            if (!confined(d.path) || !confined(d.staging)) {
                outside.push_back(path_text(d.path));
            } else if (exists_nofollow(d.staging)) {
                // Under the hidden name only a deletion of ours puts there, and perhaps
                // half removed already: finished whatever is left of it.
                if (auto ok = scope::path(d.staging, false); !ok) {
                    failures.push_back(ok.error());
                } else {
                    err = link::remove_tree(d.staging);
                }
            } else if (!is_link(d.path) && is_dir_following(d.path)) {
                // Deleted only as it was when the deletions began: content put there since
                // (the user re-created the skill after the crash) stays.
                const auto now = transaction::stamp(d.path);
                // An entry from a version 1 journal has an empty stamp, so its directory is kept
                // unless the deletion had already reached the staging name. A stamp that cannot be
                // taken now also keeps it.
                if (d.stamp.empty() || !now || *now != d.stamp) {
                    changed.push_back(path_text(d.path));
                } else if (auto ok = scope::path(d.path, false); !ok) {
                    failures.push_back(ok.error());
                } else {
                    err = stage_and_remove(d.path, d.staging);
                }
            }
            // err is still 0 if neither the staging name nor a real directory was found: the
            // deletion had finished, or something else now stands at the path and is left alone.
            // ENOENT means that the tree vanished in between, which is the wanted result.
            if (err != 0 && err != ENOENT)
                failures.push_back(fmt::format("Failed to delete {}: {}", path_text(d.path),
                                               util::io_error_text(err)));
            journal->deletions.erase(journal->deletions.begin());
            // Progress is recorded only until the first failure. If settling is itself interrupted
            // after that, the file still lists the failed entry and the next call tries it again.
            if (failures.empty()) (void)write_journal(*journal);
        }
    } else {
        // Newest first, because later operations build on earlier ones. After a directory was
        // moved aside and a link put in its place, the link has to go before the directory can
        // move back: move_dir refuses an occupied target.
        while (!journal->undo.empty()) {
            const Undo u = journal->undo.back();
            // A RemoveDir entry has no second path, and the empty one would fail the store check.
            const bool two = u.kind != Undo::Kind::remove_dir;
            if (!confined(u.first) || (two && !confined(u.second))) {
                outside.push_back(render(u));
            } else if (!already_undone(u)) {
                if (auto ok = run_undo(u); !ok)
                    failures.push_back(fmt::format("{}: {}", render(u), ok.error()));
            }
            journal->undo.pop_back();
            (void)util::test_seam::fail_at("skill-undo-done");
            if (failures.empty()) (void)write_journal(*journal);
        }
    }
    // Dropped even if entries failed. The message below is then the user's only record of them,
    // and the next command does not repeat the attempt.
    drop_journal();

    std::string notes;
    if (!changed.empty())
        notes += fmt::format(" Left in place, as they changed after the deletions began: {}.",
                             joined(changed, ", "));
    if (!outside.empty())
        notes += fmt::format(" Not touched, as they lie outside the skill stores: {}.",
                             joined(outside, ", "));
    if (!failures.empty())
        return std::unexpected(fmt::format(
            "An interrupted skill change could not be settled — the tree is in a mixed state: "
            "{}{}",
            joined(failures, "; "), notes));
    return std::optional<std::string>(fmt::format(
        "{}{}{} Review the skills, then preview the change again.", settled_notice_start,
        journal->deleting ? "finished: the deletions it had begun were completed."
                          : "rolled back: what it had done was undone.",
        notes));
}

// ---- Execution ----

namespace {

// One run of a prepared plan, in phases: the undoable operations, each journaled before it
// runs, so that a failure (or a crash) rolls back what ran; the switch of the journal to
// the deletions, with each target's stamp; the removal of the managed copies moved aside;
// the deletions. From the switch on nothing is undone: a failure reports what was applied.
class SkillChangeRun {
  public:
    SkillChangeRun(const PreparedPlan& plan, const std::optional<Path>& project)
        : plan_(plan), project_(project) {
        report_.dry_run = false;
        // Steps keep the plan's order and indexes, so plan_.ops[k] and report_.steps[k] are the
        // same operation throughout the run.
        for (const Op& op : plan.ops) report_.steps.push_back(op.describe());
        report_.conflicts = plan.conflicts;
        journal_.project = project;
    }

    // The phases run in this fixed order, and one that fails has already rolled back or dropped
    // the journal before it returns, so nothing is left to tidy up here.
    std::expected<WriteReport, std::string> run() {
        if (auto ok = run_undoable_ops(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = journal_deletions(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = remove_staged_copies(); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = run_deletions(); !ok) return std::unexpected(std::move(ok.error()));
        // Needed when the plan moved managed copies aside but has no deletions of its own: the
        // journal then still exists, with an empty list.
        drop_journal();
        return std::move(report_);
    }

  private:
    using Done = std::expected<void, std::string>;

    // Every operation before the first deletion; a failure is rolled back and its message
    // says so.
    Done run_undoable_ops() {
        // The index counts progress and, when the loop ends, marks where the deletions begin. Two
        // moves followed by two deletions leave it at 2, and the later phases start from there.
        for (; first_delete_ < plan_.ops.size() && !plan_.ops[first_delete_].is_delete();
             ++first_delete_) {
            if (auto ok = run_undoable(plan_.ops[first_delete_]); !ok)
                return std::unexpected(rollback(ok.error()));
            report_.steps[first_delete_].done = true;
            (void)util::test_seam::fail_at("skill-op-done");
        }
        return {};
    }

    Done run_undoable(const Op& op) {
        const WriteStep step = op.describe();
        // Scope is checked again just before the operation, since earlier steps or other programs
        // may have changed the tree since planning. `op.to` is checked only where the step has a
        // target that comes from it.
        auto ok = scope::path(op.path, op.kind == Op::Kind::unlink);
        if (ok && op.kind != Op::Kind::unlink && step.target) ok = scope::path(op.to, false);
        if (!ok) return ok;
        switch (op.kind) {
            case Op::Kind::ensure_dir:
                // A directory that already exists gets no undo entry, so a rollback does not try
                // to remove a store that was there before the change.
                if (is_dir_following(op.path)) return {};
                return guarded(Undo{Undo::Kind::remove_dir, op.path, Path()}, [&]() {
                    int err = 0;
                    auto dir = util::open_parent(op.path.native(), true, 0777);
                    if (!dir) {
                        err = dir.error();
                    } else if (::mkdirat(dir->dir.get(), dir->name.c_str(), 0777) != 0) {
                        err = errno;
                    }
                    if (err != 0)
                        return Done(std::unexpected(fmt::format("Failed to create {}: {}",
                                                                path_text(op.path),
                                                                util::io_error_text(err))));
                    return Done();
                });
            case Op::Kind::move:
                // The undo entry has the paths reversed: it starts at the new place and ends at
                // the old one.
                return guarded(Undo{Undo::Kind::move_back, op.to, op.path},
                               [&]() { return move_dir(op.path, op.to); });
            case Op::Kind::link:
                return guarded(Undo{Undo::Kind::remove_link, op.path, op.to},
                               [&]() { return link::link_dir(op.to, op.path); });
            case Op::Kind::unlink: {
                const bool pointing = op.expect.kind == link::LinkExpectation::Kind::pointing_at;
                // Three cases meet here. A link with an expected target is removed and can be
                // relinked. A dead link has no target to restore, so it is removed without an undo
                // entry. Something that is not a link, though a target is expected, is a managed
                // copy and is handled below.
                if (is_link(op.path) || !pointing) {
                    std::optional<Undo> intended;
                    if (pointing) intended = Undo{Undo::Kind::relink, op.path, op.expect.target};
                    return guarded(intended,
                                   [&]() { return link::remove_link(op.path, op.expect); });
                }
                // A managed copy is only moved aside here: it is deleted with the plan's
                // deletions, so a rollback can still put it back whole.
                const Path staging = link::staging_path(op.path);
                auto moved = guarded(Undo{Undo::Kind::move_back, staging, op.path}, [&]() {
                    return link::stage_copy(op.path, op.expect.target, staging);
                });
                // Recorded only after the move succeeded, so the deletion phase does not look for
                // a copy that was never moved aside.
                if (moved) staged_copies_.push_back({op.path, staging, {}});
                return moved;
            }
            case Op::Kind::delete_dir:
                break;
        }
        return {};
    }

    // Journals the undo entry of the operation about to run, then runs it.
    Done guarded(std::optional<Undo> intended, const std::function<Done()>& run) {
        // The entry has to reach the disk before the operation starts. A crash in between leaves
        // an entry for something that never ran, which already_undone detects; the other order
        // could leave a change that nobody knows how to undo.
        if (intended) {
            journal_.undo.push_back(*intended);
            if (auto ok = write_journal(journal_); !ok) {
                journal_.undo.pop_back();
                return ok;
            }
        }
        Done ok;
        if (util::test_seam::fail_at("skill-op"))
            ok = std::unexpected(std::string("Injected failure"));
        else
            ok = run();
        // A failed operation counts as not having happened, so its entry must not take part in the
        // rollback that follows. Every `run` passed in therefore has to leave the tree as it was
        // when it returns an error.
        if (!ok && intended) journal_.undo.pop_back();
        return ok;
    }

    // Undoes, newest first, what the journal holds; the message says how that went.
    std::string rollback(const std::string& message) {
        // Works from the entries in memory, which stand for operations that succeeded, so it does
        // not ask already_undone first. One failed entry does not stop the older ones from being
        // tried.
        std::vector<std::string> failures;
        while (!journal_.undo.empty()) {
            const Undo u = journal_.undo.back();
            if (auto ok = run_undo(u); !ok)
                failures.push_back(fmt::format("{}: {}", render(u), ok.error()));
            journal_.undo.pop_back();
            (void)util::test_seam::fail_at("skill-undo-done");
            if (failures.empty()) (void)write_journal(journal_);
        }
        drop_journal();
        if (failures.empty()) return fmt::format("{}\nRolled back, nothing changed.", message);
        return fmt::format("{}\nRollback also failed — the tree is in a mixed state: {}", message,
                           joined(failures, "; "));
    }

    // Depends on the `done` flags, which have to be set right after each operation. A step missing
    // here would be a change that the user is not told about.
    std::string not_rolled_back(const std::string& message) const {
        std::vector<std::string> done;
        for (const auto& s : report_.steps)
            if (s.done) done.push_back(s.path);
        return fmt::format("{}\nAlready applied and NOT rolled back: {}", message,
                           joined(done, ", "));
    }

    // From here on nothing is undone: the journal now asks to finish the deletions, each
    // with its target's stamp as it is now, so that a later settling deletes a tree only
    // if it is still this one. Failing to record that still rolls back.
    Done journal_deletions() {
        finishing_.deleting = true;
        finishing_.project = project_;
        // The copies come first and the plan's deletions after them. The next two phases work in
        // that order and strike off the front entry each time, so the lists must keep it.
        finishing_.deletions = staged_copies_;
        for (std::size_t k = first_delete_; k < plan_.ops.size(); ++k) {
            staging_of_.push_back(link::staging_path(plan_.ops[k].path));
            finishing_.deletions.push_back({plan_.ops[k].path, staging_of_.back(), {}});
        }
        Done recorded;
        for (Deletion& d : finishing_.deletions) {
            // For a managed copy this stamps what now stands at its old path, not the copy itself.
            // Settling does not need that stamp while the staging name exists, because it goes by
            // that name first.
            auto stamp = transaction::stamp(d.path);
            if (!stamp) {
                recorded = std::unexpected(
                    fmt::format("Cannot record the skill change: {}", stamp.error()));
                break;
            }
            d.stamp = std::move(*stamp);
        }
        // With nothing to delete the change is complete, and dropping the undo list commits it.
        // Until then a crash would still roll it back.
        if (finishing_.deletions.empty()) {
            drop_journal();
            return {};
        }
        // This write is the turning point: before it the file tells settling to roll back, after
        // it to finish the deletions.
        if (recorded) recorded = write_journal(finishing_);
        // Nothing is deleted yet, so the plan can still be undone.
        if (!recorded) return std::unexpected(rollback(recorded.error()));
        return {};
    }

    Done remove_staged_copies() {
        for (const Deletion& copy : staged_copies_) {
            if (const int err = link::remove_tree(copy.staging); err != 0 && err != ENOENT) {
                // Reported, and left under its hidden name for the user rather than retried.
                drop_journal();
                return std::unexpected(not_rolled_back(
                    fmt::format("Failed to remove copied link: {}", util::io_error_text(err))));
            }
            // The copies head this list in the same order as staged_copies_, so the front entry is
            // the one just removed.
            finishing_.deletions.erase(finishing_.deletions.begin());
            (void)write_journal(finishing_);
        }
        return {};
    }

    Done run_deletions() {
        for (std::size_t k = first_delete_; k < plan_.ops.size(); ++k) {
            // staging_of_ starts at the first deletion, not at the first operation: with
            // first_delete_ = 3, the operation at k = 4 uses staging_of_[1].
            if (auto ok = delete_one(plan_.ops[k], staging_of_[k - first_delete_]); !ok) {
                // Later deletions are not attempted, and without a journal the next command does
                // not resume them either. The error lists what had been applied.
                drop_journal();
                return std::unexpected(not_rolled_back(ok.error()));
            }
            report_.steps[k].done = true;
            finishing_.deletions.erase(finishing_.deletions.begin());
            if (finishing_.deletions.empty()) {
                drop_journal();
            } else {
                (void)write_journal(finishing_);
            }
            (void)util::test_seam::fail_at("skill-op-done");
        }
        return {};
    }

    static Done delete_one(const Op& op, const Path& staging) {
        // Repeated for each deletion, because those before it took time in which the path may have
        // changed.
        Done ok = scope::path(op.path, false);
        if (ok && util::test_seam::fail_at("skill-op"))
            ok = std::unexpected(std::string("Injected failure"));
        if (!ok) return ok;
        struct stat st {};
        if (::stat(op.path.c_str(), &st) != 0) return {};  // gone already: the goal holds
        if (is_link(op.path))
            return std::unexpected(fmt::format("Refusing to delete {}: it is a link, not content",
                                               path_text(op.path)));
        // Anything that is neither a link nor a directory is refused with ENOTDIR, so a plain file
        // at this path is left in place.
        const int err = S_ISDIR(st.st_mode) ? stage_and_remove(op.path, staging) : ENOTDIR;
        if (err != 0)
            return std::unexpected(fmt::format("Failed to delete {}: {}", path_text(op.path),
                                               util::io_error_text(err)));
        return {};
    }

    // The plan and the project are held by reference and must outlive the object; execute creates,
    // runs and discards it within one expression.
    const PreparedPlan& plan_;
    const std::optional<Path>& project_;
    WriteReport report_;
    Journal journal_;                      // the undo entries of the operations that ran
    std::vector<Deletion> staged_copies_;  // managed copies moved aside, deleted at the end
    std::size_t first_delete_ = 0;         // the first deletion of the plan
    Journal finishing_;                    // the deletions still to finish
    std::vector<Path> staging_of_;         // each deletion's staging name, in plan order
};

}  // namespace

// The caller must hold the locks and have settled any earlier journal, since this run writes its
// own over the same file.
std::expected<WriteReport, std::string> execute(const PreparedPlan& plan,
                                                const std::optional<Path>& project) {
    return SkillChangeRun(plan, project).run();
}

// ---- The common sequence ----

std::expected<WriteReport, std::string> run_sequence(const std::optional<Path>& project,
                                                     const std::vector<Path>& stores,
                                                     const std::string& request,
                                                     const Planner& planner, bool dry_run,
                                                     const std::optional<std::string>& ticket) {
    // Taken before lock_journal, which refuses at once instead of waiting, even if the holder is
    // another thread of this process.
    auto lock = transaction::WRITES().lock();
    if (!lock) return std::unexpected(std::string("Skill changes unavailable"));
    // Held to the end: another process sharing the data directory neither changes the
    // stores meanwhile nor takes this change's journal for a crashed one.
    auto journal_lock = lock_journal();
    if (!journal_lock) return std::unexpected(std::move(journal_lock.error()));
    auto settled = settle_journal(stores);
    if (!settled) return std::unexpected(std::move(settled.error()));
    // The stores are no longer what the page showed: it hears what was done, and plans
    // again from the tree as it now is.
    if (*settled) return std::unexpected(std::move(**settled));

    // Planning happens under both locks and after settling, so the plan describes the tree that
    // execute will find, apart from changes made by other programs.
    auto plan = planner();
    if (!plan) return std::unexpected(std::move(plan.error()));

    std::vector<WriteStep> steps;
    for (const Op& op : plan->ops) steps.push_back(op.describe());

    std::map<std::string, std::string> stamps;
    // Records the state of a path once, however often the plan names it. The three operations of
    // link_over mention paths five times but give three stamps: the directory, its backup and the
    // link target. Each path gets a fresh budget, so a large tree does not use up the share of the
    // next.
    const auto stamp_into = [&](const Path& p) -> std::expected<void, std::string> {
        const std::string key = path_text(p);
        if (stamps.contains(key)) return {};
        transaction::StampBudget budget;
        util::Sha256 hasher;
        if (auto ok = transaction::stamp_node(p, budget, hasher); !ok) return ok;
        const auto digest = hasher.finish();
        stamps.emplace(key, util::hex_lower(digest));
        return {};
    };
    for (std::size_t k = 0; k < plan->ops.size(); ++k) {
        const Op& op = plan->ops[k];
        const WriteStep& step = steps[k];
        // Creating a directory is allowed only for a store itself, and the other operations only
        // for an entry in one. The whole plan is checked before any of it runs, so one bad path
        // stops it with nothing changed.
        auto ok = op.kind == Op::Kind::ensure_dir ? scope::store(op.path, stores)
                                                  : planned_entry(op.path, stores);
        if (!ok) return std::unexpected(std::move(ok.error()));
        if (auto s = stamp_into(op.path); !s) return std::unexpected(std::move(s.error()));
        // An unlink is left out because its target is the one expected on disk, while `op.to` does
        // not belong to it.
        if (step.kind != "unlink" && step.target) {
            if (auto t = planned_entry(op.to, stores); !t) return std::unexpected(t.error());
            if (auto s = stamp_into(op.to); !s) return std::unexpected(std::move(s.error()));
        }
    }

    std::string keyed;
    {
        // The key covers, in this order, the request, the stores, the steps, the conflicts and the
        // stamps. The stamps come from a sorted map, so the same tree gives the same bytes on each
        // call. The inner block ends the writer before `keyed` is read.
        Writer w(keyed);
        w.begin_array();
        w.raw_value(request);
        w.begin_array();
        for (const Path& s : stores) w.string(path_text(s));
        w.end_array();
        w.begin_array();
        for (const auto& s : steps) write_json(w, s);
        w.end_array();
        w.begin_array();
        for (const auto& c : plan->conflicts) write_json(w, c);
        w.end_array();
        w.begin_object();
        for (const auto& [path, stamp] : stamps) {
            w.key_text(path);
            w.string(stamp);
        }
        w.end_object();
        w.end_array();
    }
    auto key = transaction::key(keyed);
    if (!key) return std::unexpected(std::move(key.error()));

    // A preview goes through the same planning, checks and hashing as a real run, which is what
    // makes the two keys comparable. It also settles an old journal, so it is not entirely without
    // effect on the stores.
    if (dry_run) {
        WriteReport report;
        report.dry_run = true;
        report.steps = std::move(steps);
        report.conflicts = plan->conflicts;
        // A plan with open conflicts or without steps gets no ticket, so the preview can be shown
        // but offers nothing to carry out.
        if (!report.steps.empty() && report.conflicts.empty()) {
            auto issued = transaction::issue(*key);
            if (!issued) return std::unexpected(std::move(issued.error()));
            report.ticket = std::move(*issued);
        }
        return report;
    }
    // The key was computed afresh from the current tree. If the request, the plan or the content
    // at a stamped path differs from the preview, it is a different key from the one the ticket
    // was issued for. This has to come before execute, which does not look at tickets.
    if (auto ok = transaction::consume(ticket, *key); !ok) return std::unexpected(ok.error());
    return execute(*plan, project);
}

}  // namespace tools::skills_write
