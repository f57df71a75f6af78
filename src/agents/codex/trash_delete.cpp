#include "agents/codex/trash_delete.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "agents/codex/rename.hpp"
#include "agents/codex/segments.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/thread.hpp"
#include "agents/codex/thread_rows.hpp"
#include "agents/codex/title_index.hpp"
#include "agents/codex/trash_bundle.hpp"
#include "agents/codex/trash_storage.hpp"
#include "agents/codex/user_text.hpp"
#include "engine/beside.hpp"
#include "util/durable_file.hpp"
#include "util/fail_point.hpp"
#include "util/hex.hpp"
#include "util/io.hpp"
#include "util/path_text.hpp"
#include "util/path_walk.hpp"
#include "util/result.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace agents::codex::trash_storage {

namespace fs = std::filesystem;

namespace {

using util::Status;

constexpr std::string_view kJournalDir = "journal";
constexpr std::string_view kRemovingPrefix = "removing-";
constexpr std::string_view kCommittedName = "committed";
constexpr std::array<std::string_view, 2> kIndexNames = {"session_index.jsonl", "history.jsonl"};

std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(err(message));
}

std::string os_text(int err) {
    return util::io_error_text(err);
}

std::string new_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

// The part of `path` below `base`, compared component by component (repeated separators,
// a trailing one and interior "." do not count); absent when `path` is not below it.
std::optional<std::vector<std::string>> below(const fs::path& path, const fs::path& base) {
    const auto parts = util::path_components(path.native());
    const auto base_parts = util::path_components(base.native());
    if (parts.size() < base_parts.size() || base_parts.empty()) return std::nullopt;
    for (std::size_t i = 0; i < base_parts.size(); ++i) {
        if (parts[i].kind != base_parts[i].kind || parts[i].text != base_parts[i].text) {
            return std::nullopt;
        }
    }
    std::vector<std::string> rest;
    for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
        rest.emplace_back(parts[i].kind == util::ComponentKind::parent ? ".." : parts[i].text);
    }
    return rest;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

