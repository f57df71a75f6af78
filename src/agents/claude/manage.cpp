/*
 * Renames and forks session files of the "claude" history and looks up the title of one. A rename
 * checks the new name and the path, appends two title records to the session, and only then
 * updates the matching descriptions under the home directory. Both forks load and check the source
 * text first, then share the same end: the text is rewritten under a fresh session id, closed with
 * title records and put into the project directory under a name that did not exist before. The
 * fork before a user turn differs only in cutting the text to the lines ahead of that turn.
 */
#include "agents/claude/manage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "agents/claude/prompt_refs.hpp"
#include "agents/claude/record.hpp"
#include "agents/claude/scan.hpp"
#include "history/append.hpp"
#include "history/roots.hpp"
#include "history/sandbox.hpp"
#include "util/durable_file.hpp"
#include "util/fail_point.hpp"
#include "util/io.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/path_text.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

constexpr std::string_view kSourceMissing = "源会话文件不存在，无法 fork";
constexpr std::string_view kNoSuchTurn = "源会话中找不到要编辑的用户提问";
// A session description is a small document.
constexpr std::size_t kMaxDescriptionBytes = std::size_t{16} << 20;

// The session id of a path: its file name (when valid UTF-8) without every trailing
// ".jsonl".
std::string session_id_of(std::string_view path) {
    const auto name = util::last_name(path);
    if (!name || !util::is_valid_utf8(*name)) return {};
    // Only the view shrinks here, so "a.jsonl.jsonl" ends as "a" without a copy until the return.
    std::string_view id = *name;
    while (id.ends_with(".jsonl")) id.remove_suffix(6);
    return std::string(id);
}

// The custom-title and agent-name records, keys in byte order, one per line.
std::string title_records(std::string_view name, std::string_view session_id) {
    std::string out;
    {
        util::json::Writer w(out);
        w.begin_object();
        w.key("customTitle");
        w.string(name);
        w.key("sessionId");
        w.string(session_id);
        w.key("type");
        w.string("custom-title");
        w.end_object();
    }
    out.push_back('\n');
    {
        util::json::Writer w(out);
        w.begin_object();
        w.key("agentName");
        w.string(name);
        w.key("sessionId");
        w.string(session_id);
        w.key("type");
        w.string("agent-name");
        w.end_object();
    }
    // The last record has no LF of its own: fork_jsonl adds one after calling this, and
    // rename_session hands the text to append_lines as it is.
    return out;
}

// Lines end at LF; a CR before the LF is dropped; a last line without LF counts.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    // "a\r\nb" gives "a" and then "b". A text that ends in LF gives no extra empty line, because
    // nothing is left once the LF is removed. The lines are views of the caller's text, and f
    // returns false to stop early.
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!f(line)) return;
    }
}

