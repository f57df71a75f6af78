#pragma once

// The six skill change commands (adopt, toggle, delete a skill or one body, unlink one
// entry, repair links) and the engine they share. A command plans a list of operations
// against the stores as they are; a dry run describes them and hands out a ticket bound to
// the request, the steps and stamps of every path touched; the apply plans again, redeems
// the ticket and runs the plan, deletions last, undoing what it did when a step fails.
//
// Nothing here follows a link while it changes the disk: each operation walks its path
// from "/" without following links and acts on the parent's descriptor; renames never
// replace their target; a tree is renamed to a hidden staging name before it is deleted.
// Before each operation the undo log is written to a journal in the data directory, so a
// crash leaves the old or the new tree once the next skill change has settled it. Every
// change, and the settling of a journal, holds an exclusive lock on a file beside the
// journal, so that a second process sharing the data directory never takes a running
// change for a crashed one. A settled journal acts only inside the skill stores, deletes
// only trees still as they were when the deletions began, and is reported to the user.
//
// Fail points (util::test_seam): "skill-op" before each operation (true fails it),
// "skill-op-done" after each operation and "skill-undo-done" after each undo entry.
//
// Lock: everything from planning to the last undo runs under transaction::WRITES, then the
// journal's file lock (across processes).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/link.hpp"
#include "tools/textdiff.hpp"
#include "util/io.hpp"
#include "util/json_writer.hpp"

namespace tools::skills_write {

using Path = std::filesystem::path;

// ---- Steps and the reply ----

struct WriteStep {
    std::string kind;
    std::string path;
    std::optional<std::string> target;
    std::optional<std::string> note;
    bool done = false;
};
void write_json(util::json::Writer& w, const WriteStep& s);

struct ConflictSide {
    std::string path;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::optional<std::int64_t> modified;
    bool truncated = false;
};
void write_json(util::json::Writer& w, const ConflictSide& s);

struct FileDiff {
    std::string path;
    std::string status;
    std::optional<std::uint64_t> main_bytes;
    std::optional<std::uint64_t> external_bytes;
};
void write_json(util::json::Writer& w, const FileDiff& f);

struct AdoptConflict {
    std::string name;
    ConflictSide main;
    ConflictSide external;
    std::vector<FileDiff> files;
    std::optional<textdiff::LineDiff> skill_md;
    std::string suggested_rename;
    bool main_in_store = false;
};
void write_json(util::json::Writer& w, const AdoptConflict& c);

struct WriteReport {
    bool dry_run = true;
    std::vector<WriteStep> steps;
    std::vector<AdoptConflict> conflicts;
    std::optional<std::string> ticket;
};
void write_json(util::json::Writer& w, const WriteReport& r);

// ---- Operations and plans ----

struct Op {
    enum class Kind { ensure_dir, move, link, unlink, delete_dir };
    Kind kind = Kind::ensure_dir;
    Path path;  // EnsureDir path, Move from, Link at, Unlink at, DeleteDir path
    Path to;    // Move to, Link target
    bool backup = false;
    link::LinkExpectation expect;

    static Op ensure_dir(Path p) {
        Op op;
        op.path = std::move(p);
        return op;
    }
    static Op move(Path from, Path to, bool backup = false) {
        Op op;
        op.kind = Kind::move;
        op.path = std::move(from);
        op.to = std::move(to);
        op.backup = backup;
        return op;
    }
    static Op link(Path at, Path target) {
        Op op;
        op.kind = Kind::link;
        op.path = std::move(at);
        op.to = std::move(target);
        return op;
    }
    static Op unlink(Path at, link::LinkExpectation e) {
        Op op;
        op.kind = Kind::unlink;
        op.path = std::move(at);
        op.expect = std::move(e);
        return op;
    }
    static Op delete_dir(Path p) {
        Op op;
        op.kind = Kind::delete_dir;
        op.path = std::move(p);
        return op;
    }

    bool is_delete() const { return kind == Kind::delete_dir; }
    WriteStep describe() const;
};

struct PreparedPlan {
    std::vector<Op> ops;
    std::vector<AdoptConflict> conflicts;

