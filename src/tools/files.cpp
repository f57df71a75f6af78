/*
 * Lists, reads and writes the files inside one skill directory, and converts their revisions to
 * and from JSON. A body is first checked against the workspace's stores and resolved to a real
 * directory; a relative name must then be plain and resolve to a place below that directory.
 * Reading returns a revision with the text, and writing takes it back: the file is replaced only
 * while its state on disk still equals that revision.
 */
#include "tools/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tools/record_fields.hpp"
#include "tools/scope.hpp"
#include "tools/transaction.hpp"
#include "types/json_fields.hpp"
#include "util/hex.hpp"
#include "util/path_text.hpp"
#include "util/path_walk.hpp"
#include "util/sha256.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"

namespace tools::files {

namespace {

using json = nlohmann::json;

std::string shown(const Path& p) {
    return util::utf8_lossy(p.native());
}

// Component-wise: `p` is `root` or lies below it.
bool under(const Path& p, const Path& root) {
    // Comparing whole components keeps /s/skill-2 from counting as below /s/skill, which a plain
    // string prefix would allow.
    const auto a = util::path_components(p.native());
    const auto b = util::path_components(root.native());
    if (a.size() < b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].text != b[i].text) return false;
    return true;
}

using record::field;

// Whether `bytes` are UTF-8 once a character cut off at their end, when `cut` says they
// stop inside the file, is set aside.
bool utf8_but_cut(std::string_view bytes, bool cut) {
    if (cut) {
        // A UTF-8 character has at most four bytes, so a cut one leaves at most three. With E2 82
        // at the end, the first step passes over 82, the second finds E2, which announces three
        // bytes; as only two are there, both are removed. A complete character has as many bytes
        // as its lead announces and stays.
        const std::size_t n = bytes.size();
        for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
            const auto lead = static_cast<unsigned char>(bytes[n - back]);
            if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
            const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (len > back) bytes.remove_suffix(back);
            break;
        }
    }
    return util::is_valid_utf8(bytes);
}

// The revision, and the content its digest was taken of (empty when it has none).
FileRev revision_of(const Path& file, std::string* content) {
    struct stat st {};
    // lstat describes a link itself, not its target. Any failure, not just a missing file, yields
    // the default revision, which counts as not existing.
    if (::lstat(file.c_str(), &st) != 0) return {};
    FileRev rev;
    rev.exists = true;
    rev.bytes = static_cast<std::uint64_t>(st.st_size);
    // A time before the epoch leaves modified_ms unset. Otherwise seconds and nanoseconds merge,
    // the rest cut off: 12 s and 345678901 ns give 12345.
    if (st.st_mtim.tv_sec >= 0)
        rev.modified_ms =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // When no content comes back, the revision has no digest and `content` stays untouched; write
    // refuses an existing file in that state.
    auto read = scope::read(file, text_limit);
    if (read && *read) {
        rev.sha256 = util::hex_lower(util::sha256(**read));
        if (content != nullptr) *content = std::move(**read);
    }
    return rev;
}

std::expected<void, std::string> plain_rel(const std::string& rel) {
    // Plain names joined by single "/", so that one file has one name: the name the listing
    // gives. An empty segment (a leading or trailing "/", "//") and a "." would name the file
    // another way, a trailing one even as a directory; the system reads a name only up to a
    // NUL; a backslash is how the listing shows a "/" it cannot tell apart.
    std::size_t start = 0;
    while (true) {
        const auto slash = rel.find('/', start);
        const std::string_view part = std::string_view(rel).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        // The explicit length 2 keeps the NUL in the set of refused characters; a view made from
        // the bare literal would end before it. "docs/x.md" passes, while "docs//x.md" fails at
        // its empty second part.
        if (part.empty() || part == "." || part == ".." ||
            part.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
            return std::unexpected(fmt::format("Bad path: {}", rel));
        if (slash == std::string::npos) return {};
        start = slash + 1;
    }
}

}  // namespace