bool exists_nofollow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes renames and creations in a directory durable; best effort, as some file systems
// refuse fsync on a directory.
void sync_dir_fd(int dir) {
    util::UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

void sync_dir(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// rename(2) that never replaces what is at the target.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    const int err = util::rename_noreplace_at(from_dir, from.c_str(), to_dir, to.c_str());
    if (err != EINVAL && err != ENOSYS) return err;
    // A file system without the flag: check, then rename (the window is ours alone).
    struct stat st {};
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

std::expected<std::string, std::string> hash_fd(int fd) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buffer(std::size_t{1} << 20);
    util::Sha256 sha;
    for (;;) {
        const ssize_t n = util::read_some(fd, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(os_text(errno));
        if (n == 0) break;
        sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    const auto digest = sha.finish();
    return util::hex_lower(digest);
}

struct OpenedFile {
    util::ParentDir parent;
    util::UniqueFd fd;
};

// A regular file of an absolute path, every directory on the way walked without links.
std::expected<OpenedFile, int> open_file(const fs::path& path) {
    auto parent = util::open_parent(path.native());
    if (!parent) return std::unexpected(parent.error());
    auto fd = util::open_regular_at(parent->dir.get(), parent->name);
    if (!fd) return std::unexpected(fd.error());
    return OpenedFile{std::move(*parent), std::move(*fd)};
}

std::expected<std::string, std::string> read_all(int fd) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = util::read_some(fd, buffer, sizeof buffer);
        if (n < 0) return std::unexpected(os_text(errno));
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Replaces an agent's file, keeping its permission bits (0600 for a file that is gone).
Status replace_agent_file(const fs::path& path, std::string_view bytes) {
    mode_t mode = 0600;
    if (auto parent = util::open_parent(path.native())) {
        struct stat st {};
        if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            mode = st.st_mode & 07777;
        }
    }
    util::ReplaceOptions options;
    options.temp_name = path.stem().string() + ".tmp-" + new_uuid();
    options.mode = mode;
    options.make_parents = false;
    auto done = util::replace_file_at(path.native(), bytes, options);
    if (!done) {
        return std::unexpected(done.error().err != 0 ? os_text(done.error().err)
                                                     : done.error().message);
    }
    sync_dir(path.parent_path());
    return {};
}

// Writes a stream to a file and starts the disk writes of every full stretch at once, so
// that the flush after the last byte finds little left to do.
class StretchWriter {
  public:
    explicit StretchWriter(int fd) : fd_(fd) {}
    int write(std::string_view bytes) {
        if (const int err = util::write_all(fd_, bytes)) return err;
        written_ += bytes.size();
        if (written_ - started_ >= kStretch) {
            (void)::sync_file_range(fd_, static_cast<off_t>(started_),
                                    static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
            started_ = written_;
        }
        return 0;
    }

  private:
    static constexpr std::uint64_t kStretch = std::uint64_t{32} << 20;
    int fd_;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
};

// durable_write for the preview, written as it is produced: a large transcript's preview
// is never held whole. Nothing after the preview needs the transcript, so once its last
// byte is written the messages are freed on a thread of their own (`released`) while the
// file is flushed and the delete goes on.
Status durable_write_preview(const fs::path& path, std::string_view title,
                             std::vector<types::Msg>&& messages, std::future<void>& released) {
    util::ReplaceOptions options;
    options.temp_name = path.stem().string() + ".tmp-" + new_uuid();
    options.mode = 0600;
    options.make_parents = false;
    auto done = util::replace_file_at_streamed(
        path.native(),
        [&](int fd) {
            StretchWriter out(fd);
            const int written = stream_preview(
                title, messages, [&](std::string_view bytes) { return out.write(bytes); });
            try {
                released = engine::run_beside([held = std::move(messages)]() mutable {
                    std::vector<types::Msg>().swap(held);
                });
            } catch (const std::system_error&) {
                // No thread to spare: the messages are freed here, as the task is dropped.
            }
            return written;
        },
        options);
    if (!done) {
        return std::unexpected(done.error().err != 0 ? os_text(done.error().err)
                                                     : done.error().message);
    }
    return {};
}

// --- Moving rollout files ------------------------------------------------------------

// A saved rollout opened at its place in the home and checked against the snapshot: its
// bytes hashed again, and the state they had then.
struct CheckedFile {
    OpenedFile opened;
    struct stat before {};
};

std::expected<CheckedFile, std::string> check_file(const fs::path& root, const SavedFile& file) {
    auto source = safe_path(root, file.relative);
    if (!source) return std::unexpected(source.error());
    auto opened = open_file(*source);
    if (!opened) return std::unexpected(os_text(opened.error()));
    CheckedFile checked{std::move(*opened), {}};
    if (::fstat(checked.opened.fd.get(), &checked.before) != 0)
        return std::unexpected(os_text(errno));
    auto digest = hash_fd(checked.opened.fd.get());
    if (!digest) return std::unexpected(digest.error());
    if (*digest != file.sha256) return std::unexpected(std::string(kSessionChanged));
    return checked;
}

// Moves one checked rollout from the home into the bundle; moved back when it changed
// after its check (another file, another size or modification time at the rename).
Status move_checked(const fs::path& bundle, const SavedFile& file, CheckedFile& checked) {
    const OpenedFile* opened = &checked.opened;
    const struct stat& before = checked.before;
    auto target = safe_path(bundle, file.relative);
    if (!target) return std::unexpected(target.error());
    auto target_parent = util::open_parent(target->native(), true, 0777);
    if (!target_parent) return std::unexpected(os_text(target_parent.error()));
    const int from_dir = opened->parent.dir.get();
    const int to_dir = target_parent->dir.get();
    const std::string& name = opened->parent.name;
    if (const int e = rename_noreplace(from_dir, name, to_dir, target_parent->name)) {
        return std::unexpected(os_text(e));
    }
    (void)util::test_seam::fail_at("trash-renamed");
    struct stat after {};
    struct stat moved {};
    const bool same =
        ::fstat(opened->fd.get(), &after) == 0 &&
        ::fstatat(to_dir, target_parent->name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        moved.st_dev == before.st_dev && moved.st_ino == before.st_ino &&
        after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    if (!same) {
        if (const int e = rename_noreplace(to_dir, target_parent->name, from_dir, name)) {
            // Left in the bundle; the caller's undo reports it.
            return std::unexpected(std::string(kSessionChanged) + " (" + os_text(e) + ")");
        }
        return std::unexpected(std::string(kSessionChanged));
    }
    sync_dir_fd(to_dir);
    sync_dir_fd(from_dir);
    return {};
}

// Moves one saved rollout from the home into the bundle, after checking its bytes against
// the snapshot; moved back when it changed between the hash and the rename.
Status move_into_bundle(const fs::path& root, const fs::path& bundle, const SavedFile& file) {
    auto checked = check_file(root, file);
    if (!checked) return std::unexpected(checked.error());
    return move_checked(bundle, file, *checked);
}

// Puts a moved rollout back at its place, unless something is there again.
Status move_back(const fs::path& root, const fs::path& bundle, const SavedFile& file) {
    auto from = safe_path(bundle, file.relative);
    if (!from) return fail(from.error());
    auto to = safe_path(root, file.relative);
    if (!to) return fail(to.error());
    if (exists_nofollow(*to)) return fail(kRolloutRecreated);
    auto from_parent = util::open_parent(from->native());
    if (!from_parent) return fail(os_text(from_parent.error()));
    auto to_parent = util::open_parent(to->native());
    if (!to_parent) return fail(os_text(to_parent.error()));
    const int e = rename_noreplace(from_parent->dir.get(), from_parent->name, to_parent->dir.get(),
                                   to_parent->name);
    if (e == EEXIST) return fail(kRolloutRecreated);
    if (e != 0) return fail(os_text(e));
    sync_dir_fd(to_parent->dir.get());
    return {};
}

// One index file the delete rewrites.
struct Rewrite {
    fs::path path;
    std::string name;
    std::string original;
    std::string kept;
};

// Writes an index's original content back if it still holds what the delete wrote.
Status restore_index(const Rewrite& rewrite) {
    auto now = read_index(rewrite.path);
    if (!now) return std::unexpected(now.error());
    if (*now == rewrite.original) return {};
    if (*now != rewrite.kept) return fail(kIndexChangedInRollback);
    if (auto done = replace_agent_file(rewrite.path, rewrite.original); !done) {
        return fail(done.error());
    }
    return {};
}

// The name a bundle takes once nothing may act on it any more: recovery passes over it
// (it does not begin with kBundlePrefix) and only removes it.
std::string removing_name(std::string_view bundle_name) {
    return std::string(kRemovingPrefix) + std::string(bundle_name);
}

// Removes a bundle that is done with: renamed first, durably, to a name recovery passes
// over, so that a crash while its entries go can never leave a bundle whose manifest
// outlived its journal or its "committed" mark (recovery would undo a finished delete,
// or refuse every later one). Then removed with everything in it. 0 or the errno of the
// failure; `left` is the directory that stays behind.
int discard_bundle(const fs::path& bundle, fs::path& left) {
    left = bundle;
    auto parent = util::open_parent(bundle.native());
    if (!parent) return parent.error();
    const std::string aside = removing_name(parent->name);
    int err = rename_noreplace(parent->dir.get(), parent->name, parent->dir.get(), aside);
    if (err == EEXIST) {
        // A removal cut short earlier under the same name: finished first.
        std::error_code ec;
        fs::remove_all(bundle.parent_path() / aside, ec);
        err = rename_noreplace(parent->dir.get(), parent->name, parent->dir.get(), aside);
    }
    if (err != 0) return err;
    sync_dir_fd(parent->dir.get());
    left = bundle.parent_path() / aside;
    (void)util::test_seam::fail_at("trash-removing");
    std::error_code ec;
    fs::remove_all(left, ec);
    return ec ? ec.value() : 0;
}

void remove_bundle(const fs::path& bundle) {
    fs::path left;
    (void)discard_bundle(bundle, left);
}

std::string retained(std::string failure, const fs::path& bundle,
                     const std::vector<std::string>& collected) {
    std::string list;
    for (const auto& message : collected) {
        if (!list.empty()) list += "; ";
        list += message;
    }
    return failure + fmt::format("; backup retained at {}: {}", bundle.string(), list);
}

fs::path journal_path(const fs::path& bundle, std::string_view name) {
    return bundle / kJournalDir / name;
}

}  // namespace

// --- The Part's helpers ------------------------------------------------------------------

std::expected<void, std::string> durable_write(const fs::path& path, std::string_view bytes) {
    util::ReplaceOptions options;
    options.temp_name = path.stem().string() + ".tmp-" + new_uuid();
    options.mode = 0600;
    options.make_parents = false;
    auto done = util::replace_file_at(path.native(), bytes, options);
    if (!done) {
        return std::unexpected(done.error().err != 0 ? os_text(done.error().err)
                                                     : done.error().message);
    }
    return {};
}

std::expected<std::string, std::string> hash(const fs::path& path) {
    auto opened = open_file(path);
    if (!opened) return std::unexpected(os_text(opened.error()));
    return hash_fd(opened->fd.get());
}

std::expected<std::string, std::string> read_index(const fs::path& path) {
    auto opened = open_file(path);
    if (!opened) {
        if (opened.error() == ENOENT) return std::string();
        return std::unexpected(os_text(opened.error()));
    }
    auto content = read_all(opened->fd.get());
    if (!content) return content;
    if (!util::is_valid_utf8(*content)) return std::unexpected(std::string(kNotUtf8));
    return content;
}

IndexParts index_parts(std::string_view content, std::string_view thread_id) {
    IndexParts parts;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        end = end == std::string_view::npos ? content.size() : end + 1;
        const std::string_view line = content.substr(start, end - start);
        start = end;
        bool of_thread = false;
        // A line that names the thread holds its id, plainly or escaped.
        if (line.find(thread_id) != std::string_view::npos ||
            line.find('\\') != std::string_view::npos) {
            const auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object()) {
                for (const char* key : {"id", "session_id", "thread_id"}) {
                    const auto it = value.find(key);
                    if (it != value.end() && it->is_string() &&
                        it->get_ref<const std::string&>() == thread_id) {
                        of_thread = true;
                        break;
                    }
                }
            }
        }
        (of_thread ? parts.removed : parts.kept).append(line);
    }
    return parts;
}

// --- The delete ------------------------------------------------------------------------
//
// A delete runs in phases, each a function below: the thread is resolved (nothing opened
// for writing), the snapshot is taken inside a transaction holding both databases' write
// locks, the index rewrites are planned, the bundle is created; then the commit writes the
// bundle (preview, journal, manifest), removes the rows, moves the rollouts in, rewrites
// the indexes and commits. A commit cut short is undone in reverse.

namespace {

// The thread a delete acts on.
struct DeletedThread {
    fs::path root;     // the canonical home
    fs::path rollout;  // below `root`, without a ".zst" ending
    std::optional<storage::ThreadRecord> record;
    std::string id;
};

// What the commit changed in the home, so that the undo knows what to put back.
struct DeleteApplied {
    std::vector<const SavedFile*> moved;
    std::vector<const Rewrite*> rewritten;
};

using RolloutChecks = std::vector<std::expected<CheckedFile, std::string>>;

std::expected<DeletedThread, std::string> resolve_deleted_thread(const fs::path& home,
                                                                 std::string_view path) {
    std::error_code ec;
    DeletedThread out;
    out.root = fs::canonical(home, ec);
    if (ec) return fail(os_text(ec.value()));
    const fs::path& root = out.root;

    auto record = storage::thread_for_path(root, path);
    if (!record) return std::unexpected(std::move(record.error()));
    out.record = std::move(*record);

    fs::path rollout = out.record ? out.record->rollout_path : fs::path(std::string(path));
    if (storage::is_compressed(rollout)) {
        std::string text = rollout.native();
        text.resize(text.size() - 4);
        rollout = text;
    }
    if (const auto rest = below(rollout, home); rest && home != root) {
        rollout = root / joined(*rest);
    }
    const auto rest = below(rollout, root);
    if (!rest || rest->empty()) return fail(kOutsideHome);
    const std::string relative = joined(*rest);
    const std::string relative_text = util::utf8_lossy(relative);
    if (((*rest)[0] != "sessions" && (*rest)[0] != "archived_sessions") ||
        !(relative_text.ends_with(".jsonl") || storage::is_compressed(relative))) {
        return fail(kOutsideSessions);
    }
    if (auto checked = safe_path(root, relative); !checked) return fail(checked.error());

    const auto existing = storage::rollout_path(rollout);
    if (out.record) {
        out.id = out.record->id;
    } else {
        if (!existing) return fail(kSessionNotFound);
        const auto facts = meta(*existing);
        if (!facts) return fail(kMissingMetadata);
        out.id = facts->id;
    }
    if (out.id.empty()) return fail(kMissingId);
    if (existing) {
        const auto facts = meta(*existing);
        if (!facts || facts->id != out.id) return fail(kIdentityMismatch);
    }
    if (path.starts_with("codex://")) {
        const auto id = storage::virtual_id(path);
        if (!id) return std::unexpected(id.error());
        if (*id != out.id) return fail(kThreadIdMismatch);
    }
    out.rollout = std::move(rollout);
    return out;
}

// Opens the transaction that holds both databases' write locks and saves the thread's rows
// into the manifest. Closing the connection rolls the transaction back, on every return.
std::expected<sqlite::Connection, std::string> begin_delete_snapshot(const fs::path& root,
                                                                     Bundle& manifest) {
    auto connection = connect(root, manifest.databases);
    if (!connection) return fail(connection.error());
    if (auto begun = exec(*connection, "BEGIN IMMEDIATE"); !begun) return fail(begun.error());
    if (auto deferred = exec(*connection, "PRAGMA defer_foreign_keys = 1"); !deferred) {
        return fail(deferred.error());
    }
    auto rows = tables(*connection, manifest.databases, manifest.id);
    if (!rows) return fail(rows.error());
    manifest.tables = std::move(*rows);
    return connection;
}

// The title the preview shows: the title index's, else the row's, else the first prompt.
std::string deleted_thread_title(const DeletedThread& thread) {
    const auto titles = load_title_index_in(thread.root);
    if (const auto it = titles.find(thread.id); it != titles.end()) return it->second.thread_name;
    if (thread.record) return thread.record->title;
    return first_user_text(thread.rollout);
}

// The index files that name the thread, with what each keeps; their removed lines go to
// the manifest.
std::expected<std::vector<Rewrite>, std::string> plan_index_rewrites(const fs::path& root,
                                                                     Bundle& manifest) {
    std::vector<Rewrite> rewrites;
    for (const auto name : kIndexNames) {
        auto index_path = safe_path(root, name);
        if (!index_path) return fail(index_path.error());
        auto content = read_index(*index_path);
        if (!content) return fail(content.error());
        auto parts = index_parts(*content, manifest.id);
        if (parts.removed.empty()) continue;
        manifest.indexes.push_back({std::string(name), parts.removed});
        rewrites.push_back(
            {*index_path, std::string(name), std::move(*content), std::move(parts.kept)});
    }
    return rewrites;
}

// The bundle's directory: created new, never through a link.
std::expected<fs::path, std::string> create_delete_bundle(const fs::path& bundle_dir) {
    std::error_code ec;
    const fs::path bundle = fs::absolute(bundle_dir, ec);
    if (ec) return fail(os_text(ec.value()));
    if (util::test_seam::fail_at("trash-bundle")) return fail("injected failure");
    auto parent = util::open_parent(bundle.native());
    if (!parent) return fail(os_text(parent.error()));
    if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0700) != 0) {
        return fail(os_text(errno));
    }
    util::UniqueFd dir(::openat(parent->dir.get(), parent->name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(os_text(errno));
    if (::fchmod(dir.get(), 0700) != 0) return fail(os_text(errno));
    sync_dir_fd(parent->dir.get());
    return bundle;
}

// The bundle's contents, the manifest last: a manifest is what tells recovery that the
// home may have been changed, and then everything to undo it must be there.
Status write_delete_bundle(const fs::path& bundle, const Bundle& manifest, std::string_view title,
                           std::vector<types::Msg>&& messages, const std::vector<Rewrite>& rewrites,
                           std::future<void>& released) {
    if (util::test_seam::fail_at("trash-preview")) return fail("injected failure");
    if (auto done =
            durable_write_preview(bundle / kPreviewName, title, std::move(messages), released);
        !done) {
        return fail(done.error());
    }
    // The originals of the indexes, so that a delete cut short can still be undone.
    if (!rewrites.empty()) {
        if (::mkdir((bundle / kJournalDir).c_str(), 0700) != 0) return fail(os_text(errno));
        for (const auto& rewrite : rewrites) {
            if (util::test_seam::fail_at("trash-journal")) return fail("injected failure");
            if (auto done = durable_write(journal_path(bundle, rewrite.name), rewrite.original);
                !done) {
                return fail(done.error());
            }
        }
        sync_dir(bundle / kJournalDir);
    }
    sync_dir(bundle);
    if (util::test_seam::fail_at("trash-manifest")) return fail("injected failure");
    auto manifest_text = bundle_json(manifest);
    if (!manifest_text) return fail(manifest_text.error());
    if (auto done = durable_write(bundle / kManifestName, *manifest_text); !done) {
        return fail(done.error());
    }
    sync_dir(bundle);
    return {};
}

Status move_rollouts_into_bundle(const fs::path& bundle, const Bundle& manifest,
                                 RolloutChecks checks, DeleteApplied& applied) {
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const auto& file = manifest.files[i];
        if (util::test_seam::fail_at("trash-move")) return fail("injected failure");
        auto done = checks[i] ? move_checked(bundle, file, *checks[i])
                              : Status(std::unexpected(checks[i].error()));
        if (!done) {
            // A file that could not be put back stays in the bundle: the undo sees it.
            if (exists_nofollow(bundle / file.relative)) applied.moved.push_back(&file);
            return fail(done.error());
        }
        applied.moved.push_back(&file);
    }
    return {};
}

// Each index is rewritten only while it still holds what was planned from.
Status rewrite_indexes_for_delete(const std::vector<Rewrite>& rewrites, DeleteApplied& applied) {
    for (const auto& rewrite : rewrites) {
        if (util::test_seam::fail_at("trash-index")) return fail("injected failure");
        auto now = read_index(rewrite.path);
        if (!now) return fail(now.error());
        if (*now != rewrite.original) return fail(kIndexChanged);
        if (auto done = replace_agent_file(rewrite.path, rewrite.kept); !done) {
            return fail(done.error());
        }
        applied.rewritten.push_back(&rewrite);
    }
    return {};
}

// The commit step: writes the bundle, removes the rows, moves the rollouts in, rewrites
// the indexes and commits. What it did is in `applied` for the undo.
Status commit_delete(const sqlite::Connection& connection, const fs::path& bundle,
                     const Bundle& manifest, std::string_view title,
                     std::vector<types::Msg>&& messages, const std::vector<Rewrite>& rewrites,
                     std::future<void>& released, std::future<RolloutChecks>& rechecked,
                     DeleteApplied& applied) {
    if (auto done =
            write_delete_bundle(bundle, manifest, title, std::move(messages), rewrites, released);
        !done) {
        return done;
    }
    if (util::test_seam::fail_at("trash-rows")) return fail("injected failure");
    if (auto done = remove_rows(connection, manifest); !done) return fail(done.error());
    if (auto done = move_rollouts_into_bundle(bundle, manifest, rechecked.get(), applied); !done) {
        return done;
    }
    if (auto done = rewrite_indexes_for_delete(rewrites, applied); !done) return done;
    if (util::test_seam::fail_at("trash-commit")) return fail("injected failure");
    if (auto done = exec(connection, "COMMIT"); !done) return fail(done.error());
    return {};
}

// Tells a later recovery that the rows are gone, also when the thread had none; on disk
// before the caller hears of success, so that nothing undoes the delete after.
void mark_delete_committed(const fs::path& bundle) {
    (void)util::test_seam::fail_at("trash-committed");
    (void)durable_write(bundle / kCommittedName, "");
    sync_dir(bundle);
}

// Rolls the transaction back and puts back, in reverse, what the commit changed. The
// bundle goes when everything was put back; otherwise it stays and the message says where.
std::unexpected<std::string> undo_delete(const sqlite::Connection& connection, const fs::path& root,
                                         const fs::path& bundle, const DeleteApplied& applied,
                                         std::string failure) {
    (void)exec(connection, "ROLLBACK");
    std::vector<std::string> collected;
    for (auto it = applied.rewritten.rbegin(); it != applied.rewritten.rend(); ++it) {
        if (auto done = restore_index(**it); !done) collected.push_back(done.error());
    }
    for (auto it = applied.moved.rbegin(); it != applied.moved.rend(); ++it) {
        if (auto done = move_back(root, bundle, **it); !done) collected.push_back(done.error());
    }
    if (collected.empty()) {
        remove_bundle(bundle);
        return std::unexpected(std::move(failure));
    }
    return std::unexpected(retained(std::move(failure), bundle, collected));
}

}  // namespace