    // Deletions go last, each group keeping the listed order.
    static PreparedPlan make(std::vector<Op> ops, std::vector<AdoptConflict> conflicts);
};

struct Undo {
    enum class Kind { move_back, remove_link, relink, remove_dir };
    Kind kind = Kind::move_back;
    Path first;   // MoveBack from, RemoveLink/Relink at, RemoveDir path
    Path second;  // MoveBack to, RemoveLink/Relink target
};
// `MoveBack { from: "/a", to: "/b" }`
std::string render(const Undo& u);

// `project` is the workspace whose stores the plan was made in; the journal records it.
std::expected<WriteReport, std::string> execute(const PreparedPlan& plan,
                                                const std::optional<Path>& project = std::nullopt);

std::expected<void, std::string> move_dir(const Path& from, const Path& to);
std::expected<void, std::string> planned_entry(const Path& p, const std::vector<Path>& stores);
std::expected<void, std::string> validate_body(const Path& p);
Path backup_path(const Path& p);
std::vector<Op> link_over(const Path& dir, const Path& target);

// ---- The crash journal ----

struct Deletion {
    Path path;
    Path staging;
    // transaction::stamp of `path` when the deletions began; empty in a journal of an
    // older build, which names no stamp (such a tree is never deleted on its word).
    std::string stamp;
};
struct Journal {
    bool deleting = false;        // the deletions had begun: finish them, never undo
    std::optional<Path> project;  // the workspace the change was planned in
    std::vector<Undo> undo;
    std::vector<Deletion> deletions;
};
std::string encode_journal(const Journal& j);
std::optional<Journal> decode_journal(std::string_view bytes);
Path journal_path();
// The file whose exclusive lock (flock) a change holds, beside the journal.
Path journal_lock_path();
// The journal's lock: the lock file (the one at its path when locked) and the data
// directory, both held to the end of the change.
struct JournalLock {
    util::UniqueFd file;
    util::UniqueFd dir;
};
// Taken without waiting: "Another Fennelwick window is changing skills; try again when it
// has finished." while another process holds it. A lock path that is a link or a folder, or
// a data directory this user cannot write, is refused with what to fix.
std::expected<JournalLock, std::string> lock_journal();
// Undoes or finishes a change that a crash cut short; nothing to do without a journal.
// Only paths inside the stores of the journal's workspace or of `stores` are acted on, and
// a tree is deleted only while its stamp is the journaled one. The caller holds the
// journal's lock. Answers the notice for the user when a journal was settled.
inline constexpr std::string_view settled_notice_start = "An interrupted skill change was ";
std::expected<std::optional<std::string>, std::string> settle_journal(
    const std::vector<Path>& stores);

// ---- The common sequence ----

// One command's request for its change key, its planner and whether targets are stamped.
using Planner = std::function<std::expected<PreparedPlan, std::string>()>;
// Takes the write lock and the journal's lock, settles a left-over journal (and then answers
// with its notice, so the user sees what was settled and previews again), plans, stamps,
// keys, then previews or applies. `request` is the command's request tuple as compact JSON;
// `stores` are those of the workspace `project`.
std::expected<WriteReport, std::string> run_sequence(const std::optional<Path>& project,
                                                     const std::vector<Path>& stores,
                                                     const std::string& request,
                                                     const Planner& plan, bool dry_run,
                                                     const std::optional<std::string>& ticket);

// ---- Adoption ----

struct Resolution {
    enum class Kind { keep_main, use_external, keep_both };
    Kind kind = Kind::keep_main;
    std::string value;  // keep_both: the new name
};
struct AdoptRequest {
    std::string name;
    std::string body;
    std::optional<Resolution> resolution;
};
std::expected<AdoptRequest, std::string> decode_adopt_request(const nlohmann::json& v);

struct FileSig {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    bool operator==(const FileSig&) const = default;
};
struct ContentMap {
    std::map<std::string, FileSig> files;
    bool truncated = false;
};
inline constexpr std::size_t skill_md_limit = 512 * 1024;
ContentMap walk_content(const Path& root);
ConflictSide side(const Path& dir, const ContentMap& content);
std::vector<std::string> existing_names(const Path& store);
std::expected<PreparedPlan, std::string> adopt(const std::vector<AdoptRequest>& items,
                                               const Path& main_store);

std::expected<WriteReport, std::string> tools_adopt_skills(
    const std::vector<AdoptRequest>& items, const std::string& main_store, bool dry_run,
    const std::optional<std::string>& cwd, const std::optional<std::string>& ticket);

// ---- Toggling, deleting, unlinking, repairing ----

std::expected<WriteReport, std::string> tools_toggle_skill(
    const std::string& name, const std::string& store, const std::optional<std::string>& body,
    bool on, bool dry_run, const std::optional<std::string>& cwd,
    const std::optional<std::string>& ticket);

std::expected<bool, std::string> decode_delete_options(const nlohmann::json& v);
std::expected<WriteReport, std::string> tools_delete_skill(
    const std::string& name, bool keep_bodies, const std::optional<std::string>& cwd,
    const std::vector<std::string>& extra, bool dry_run, const std::optional<std::string>& ticket);
std::expected<WriteReport, std::string> tools_delete_body(
    const std::string& name, const std::string& body, const std::optional<std::string>& cwd,
    const std::vector<std::string>& extra, bool dry_run, const std::optional<std::string>& ticket);

struct RepairRequest {
    std::string path;
    bool relink = false;
    std::string value;  // relink: the body
};
std::expected<RepairRequest, std::string> decode_repair_request(const nlohmann::json& v);

std::expected<WriteReport, std::string> tools_unlink_ref(const std::string& path, bool dry_run,
                                                         const std::optional<std::string>& cwd,
                                                         const std::optional<std::string>& ticket);
std::expected<WriteReport, std::string> tools_repair_links(
    const std::vector<RepairRequest>& items, bool dry_run, const std::optional<std::string>& cwd,
    const std::optional<std::string>& ticket);

}  // namespace tools::skills_write