// decode_rev looks up these same names. If `modifiedMs` or `sha256` were renamed on one side only,
// the value would be silently lost there and the revision would no longer match on write.
void write_json(util::json::Writer& w, const FileRev& r) {
    using namespace types::fields;
    w.begin_object();
    member(w, "exists", r.exists);
    member(w, "bytes", r.bytes);
    or_null(w, "modifiedMs", r.modified_ms);
    or_null(w, "sha256", r.sha256);
    w.end_object();
}

std::expected<FileRev, std::string> decode_rev(const json& v) {
    if (auto form = record::check_form(v, "struct FileRev", 0, 4, "4 elements"); !form)
        return std::unexpected(std::move(form.error()));
    FileRev rev;
    auto exists = field(v, 0, "exists");
    if (!exists) return std::unexpected(exists.error());
    // A null pointer means the field is absent. `exists` and `bytes` are required, while the two
    // later fields may be absent or null and then stay unset.
    if (*exists == nullptr) return std::unexpected(std::string("missing field `exists`"));
    if (!(*exists)->is_boolean())
        return std::unexpected(std::string("invalid type for `exists`, expected a boolean"));
    rev.exists = (*exists)->get<bool>();
    auto bytes = field(v, 1, "bytes");
    if (!bytes) return std::unexpected(bytes.error());
    if (*bytes == nullptr) return std::unexpected(std::string("missing field `bytes`"));
    if (!(*bytes)->is_number_unsigned())
        return std::unexpected(std::string("invalid type for `bytes`, expected u64"));
    rev.bytes = (*bytes)->get<std::uint64_t>();
    auto modified = field(v, 2, "modifiedMs");
    if (!modified) return std::unexpected(modified.error());
    if (*modified != nullptr && !(*modified)->is_null()) {
        if (!(*modified)->is_number_integer())
            return std::unexpected(std::string("invalid type for `modifiedMs`, expected i64"));
        // The integer test above also accepts unsigned values, so 9223372036854775808, one past
        // the signed maximum, must be refused here before the conversion turns it negative.
        if ((*modified)->is_number_unsigned() &&
            (*modified)->get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(std::string("invalid value for `modifiedMs`, expected i64"));
        rev.modified_ms = (*modified)->get<std::int64_t>();
    }
    auto sha = field(v, 3, "sha256");
    if (!sha) return std::unexpected(sha.error());
    if (*sha != nullptr && !(*sha)->is_null()) {
        if (!(*sha)->is_string())
            return std::unexpected(std::string("invalid type for `sha256`, expected a string"));
        rev.sha256 = (*sha)->get<std::string>();
    }
    return rev;
}

void write_json(util::json::Writer& w, const SkillFileText& t) {
    using namespace types::fields;
    w.begin_object();
    member(w, "rel", t.rel);
    member(w, "text", t.text);
    member(w, "bytes", t.bytes);
    member(w, "binary", t.binary);
    member(w, "truncated", t.truncated);
    member(w, "notUtf8", t.not_utf8);
    member(w, "rev", t.rev);
    w.end_object();
}

void write_json(util::json::Writer& w, const SkillFileList& l) {
    using namespace types::fields;
    w.begin_object();
    types::fields::list(w, "files", l.files);
    member(w, "truncated", l.truncated);
    w.end_object();
}

std::expected<void, std::string> checked_body(const std::string& body,
                                              const std::optional<std::string>& cwd) {
    // The body is checked as the caller spelled it; callers run this before skill_root resolves
    // any links.
    auto workspace = scope::project(cwd);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    return scope::body(Path(body), scope::stores(*workspace));
}

std::expected<Path, std::string> skill_root(const std::string& body) {
    // The root must be fully resolved because scoped compares it with a resolved path: with a body
    // that is a link from /s/a to /t/a, an unresolved root would make every file seem outside. The
    // buffer realpath allocates is freed once copied.
    char* real = ::realpath(body.c_str(), nullptr);
    if (real == nullptr)
        return std::unexpected(fmt::format("Cannot open {}: {}", body, util::io_error_text(errno)));
    const Path root(real);
    std::free(real);
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("{} is not a directory", body));
    // stat follows links, so a SKILL.md that links to a regular file is accepted.
    if (::stat((root / "SKILL.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("{} is not a skill directory (no SKILL.md)", body));
    return root;
}

// Returns the joined path, not the resolved one, so that the lstat in read and revision_of still
// sees a link in the last place.
std::expected<Path, std::string> scoped(const Path& root, const std::string& rel) {
    if (auto ok = plain_rel(rel); !ok) return std::unexpected(std::move(ok.error()));
    std::string joined = root.native();
    // A root of "/" already ends in a slash; adding another would give "//name".
    if (!joined.ends_with('/')) joined += '/';
    joined += rel;
    const Path file(joined);
    if (auto ok = scope::path(file, false); !ok) return std::unexpected(std::move(ok.error()));

    std::vector<std::string> remembered;
    std::string ancestor = joined;
    struct stat st {};
    // The file may not exist yet, and realpath needs an existing path, so this climbs to the
    // nearest ancestor that stat can reach. For docs/new/x.md with only docs present, it remembers
    // x.md, then new, and stops at docs.
    while (::stat(ancestor.c_str(), &st) != 0) {
        const auto last = util::last_name(ancestor);
        const auto parent = util::parent_text(ancestor);
        if (!last || !parent || parent->empty()) break;
        remembered.emplace_back(*last);
        ancestor = std::string(*parent);
    }
    char* real = ::realpath(ancestor.c_str(), nullptr);
    if (real == nullptr)
        return std::unexpected(
            fmt::format("Cannot resolve {}: {}", shown(file), util::io_error_text(errno)));
    Path resolved(real);
    std::free(real);
    // The names were gathered from the deepest upwards, so they are put back in reverse: first
    // new, then x.md.
    for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) resolved /= *it;
    if (!under(resolved, root))
        return std::unexpected(fmt::format("{} escapes the skill directory", shown(file)));
    return file;
}

FileRev revision(const Path& file) {
    return revision_of(file, nullptr);
}

// No relative name comes from the caller, so checking and resolving the body is all that must
// precede the listing.
std::expected<SkillFileList, std::string> list(const std::string& body,
                                               const std::optional<std::string>& cwd) {
    if (auto ok = checked_body(body, cwd); !ok) return std::unexpected(ok.error());
    auto root = skill_root(body);
    if (!root) return std::unexpected(std::move(root.error()));
    auto [files, truncated] = skills::list_files(*root);
    return SkillFileList{std::move(files), truncated};
}

// The name check comes first because it needs no disk access; each later step relies on the one
// before it, down to the resolved root that scoped requires.
std::expected<SkillFileText, std::string> read(const std::string& body, const std::string& rel,
                                               const std::optional<std::string>& cwd) {
    if (auto ok = plain_rel(rel); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = checked_body(body, cwd); !ok) return std::unexpected(ok.error());
    auto root = skill_root(body);
    if (!root) return std::unexpected(std::move(root.error()));
    auto file = scoped(*root, rel);
    if (!file) return std::unexpected(std::move(file.error()));

    struct stat st {};
    // lstat rather than stat, so a link as the last component is reported as not a file instead of
    // being followed.
    if (::lstat(file->c_str(), &st) != 0)
        return std::unexpected(fmt::format("Cannot read {}: {}", rel, util::io_error_text(errno)));
    const auto not_a_file = [&] { return std::unexpected(fmt::format("{} is not a file", rel)); };
    if (!S_ISREG(st.st_mode)) return not_a_file();
    SkillFileText out;
    out.rel = rel;
    out.bytes = static_cast<std::uint64_t>(st.st_size);
    // Taken before the content is read. If the file changes in between, the text is newer than the
    // revision, and a later write with it is refused instead of overwriting the change.
    out.rev = revision(*file);

    // Opened by the no-follow walk: a link or FIFO swapped in since the check above is
    // refused, never followed or waited on.
    const auto cannot_open = [&](int err) {
        return std::unexpected(fmt::format("Cannot open {}: {}", rel, util::io_error_text(err)));
    };
    auto parent = util::open_parent(file->native());
    if (!parent) {
        // These codes get the same answer as the type check above, so a swapped path reads alike
        // whichever step notices it; other errors keep the system's text.
        if (parent.error() == ELOOP || parent.error() == ENOTDIR) return not_a_file();
        return cannot_open(parent.error());
    }
    auto fd = util::open_regular_at(parent->dir.get(), parent->name);
    if (!fd) {
        if (fd.error() == EINVAL || fd.error() == EISDIR || fd.error() == ELOOP)
            return not_a_file();
        return cannot_open(fd.error());
    }
    auto read = util::read_bounded(fd->get(), text_limit, text_limit);
    if (!read)
        return std::unexpected(
            fmt::format("Cannot read {}: {}", rel, util::io_error_text(read.error())));
    std::string bytes = std::move(*read);
    const std::size_t got = bytes.size();

    // A NUL within the first sniff_bytes marks the file as binary. The answer is still a success,
    // with size and revision set but the text left empty; a NUL further on does not count.
    if (std::string_view(bytes).substr(0, sniff_bytes).find('\0') != std::string_view::npos) {
        out.binary = true;
        return out;
    }
    // out.bytes dates from the earlier lstat, so a file that has grown since is caught by the
    // bytes actually read.
    out.truncated = out.bytes > text_limit || got > text_limit;
    // The minimum matters when the file has shrunk since lstat: resizing straight to the limit
    // would pad the text with NULs.
    if (out.truncated) bytes.resize(std::min<std::size_t>(got, text_limit));
    // Judged on the raw bytes, since the lossy conversion below always yields valid UTF-8 and
    // would hide the difference.
    out.not_utf8 = !utf8_but_cut(bytes, out.truncated);
    out.text = util::utf8_lossy(bytes);
    return out;
}

std::expected<FileRev, std::string> write(const std::string& body, const std::string& rel,
                                          const std::string& text, const FileRev& rev,
                                          const std::optional<std::string>& cwd) {
    if (auto ok = plain_rel(rel); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = checked_body(body, cwd); !ok) return std::unexpected(ok.error());
    // Held until the function returns, so other changes made under this lock cannot fall between
    // comparing the revision and replacing the file.
    auto lock = transaction::WRITES().lock();
    if (!lock) return std::unexpected(std::string("Skill changes unavailable"));
    auto root = skill_root(body);
    if (!root) return std::unexpected(std::move(root.error()));
    auto file = scoped(*root, rel);
    if (!file) return std::unexpected(std::move(file.error()));

    std::string content;
    const FileRev current = revision_of(*file, &content);
    // A new file is created by passing a revision that says nothing exists, which equals the
    // default one from revision_of. If a file has appeared there meanwhile, the two differ and it
    // is not overwritten.
    if (current != rev)
        return std::unexpected(
            fmt::format("{} changed outside the editor \u2014 reload it before saving", rel));
    // An existing file without a digest must be refused here: its content was never captured, and
    // the empty string would pass the UTF-8 check below.
    if (text.size() > text_limit ||
        (current.exists && (current.bytes > text_limit || !current.sha256)))
        return std::unexpected(fmt::format("{} is too large to edit in place", rel));
    // The editor only had its bytes as U+FFFD. The check before the rename holds the digest
    // of these very bytes, so nothing else slips in meanwhile.
    if (current.exists && !util::is_valid_utf8(content))
        return std::unexpected(fmt::format(
            "{} is not valid UTF-8 text; saving it here would change bytes it holds", rel));

    const Path target = *file;
    auto done =
        transaction::replace_file(target, text, false, [&]() -> std::expected<void, std::string> {
            // Compares the whole revision again, digest included, to catch programs that do not
            // take the lock. An error returned from this callback is meant to abandon the
            // replacement.
            if (revision(target) != current)
                return std::unexpected(
                    fmt::format("{} changed before saving \u2014 reload before retrying", rel));
            return {};
        });
    if (!done) return std::unexpected(std::move(done.error()));
    // Read back from disk, so the caller can pass it to the next write without loading the file
    // again.
    return revision(target);
}

}  // namespace tools::files