std::expected<void, std::string> delete_thread(const fs::path& home, std::string_view path,
                                               const fs::path& bundle_dir) {
    auto thread = resolve_deleted_thread(home, path);
    if (!thread) return std::unexpected(std::move(thread.error()));
    const fs::path& root = thread->root;
    const fs::path& rollout = thread->rollout;

    Bundle manifest;
    manifest.root = root.native();
    manifest.id = thread->id;
    manifest.original_path = std::string(path);
    manifest.databases = database_names(root);
    auto connection = begin_delete_snapshot(root, manifest);
    if (!connection) return std::unexpected(std::move(connection.error()));

    // The rollout files are hashed while the transcript is read for the preview: both
    // read the whole file, and neither waits for the other.
    auto hashed = engine::run_beside([&]() -> std::expected<std::vector<SavedFile>, std::string> {
        std::vector<SavedFile> files;
        for (const fs::path& candidate : {rollout, fs::path(rollout.native() + ".zst")}) {
            struct stat st {};
            if (::stat(candidate.c_str(), &st) != 0) continue;
            const auto candidate_rest = below(candidate, root);
            if (!candidate_rest) return fail(kOutsideHome);
            const std::string candidate_relative = joined(*candidate_rest);
            auto checked = safe_path(root, candidate_relative);
            if (!checked) return fail(checked.error());
            auto digest = hash(*checked);
            if (!digest) return fail(digest.error());
            files.push_back({candidate_relative, std::move(*digest)});
        }
        return files;
    });

    // A file is read by its path below the canonical home, so that a home configured
    // through a link reads the same thread.
    auto messages = read_in(root, path.starts_with("codex://") ? path : rollout.native());
    if (!messages) return std::unexpected(std::move(messages.error()));
    const std::string title = deleted_thread_title(*thread);

    auto files = hashed.get();
    if (!files) return std::unexpected(std::move(files.error()));
    manifest.files = std::move(*files);

    auto rewrites = plan_index_rewrites(root, manifest);
    if (!rewrites) return std::unexpected(std::move(rewrites.error()));
    auto bundle = create_delete_bundle(bundle_dir);
    if (!bundle) return std::unexpected(std::move(bundle.error()));

    std::future<void> released;
    DeleteApplied applied;
    // The rollouts are checked again while the bundle is written; what changes after
    // their check still shows at the rename, which compares file, size and time with the
    // state they were hashed in.
    auto rechecked = engine::run_beside([&] {
        std::vector<std::expected<CheckedFile, std::string>> out;
        for (const auto& file : manifest.files) out.push_back(check_file(root, file));
        return out;
    });
    auto committed = commit_delete(*connection, *bundle, manifest, title, std::move(*messages),
                                   *rewrites, released, rechecked, applied);
    if (committed) {
        mark_delete_committed(*bundle);
        return {};
    }
    return undo_delete(*connection, root, *bundle, applied, std::move(committed.error()));
}