// Reads an open descriptor to its end.
std::expected<std::string, int> read_fd(int fd) {
    std::string out;
    struct stat st {};
    // The size only saves reallocations. The loop below reads until end of file, so a file that
    // grows or shrinks meanwhile is still read correctly.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = util::read_some(fd, buf, sizeof buf);
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Sets "name" in every description of the session under ~/.claude/sessions. Best effort:
// a file that cannot be read, parsed or replaced is left as it is.
void update_session_descriptions(std::string_view session_id, std::string_view name) {
    const fs::path dir = history::home_dir() / ".claude" / "sessions";
    // A link in the descriptions' place is not followed.
    const util::UniqueFd dir_fd(
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) return;
    auto listed = util::entry_names(dir_fd.get());
    if (!listed) return;
    std::vector<std::string> names;
    for (std::string& entry_name : *listed) {
        const auto ext = util::extension_of(entry_name);
        if (ext && *ext == "json") names.push_back(std::move(entry_name));
    }

    for (const std::string& entry_name : names) {
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang the rename. The type
        // and size checks below run on the open descriptor, so they describe the very file that is
        // read.
        const util::UniqueFd fd(
            ::openat(dir_fd.get(), entry_name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The limit is 16 << 20 = 16777216 bytes; a file of exactly that size is still read.
        if (static_cast<std::uint64_t>(st.st_size) > kMaxDescriptionBytes) continue;
        auto text = read_fd(fd.get());
        if (!text || !util::is_valid_utf8(*text)) continue;
        auto value = util::json::parse_value_exact(*text);
        if (!value || !value->is_object()) continue;
        const auto id = value->find("sessionId");
        // The type test has to come before get_ref, which throws when the value is not a string.
        if (id == value->end() || !id->is_string() ||
            id->get_ref<const std::string&>() != session_id) {
            continue;
        }
        (*value)["name"] = std::string(name);
        util::DurableWriteOptions options;
        // Takes over the permission bits of the old file, including set-id and sticky bits, for
        // the file that replaces it.
        options.mode = st.st_mode & 07777;
        options.exact_mode = true;
        if (util::test_seam::fail_at("description")) continue;
        (void)util::write_file_durably(dir / entry_name, util::json::compact_text(*value), options);
    }
}

// A session id names one file of the project directory: a plain name, nothing more.
bool plain_session_id(std::string_view id) {
    // The id becomes part of a path in read_fork_source: a "/" would lead out of the project
    // directory, and a NUL would cut the name short in the system call.
    if (id.empty() || id == "." || id == "..") return false;
    return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Whether `path` names the approved (canonical) file itself: read from the history root
// (as configured or canonical, since the root itself may be reached through a link), every
// component below it must be a plain name that is no link. A session named through a link,
// a link file or a linked directory below the root, would otherwise take records carrying
// the link's name as its session id.
bool named_without_links(std::string_view path, const fs::path& approved) {
    const auto root = history::source_root("claude");
    if (!root) return false;
    std::error_code ec;
    // Making the path absolute resolves no links, so a linked component still shows under its own
    // name and can be told from the canonical one.
    const fs::path given = fs::absolute(fs::path(std::string(path)), ec);
    if (ec) return false;
    const fs::path canonical_root = fs::canonical(*root, ec);
    if (ec) return false;
    const auto parts = util::path_components(given.native());
    for (const fs::path& base : {fs::absolute(*root, ec), canonical_root}) {
        const auto base_parts = util::path_components(base.native());
        // The path needs at least one component below the root; the root itself names no session.
        if (base_parts.empty() || parts.size() <= base_parts.size()) continue;
        bool under = true;
        // Comparing whole components keeps /a/bc from counting as below /a/b, which a comparison
        // of text prefixes would allow.
        for (std::size_t i = 0; i < base_parts.size() && under; ++i) {
            under = parts[i].kind == base_parts[i].kind && parts[i].text == base_parts[i].text;
        }
        if (!under) continue;
        // Whichever base matched, the path is rebuilt from the canonical root, since the approved
        // path is canonical. With a root /h/l that links to /d, /h/l/p/s.jsonl becomes
        // /d/p/s.jsonl and matches. If p is itself a link to q, the approved path is /d/q/s.jsonl
        // and the comparison fails.
        fs::path joined = canonical_root;
        bool plain = true;
        for (std::size_t i = base_parts.size(); i < parts.size() && plain; ++i) {
            plain = parts[i].kind == util::ComponentKind::normal;
            joined /= std::string(parts[i].text);
        }
        // Resolving links changes the path; with none below the root it stays the same.
        if (plain && joined == approved) return true;
    }
    return false;
}

// What both forks start from: the directory as validate_project returned it, which also receives
// the new file, and the whole session text, already known to be valid UTF-8.
struct Source {
    fs::path project_dir;
    std::string text;
};

// Steps 1 and 3 of a fork: the checked project, and the source session's text.
std::expected<Source, std::string> read_fork_source(std::string_view project_key,
                                                    std::string_view session_id) {
    auto project_dir = history::validate_project("claude", project_key);
    if (!project_dir) return std::unexpected(project_dir.error());
    if (!plain_session_id(session_id)) return std::unexpected(std::string(kSourceMissing));
    const fs::path file = *project_dir / (std::string(session_id) + ".jsonl");
    // A link planted at the session's name is not followed: it counts as no session.
    auto fd = history::open_approved_with(file, O_RDONLY);
    // Every failure to open gets the same message, whether the file is absent or may not be read.
    // Errors after this point carry their own cause.
    if (!fd) return std::unexpected(std::string(kSourceMissing));
    auto text = read_fd(fd->get());
    if (!text) {
        return std::unexpected(
            fmt::format("读取源会话失败: {}", util::os_error_text(text.error())));
    }
    if (!util::is_valid_utf8(*text)) {
        return std::unexpected(std::string("读取源会话失败: stream did not contain valid UTF-8"));
    }
    return Source{std::move(*project_dir), std::move(*text)};
}

// Writes the new session whole under a temporary name and links it into place; an
// existing file of that name is never replaced.
std::expected<void, std::string> write_new_session(const fs::path& project_dir,
                                                   std::string_view new_id, std::string_view text) {
    const auto fail = [](int err) {
        return std::unexpected(fmt::format("写入 fork 会话失败: {}", util::os_error_text(err)));
    };
    // The files below are created, renamed and removed relative to this one descriptor, so they
    // stay in the same directory even if its path changes meanwhile.
    auto dir = history::open_approved_dir(project_dir);
    if (!dir) return fail(dir.error());
    const std::string final_name = std::string(new_id) + ".jsonl";
    // The ".tmp" ending keeps a half-written file out of the project listing, which takes only
    // ".jsonl" names. Lying in the same directory, it can be renamed without crossing file
    // systems.
    const std::string temp_name = "." + std::string(new_id) + "." + new_uuid() + ".tmp";
    util::UniqueFd fd(::openat(dir->get(), temp_name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(errno);
    // The error is passed by value, so the unlinkat call cannot overwrite the errno that is to be
    // reported.
    const auto discard = [&](int err) {
        ::unlinkat(dir->get(), temp_name.c_str(), 0);
        return fail(err);
    };
    if (util::test_seam::fail_at("fork-write")) return discard(ENOSPC);
    if (const int err = util::write_all(fd.get(), text)) return discard(err);
    // The data must reach the disk before the final name exists; otherwise a crash could leave a
    // session with that name and incomplete contents.
    if (::fsync(fd.get()) != 0) return discard(errno);
    // release() gives up ownership first, so the descriptor is not closed a second time by its
    // owner. The result counts because some file systems report a failed write only at close.
    if (::close(fd.release()) != 0) return discard(errno);
    if (util::test_seam::fail_at("fork-link")) return discard(EIO);
    if (int err = util::rename_noreplace_at(dir->get(), temp_name.c_str(), dir->get(),
                                            final_name.c_str());
        err != 0) {
        // A file system without the flag: a hard link also never replaces anything.
        if (err == EINVAL || err == ENOSYS) {
            // linkat fails with EEXIST when the final name is taken. On success the file has two
            // names, so the temporary one is removed.
            if (::linkat(dir->get(), temp_name.c_str(), dir->get(), final_name.c_str(), 0) == 0) {
                ::unlinkat(dir->get(), temp_name.c_str(), 0);
                err = 0;
            } else {
                err = errno;
            }
        }
        if (err != 0) return discard(err);
    }
    // Syncing the directory makes the new name itself durable. A failure here is ignored, since
    // the session is already complete and in place.
    const util::UniqueFd sync_dir(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync_dir) (void)::fsync(sync_dir.get());
    return {};
}

std::expected<std::string, std::string> finish_fork(const fs::path& project_dir,
                                                    std::string_view body, std::string_view title) {
    // One id serves for both the records and the file name, which have to agree; it is also what
    // the caller gets back.
    const std::string new_id = new_uuid();
    const std::string text = fork_jsonl(body, new_id, title);
    if (auto written = write_new_session(project_dir, new_id, text); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return new_id;
}

}  // namespace

std::string new_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    // The text form has 36 characters, and uuid_unparse_lower adds a NUL, hence 37 bytes.
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

std::expected<void, std::string> rename_session(std::string_view path, std::string_view name) {
    const auto trimmed = util::validate_rename_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    const auto approved = history::validate_history_path("claude", path);
    if (!approved) return std::unexpected(approved.error());
    // This has to pass before the id is taken, because the id comes from the path as given while
    // the records go to the approved file. Once it has passed, both end in the same file name.
    if (!named_without_links(path, *approved)) {
        return std::unexpected("Failed to open session file: " + util::os_error_text(ELOOP));
    }
    const std::string session_id = session_id_of(path);
    const auto appended = history::append_lines(*approved, title_records(*trimmed, session_id));
    if (!appended) return std::unexpected(appended.error());
    // Reached only when the records are in the session file. A description that could not be
    // updated does not turn the rename into a failure.
    update_session_descriptions(session_id, *trimmed);
    return {};
}

std::expected<std::string, std::string> fork_session(std::string_view project_key,
                                                     std::string_view session_id,
                                                     std::string_view title) {
    auto source = read_fork_source(project_key, session_id);
    if (!source) return std::unexpected(std::move(source.error()));
    return finish_fork(source->project_dir, source->text, title);
}

// user_turn counts editable prompts from 0. With prompt A, a reply and prompt B, turn 1 keeps A
// and the reply and stops at B; turn 0 keeps just what precedes A.
std::expected<std::string, std::string> fork_session_before_user_turn(std::string_view project_key,
                                                                      std::string_view session_id,
                                                                      std::string_view title,
                                                                      std::uint64_t user_turn) {
    auto source = read_fork_source(project_key, session_id);
    if (!source) return std::unexpected(std::move(source.error()));

    std::string prefix;
    std::uint64_t counter = 0;
    bool reached = false;
    RecordParser parser;
    for_each_line(source->text, [&](std::string_view line) {
        // A line that yields no record or no editable prompt does not move the counter, but it is
        // still copied below unless it is blank.
        if (Record* record = parser.parse(line)) {
            if (auto msg = record_to_msg(*record); msg && is_editable_user_prompt(*msg, false)) {
                if (counter == user_turn) {
                    reached = true;
                    return false;
                }
                ++counter;
            }
        }
        if (!util::is_blank(line)) {
            prefix.append(line);
            prefix.push_back('\n');
        }
        return true;
    });
    // A turn at or past the number of editable prompts is an error, and nothing has been written
    // by then.
    if (!reached) return std::unexpected(std::string(kNoSuchTurn));
    return finish_fork(source->project_dir, prefix, title);
}

std::string trash_title(std::string_view path) {
    // A refused path gives an empty title rather than an error.
    const auto approved = history::validate_history_path("claude", path);
    if (!approved) return {};
    return scan(fs::path(std::string(path))).title;
}

std::string fork_jsonl(std::string_view text, std::string_view new_session_id,
                       std::string_view title) {
    std::string out;
    out.reserve(text.size() + 256);
    // Maps each old uuid to its replacement and fills up in file order, so a reference is
    // rewritten only if its target stood on an earlier line. References to later or absent records
    // keep their old value.
    std::unordered_map<std::string, std::string> uuids;
    const auto mapped = [&](Json& value, const char* key) {
        const auto it = value.find(key);
        // A null parentUuid, for example, is not a string and stays null.
        if (it == value.end() || !it->is_string()) return;
        const auto hit = uuids.find(it->get_ref<const std::string&>());
        if (hit != uuids.end()) *it = hit->second;
    };
    for_each_line(text, [&](std::string_view line) {
        if (util::is_blank(line)) return true;
        auto value = util::json::parse_value_exact(line);
        // A line that does not parse as JSON is kept as it is, old ids included, so the fork loses
        // no content.
        if (!value) {
            out.append(line);
            out.push_back('\n');
            return true;
        }
        if (value->is_object()) {
            // References are mapped before the record's own uuid is entered. If a uuid occurs
            // twice, the second record's parentUuid can thus still point to the first one, while
            // later lines follow the second, whose entry replaces the first.
            mapped(*value, "parentUuid");
            mapped(*value, "leafUuid");
            if (auto it = value->find("uuid"); it != value->end() && it->is_string()) {
                std::string fresh = new_uuid();
                uuids.insert_or_assign(it->get<std::string>(), fresh);
                *it = std::move(fresh);
            }
            // Replaces the value whatever its type; a record without the key does not gain one.
            if (auto it = value->find("sessionId"); it != value->end()) {
                *it = std::string(new_session_id);
            }
        }
        {
            util::json::Writer w(out);
            util::json::write_value(w, *value);
        }
        out.push_back('\n');
        return true;
    });
    // Where rename_session refuses an invalid name, a fork falls back to the title "fork" and goes
    // on.
    const auto valid = util::validate_rename_name(title);
    out += title_records(valid ? *valid : std::string_view("fork"), new_session_id);
    out.push_back('\n');
    return out;
}

}  // namespace agents::claude
