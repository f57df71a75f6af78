/*
 * Plans how skill directories found elsewhere are moved into one main store, with a link left at
 * the old place. Requests are decoded from JSON, checked against the managed stores, and written
 * out again as one request text that goes to run_sequence together with a planning callback. The
 * planner, adopt, reads the disk and lists steps without changing anything, so later items in a
 * batch have to learn from its own records what earlier items will do. When a name is already in
 * use, both trees are walked and hashed. Equal trees become a link, and differing ones need a
 * resolution or are reported as a conflict with a file list and a text diff.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "tools/path_probe.hpp"
#include "tools/record_fields.hpp"
#include "tools/scope.hpp"
#include "tools/skills_write.hpp"
#include "types/json_fields.hpp"
#include "util/hash.hpp"
#include "util/io.hpp"
#include "util/path_text.hpp"
#include "util/path_walk.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"

namespace tools::skills_write {

namespace {

using json = nlohmann::json;

using record::field;
using record::required_text;

// The value is read before the kind is judged, since its type depends on the kind: keepBoth needs
// a string, while the other two accept a missing or null value. An empty string passes here;
// whether it will do as a name is decided later by scope::name in tools_adopt_skills.
std::expected<Resolution, std::string> decode_resolution(const json& v) {
    if (auto form = record::check_form(v, "enum Resolution", 1, 2, "1 or 2 elements"); !form)
        return std::unexpected(std::move(form.error()));
    auto kind = required_text(v, 0, "kind");
    if (!kind) return std::unexpected(kind.error());
    auto value = field(v, 1, "value");
    if (!value) return std::unexpected(value.error());
    Resolution r;
    if (*kind == "keepMain") {
        r.kind = Resolution::Kind::keep_main;
    } else if (*kind == "useExternal") {
        r.kind = Resolution::Kind::use_external;
    } else if (*kind == "keepBoth") {
        r.kind = Resolution::Kind::keep_both;
        // A null pointer means the field is absent, which is different from a field that is
        // present and holds JSON null, so both cases are tested before the text is taken.
        if (*value == nullptr || !(*value)->is_string())
            return std::unexpected(
                std::string("invalid type for `value`, expected a string for keepBoth"));
        r.value = (*value)->get<std::string>();
        return r;
    } else {
        return std::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `keepMain`, `useExternal`, `keepBoth`",
            util::utf8_lossy(*kind)));
    }
    if (*value != nullptr && !(*value)->is_null())
        return std::unexpected(
            fmt::format("invalid type for `value`, expected null for {}", *kind));
    return r;
}

// Adds the files below an open directory to out, keyed by their path relative to the root.
// Anything that cannot be read in full sets truncated instead of failing, and adopt then refuses
// to count the trees as equal. The caller keeps ownership of dir.
void walk_dir(int dir, const std::string& rel, int depth, ContentMap& out) {
    // The root is depth 0, so directories down to depth 8 are listed, and one at depth 9 just
    // marks the result as truncated.
    if (depth > 8) {
        out.truncated = true;
        return;
    }
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // dir stays open for the fstatat and openat calls below.
    const int listing = ::dup(dir);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (d == nullptr) {
        // fdopendir takes the descriptor over only on success, so after a failure the duplicate
        // must be closed here.
        if (listing >= 0) ::close(listing);
        out.truncated = true;
        return;
    }
    // Names are gathered first and the stream is closed before descending, so the recursion does
    // not hold a directory stream open at each level.
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        // The limit covers the whole tree because the recursion shares out. With 400 files
        // recorded, the next name found at any level ends that level and marks the result as
        // truncated.
        if (out.files.size() >= 400) {
            out.truncated = true;
            return;
        }
        // Repository data is left out without setting truncated, so two copies that differ only in
        // .git can still be equal.
        if (name == ".git") continue;
        struct stat st {};
        // Links are not followed, as they could lead out of the tree or round in a loop. They
        // still count as truncation, because their content was not compared.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
            out.truncated = true;
            continue;
        }
        const std::string key = rel.empty() ? name : rel + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW repeats the link test at the moment of opening, in case the entry was
            // replaced by a link after fstatat looked at it.
            util::UniqueFd sub(
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                out.truncated = true;
                continue;
            }
            walk_dir(sub.get(), key, depth + 1, out);
            continue;
        }
        // A FIFO, socket or device is never opened: reading it could block or never end.
        if (!S_ISREG(st.st_mode)) {
            out.truncated = true;
            continue;
        }
        auto fd = util::open_regular_at(dir, name);
        if (!fd) {
            out.truncated = true;
            continue;
        }
        // The content is hashed in pieces, so memory use stays at one buffer however large the
        // file is. A read error drops the file from the map and marks the result as truncated.
        util::Fnv1a64 hash;
        char piece[65536];
        bool failed = false;
        while (true) {
            const ssize_t n = util::read_some(fd->get(), piece, sizeof piece);
            if (n < 0) {
                failed = true;
                break;
            }
            if (n == 0) break;
            hash.add(std::string_view(piece, static_cast<std::size_t>(n)));
        }
        if (failed) {
            out.truncated = true;
            continue;
        }
        // Keys are made valid UTF-8 with forward slashes because they are later shown as paths in
        // the conflict. Both trees go through the same conversion, so their keys stay comparable.
        std::string shown = util::utf8_lossy(key);
        std::replace(shown.begin(), shown.end(), '\\', '/');
        out.files[shown] = FileSig{static_cast<std::uint64_t>(st.st_size), hash.value()};
    }
}

// SKILL.md as text for the conflict's diff: a bounded regular file read without following
// a link or blocking; anything else gives no diff.
std::optional<std::string> skill_md_text(const Path& dir) {
    auto parent = util::open_parent((dir / "SKILL.md").native());
    if (!parent) return std::nullopt;
    auto fd = util::open_regular_at(parent->dir.get(), parent->name);
    if (!fd) return std::nullopt;
    auto bytes = util::read_bounded(fd->get(), skill_md_limit, skill_md_limit);
    // Text over the limit or not valid UTF-8 is refused whole rather than cut or repaired, so a
    // diff does not show changes that the files do not have.
    if (!bytes || bytes->size() > skill_md_limit || !util::is_valid_utf8(*bytes))
        return std::nullopt;
    return std::move(*bytes);
}

// Builds a free name from the place the body came from. For name "pdf" and body
// "/home/u/.tool/skills/pdf" the parent is "skills", which says little, so the directory above is
// used without its leading dot: "pdf-from-tool". If that is taken, "pdf-from-tool-2" is tried,
// then "-3" and so on.
std::string suggested_rename(const std::string& name, const Path& body,
                             const std::set<std::string>& taken) {
    std::string label = "external";
    const auto parent = util::parent_text(body.native());
    if (parent && !parent->empty()) {
        if (const auto last = util::last_name(*parent)) {
            label = util::utf8_lossy(*last);
            if (label == "skills") {
                const auto above = util::parent_text(*parent);
                if (above && !above->empty()) {
                    if (const auto up = util::last_name(*above)) {
                        std::string trimmed = util::utf8_lossy(*up);
                        trimmed.erase(0, trimmed.find_first_not_of('.'));
                        label = std::move(trimmed);
                    }
                }
            }
        }
    }
    const std::string first = fmt::format("{}-from-{}", name, label);
    std::string candidate = first;
    for (std::uint64_t n = 2; taken.contains(candidate); ++n)
        candidate = fmt::format("{}-{}", first, n);
    return candidate;
}

// Here main is the directory to compare with, which may be the body of an earlier item still
// waiting to be moved. In that case main_in_store is false and the paths shown are those where the
// files lie now.
AdoptConflict conflict(const std::string& name, const Path& main, const ContentMap& main_map,
                       const Path& body, const ContentMap& body_map, bool main_in_store,
                       const std::set<std::string>& taken) {
    AdoptConflict c;
    c.name = name;
    c.main = side(main, main_map);
    c.external = side(body, body_map);
    // The union of both key sets lists a file present on both sides once, and the ordered set
    // gives the file list a stable order.
    std::set<std::string> all;
    for (const auto& [p, _] : main_map.files) all.insert(p);
    for (const auto& [p, _] : body_map.files) all.insert(p);
    for (const std::string& p : all) {
        FileDiff f;
        f.path = p;
        const auto a = main_map.files.find(p);
        const auto b = body_map.files.find(p);
        if (a != main_map.files.end()) f.main_bytes = a->second.size;
        if (b != body_map.files.end()) f.external_bytes = b->second.size;
        if (a != main_map.files.end() && b != body_map.files.end())
            f.status = a->second == b->second ? "same" : "different";
        else
            f.status = a != main_map.files.end() ? "onlyMain" : "onlyExternal";
        c.files.push_back(std::move(f));
    }
    const auto old_text = skill_md_text(main);
    const auto new_text = skill_md_text(body);
    // The text diff needs both SKILL.md files; if either one gives no text, skill_md stays unset
    // while the file list is still complete.
    if (old_text && new_text) c.skill_md = textdiff::line_diff(*old_text, *new_text);
    c.suggested_rename = suggested_rename(name, body, taken);
    c.main_in_store = main_in_store;
    return c;
}

}  // namespace

// A missing or null resolution is valid and leaves the member unset. That is how a first request
// asks for conflicts to be reported rather than settled.
std::expected<AdoptRequest, std::string> decode_adopt_request(const json& v) {
    if (auto form = record::check_form(v, "struct AdoptRequest", 2, 3, "3 elements"); !form)
        return std::unexpected(std::move(form.error()));
    AdoptRequest r;
    auto name = required_text(v, 0, "name");
    if (!name) return std::unexpected(name.error());
    r.name = std::move(*name);
    auto body = required_text(v, 1, "body");
    if (!body) return std::unexpected(body.error());
    r.body = std::move(*body);
    auto resolution = field(v, 2, "resolution");
    if (!resolution) return std::unexpected(resolution.error());
    if (*resolution != nullptr && !(*resolution)->is_null()) {
        auto res = decode_resolution(**resolution);
        if (!res) return std::unexpected(res.error());
        r.resolution = std::move(*res);
    }
    return r;
}

// The last path component is opened relative to its parent with O_NOFOLLOW, so a root that is
// itself a link gives an empty, truncated map. Callers must check truncated before they read an
// empty map as an empty directory.
ContentMap walk_content(const Path& root) {
    ContentMap out;
    auto parent = util::open_parent(root.native());
    if (!parent) {
        out.truncated = true;
        return out;
    }
    util::UniqueFd dir(::openat(parent->dir.get(), parent->name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        out.truncated = true;
        return out;
    }
    walk_dir(dir.get(), "", 0, out);
    return out;
}

// File count and byte total come from the walk, so they are partial when truncated is set.
ConflictSide side(const Path& dir, const ContentMap& content) {
    ConflictSide s;
    s.path = path_text(dir);
    s.files = content.files.size();
    for (const auto& [_, sig] : content.files) s.bytes += sig.size;
    struct stat st {};
    // The time is converted to milliseconds: 5 s and 250,000,000 ns give 5250. A failed stat or a
    // time before 1970 leaves modified at its default.
    if (::stat(dir.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
        s.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    s.truncated = content.truncated;
    return s;
}

// A store that cannot be opened gives an empty list, which suits a store not yet created. Plain
// files and links are listed as well, since they occupy a name too.
std::vector<std::string> existing_names(const Path& store) {
    std::vector<std::string> names;
    DIR* d = ::opendir(store.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.push_back(util::utf8_lossy(n));
    }
    ::closedir(d);
    return names;
}

// Handles the items in order and returns steps and conflicts together. An error in one item
// discards the entire plan, whereas an open conflict does not stop the items after it.
std::expected<PreparedPlan, std::string> adopt(const std::vector<AdoptRequest>& items,
                                               const Path& main) {
    struct stat st {};
    const bool main_exists = ::stat(main.c_str(), &st) == 0;
    if (main_exists && !S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("Main store is not a directory: {}", path_text(main)));
    std::set<std::string> taken;
    for (auto& n : existing_names(main)) taken.insert(std::move(n));
    // Keyed by path text; the order never reaches the plan.
    std::map<std::string, Path> planned;
    std::vector<Op> ops;
    std::vector<AdoptConflict> conflicts;
    // This step has to come first, because the moves planned below put directories into the store.
    if (!main_exists) ops.push_back(Op::ensure_dir(main));

    for (const AdoptRequest& item : items) {
        const Path body(item.body);
        const Path dest = main / item.name;
        if (auto ok = validate_body(body); !ok) return std::unexpected(ok.error());
        const bool dest_link = is_link(dest);
        // This must be tested before the plain same_path check, which is also true for a link that
        // leads to the body. Here the content still lies outside the store, so the link is removed
        // to free the name, the body moves in, and a link takes its old place.
        if (dest_link && link::same_path(dest, body)) {
            ops.push_back(Op::unlink(dest, link::LinkExpectation::pointing_at(body)));
            ops.push_back(Op::move(body, dest));
            ops.push_back(Op::link(body, dest));
            taken.insert(item.name);
            planned[path_text(dest)] = body;
            continue;
        }
        if (link::same_path(body, dest)) continue;
        // A resolution does not help here: a link to other content is refused before any
        // resolution is looked at.
        if (dest_link)
            return std::unexpected(fmt::format(
                "The target Skill is a link to different content: {}", path_text(dest)));
        Path main_side = dest;
        bool in_store = true;
        // An earlier item may already claim this name although the disk does not show it yet. With
        // items "a" from /x/a and "a" from /y/a and no "a" in the store, the first plans a move
        // and the second is compared with /x/a.
        if (const auto it = planned.find(path_text(dest)); it != planned.end()) {
            main_side = it->second;
            in_store = false;
        } else if (!exists_following(dest)) {
            ops.push_back(Op::move(body, dest));
            ops.push_back(Op::link(body, dest));
            taken.insert(item.name);
            planned[path_text(dest)] = body;
            continue;
        }
        struct stat ds {};
        if (::stat(dest.c_str(), &ds) == 0 && !S_ISDIR(ds.st_mode))
            return std::unexpected(
                fmt::format("Main store already has a non-directory at {}", path_text(dest)));
        const ContentMap main_map = walk_content(main_side);
        const ContentMap body_map = walk_content(body);
        // Truncated walks are not accepted as equal, even when the recorded files match, because
        // linking over the body would then drop content that was not compared.
        const bool equal =
            !main_map.truncated && !body_map.truncated && main_map.files == body_map.files;
        if (equal) {
            for (auto& op : link_over(body, dest)) ops.push_back(std::move(op));
            continue;
        }
        // Collecting conflicts instead of returning at the first lets the caller see all open
        // choices of the batch at once.
        if (!item.resolution) {
            conflicts.push_back(
                conflict(item.name, main_side, main_map, body, body_map, in_store, taken));
            continue;
        }
        switch (item.resolution->kind) {
            case Resolution::Kind::keep_main:
                for (auto& op : link_over(body, dest)) ops.push_back(std::move(op));
                break;
            case Resolution::Kind::use_external: {
                const Path backup = backup_path(dest);
                // The old directory is set aside before the body takes its name, and it is deleted
                // last, once the move and the link are done. Until then its content still exists
                // under the backup name.
                ops.push_back(Op::move(dest, backup, true));
                ops.push_back(Op::move(body, dest));
                ops.push_back(Op::link(body, dest));
                ops.push_back(Op::delete_dir(backup));
                // A later item with the same name must be compared with this body, not with the
                // directory it replaces.
                planned[path_text(dest)] = body;
                break;
            }
            case Resolution::Kind::keep_both: {
                const Path other = main / item.resolution->value;
                // The new name must be free both on disk and among the moves planned so far. The
                // directory at dest stays as it is.
                if (exists_following(other) || planned.contains(path_text(other)))
                    return std::unexpected(
                        fmt::format("Main store already has {}", path_text(other)));
                ops.push_back(Op::move(body, other));
                ops.push_back(Op::link(body, other));
                taken.insert(item.resolution->value);
                planned[path_text(other)] = body;
                break;
            }
        }
    }
    return PreparedPlan::make(std::move(ops), std::move(conflicts));
}

// Checks the whole batch against the managed stores before any planning. The disk state that the
// plan depends on is read later, when run_sequence calls adopt.
std::expected<WriteReport, std::string> tools_adopt_skills(
    const std::vector<AdoptRequest>& items, const std::string& main_store, bool dry_run,
    const std::optional<std::string>& cwd, const std::optional<std::string>& ticket) {
    auto project = scope::project(cwd);
    if (!project) return std::unexpected(std::move(project.error()));
    const auto stores = scope::stores(*project);
    const Path main(main_store);
    if (auto ok = scope::store(main, stores); !ok) return std::unexpected(ok.error());
    for (const AdoptRequest& item : items) {
        if (auto ok = scope::name(item.name); !ok) return std::unexpected(ok.error());
        if (auto ok = scope::body(Path(item.body), stores); !ok) return std::unexpected(ok.error());
        // The keepBoth value becomes a directory name in the store, so it has to pass the same
        // name check as item.name.
        if (item.resolution && item.resolution->kind == Resolution::Kind::keep_both)
            if (auto ok = scope::name(item.resolution->value); !ok)
                return std::unexpected(ok.error());
        const Path dest = main / item.name;
        if (auto ok = scope::entry(dest, stores, true); !ok) return std::unexpected(ok.error());
        if (is_link(dest) && !scope::link_target(dest, stores))
            return std::unexpected(
                std::string("The target Skill points outside the managed stores"));
    }
    std::string request;
    {
        using namespace types::fields;
        // The text holds the operation, the items and the store, but not dry_run or ticket, so a
        // dry run and a real run of the same request produce identical text. The writer lives in
        // its own block and is gone before the text is used.
        util::json::Writer w(request);
        w.begin_array();
        w.string("adopt");
        w.begin_array();
        for (const AdoptRequest& item : items) {
            w.begin_object();
            member(w, "name", item.name);
            member(w, "body", item.body);
            w.key("resolution");
            if (!item.resolution) {
                w.null();
            } else {
                w.begin_object();
                w.key("kind");
                switch (item.resolution->kind) {
                    case Resolution::Kind::keep_main:
                        w.string("keepMain");
                        break;
                    case Resolution::Kind::use_external:
                        w.string("useExternal");
                        break;
                    case Resolution::Kind::keep_both:
                        w.string("keepBoth");
                        member(w, "value", item.resolution->value);
                        break;
                }
                w.end_object();
            }
            w.end_object();
        }
        w.end_array();
        w.string(main_store);
        w.end_array();
    }
    return run_sequence(
        *project, stores, request, [&]() { return adopt(items, main); }, dry_run, ticket);
}

}  // namespace tools::skills_write