// --- Recovery ------------------------------------------------------------------------

namespace {

enum class Outcome { finished, undone };

// Brings one interrupted bundle to an end. Errors keep the bundle.
Status recover_bundle(const fs::path& root, const fs::path& bundle) {
    auto manifest_file = open_file(bundle / kManifestName);
    if (!manifest_file) {
        if (manifest_file.error() != ENOENT) return {};  // not ours to judge; left alone
        // No manifest: nothing in the home was changed yet (or a finished delete was
        // being cleared away).
        remove_bundle(bundle);
        return {};
    }
    auto text = read_all(manifest_file->fd.get());
    if (!text) return {};
    auto manifest = read_bundle_json(*text);
    if (!manifest || manifest->root != root.native()) return {};

    std::vector<Rewrite> rewrites;
    for (const auto& index : manifest->indexes) {
        if (index.name != kIndexNames[0] && index.name != kIndexNames[1]) return {};
        auto path = safe_path(root, index.name);
        if (!path) return fail(path.error());
        const fs::path journal = journal_path(bundle, index.name);
        // Without its journal (a bundle of an older build, which wrote the originals after
        // the manifest or cleared the journal first) the index stays as it stands: taken
        // for the original, it is neither restored nor rewritten below.
        auto original = exists_nofollow(journal) ? read_index(journal) : read_index(*path);
        if (!original) return fail(original.error());
        auto parts = index_parts(*original, manifest->id);
        rewrites.push_back({*path, index.name, std::move(*original), std::move(parts.kept)});
    }

    auto connection = connect(root, manifest->databases);
    if (!connection) return fail(connection.error());
    bool finished = exists_nofollow(bundle / kCommittedName);
    for (const auto& table : manifest->tables) {
        if (finished) break;
        if (table.rows.empty()) continue;
        auto count = count_rows(*connection, *manifest, table);
        if (!count) return fail(count.error());
        // Saved rows gone: the transaction committed, at least in this database.
        if (*count == 0) finished = true;
    }

    std::vector<std::string> collected;
    if (finished) {
        if (auto begun = exec(*connection, "BEGIN IMMEDIATE"); !begun) return fail(begun.error());
        if (auto deferred = exec(*connection, "PRAGMA defer_foreign_keys = 1"); !deferred) {
            return fail(deferred.error());
        }
        if (auto done = remove_rows(*connection, *manifest); !done) return fail(done.error());
        for (const auto& file : manifest->files) {
            auto in_bundle = safe_path(bundle, file.relative);
            auto at_home = safe_path(root, file.relative);
            if (!in_bundle || !at_home) {
                collected.push_back(err(kInvalidRelative));
                continue;
            }
            if (!exists_nofollow(*at_home)) continue;
            if (exists_nofollow(*in_bundle)) {
                collected.push_back(err(kSessionChanged));
                continue;
            }
            if (auto done = move_into_bundle(root, bundle, file); !done) {
                collected.push_back(err(done.error()));
            }
        }
        for (const auto& rewrite : rewrites) {
            auto now = read_index(rewrite.path);
            if (!now) {
                collected.push_back(err(now.error()));
            } else if (*now == rewrite.original && rewrite.original != rewrite.kept) {
                if (auto done = replace_agent_file(rewrite.path, rewrite.kept); !done) {
                    collected.push_back(err(done.error()));
                }
            } else if (*now != rewrite.kept) {
                collected.push_back(err(kIndexChanged));
            }
        }
        if (auto done = exec(*connection, "COMMIT"); !done) return fail(done.error());
    } else {
        for (auto it = rewrites.rbegin(); it != rewrites.rend(); ++it) {
            if (auto done = restore_index(*it); !done) collected.push_back(done.error());
        }
        for (auto it = manifest->files.rbegin(); it != manifest->files.rend(); ++it) {
            auto in_bundle = safe_path(bundle, it->relative);
            if (!in_bundle || !exists_nofollow(*in_bundle)) continue;
            if (auto done = move_back(root, bundle, *it); !done) collected.push_back(done.error());
        }
    }
    if (!collected.empty()) {
        return std::unexpected(
            retained(err("an interrupted delete could not be completed"), bundle, collected));
    }
    remove_bundle(bundle);
    return {};
}

}  // namespace

std::expected<void, std::string> recover_interrupted(const fs::path& root,
                                                     const fs::path& trash_dir) {
    std::error_code ec;
    fs::directory_iterator it(trash_dir, ec);
    if (ec) return {};
    std::vector<fs::path> bundles;
    std::vector<fs::path> removals;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
        if (name.starts_with(removing_name(kBundlePrefix))) {
            // A finished (or undone) delete whose removal a crash cut short.
            removals.push_back(it->path());
            continue;
        }
        if (!name.starts_with(kBundlePrefix)) continue;
        bundles.push_back(it->path());
    }
    for (const auto& removal : removals) {
        std::error_code removed;
        fs::remove_all(removal, removed);
    }
    std::sort(bundles.begin(), bundles.end());
    for (const auto& bundle : bundles) {
        if (auto done = recover_bundle(root, bundle); !done) return done;
    }
    return {};
}

std::expected<void, std::string> hard_delete(const fs::path& home, const fs::path& data_dir,
                                             std::string_view path) {
    // "legacy-trash" in the data directory, made (0700) when missing; a link there is refused.
    std::error_code ec;
    const fs::path data = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
    if (ec) return fail(os_text(ec.value()));
    const fs::path trash_dir = data / kTrashDirName;
    auto parent = util::open_parent(trash_dir.native(), true, 0700);
    if (!parent) return fail(os_text(parent.error()));
    if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(os_text(errno));
    }
    util::UniqueFd trash(::openat(parent->dir.get(), parent->name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!trash) return fail(os_text(errno == ENOTDIR ? ELOOP : errno));
    // One delete at a time per data directory, across processes: a recovery must never
    // take a running delete's bundle for an interrupted one.
    if (::flock(trash.get(), LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? "another delete is running; retry when it has finished"
                                         : os_text(errno));
    }

    if (const fs::path root = fs::canonical(home, ec); !ec) {
        if (auto recovered = recover_interrupted(root, trash_dir); !recovered) return recovered;
    }

    const fs::path bundle = trash_dir / (std::string(kBundlePrefix) + new_uuid());
    if (auto done = delete_thread(home, util::utf8_lossy(path), bundle); !done) return done;
    (void)util::test_seam::fail_at("trash-cleanup");
    fs::path left;
    if (const int err = discard_bundle(bundle, left)) {
        return std::unexpected(
            fmt::format("Session deleted; backup retained at {}: {}", left.string(), os_text(err)));
    }
    return {};
}

Result<SessionStorageUnit> storage_unit(const fs::path& home, std::string_view path) {
    if (auto ok = validate_session_path(path); !ok) return std::unexpected(std::move(ok.error()));
    auto record = storage::thread_for_path(home, path);
    if (!record) return std::unexpected(std::move(record.error()));
    if (*record) {
        if (auto connection = storage::history_connection(home)) {
            if (!*connection) return std::unexpected(std::move(connection->error()));
            auto ids = storage::history_ids(**connection);
            if (!ids) return std::unexpected(std::move(ids.error()));
            if (ids->contains((*record)->id)) return std::unexpected(std::string(kPaginated));
        }
    }
    return SessionStorageUnit{std::string(path), std::string(), false};
}

}  // namespace agents::codex::trash_storage
