/*
 * Finds the skills in the user's and the workspace's stores and answers with either the whole scan
 * or one named skill. Both requests check their input first, then run collect, which turns each
 * accepted store into refs through scan_store and classify, and group, which joins refs of one
 * name and measures the bodies they lead to. The detail request filters the refs before grouping
 * and afterwards goes through the primary body again file by file. Parallel steps write into slots
 * sized beforehand and are merged in a fixed order, so they need no lock.
 */
#include "tools/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>

#include "history/roots.hpp"
#include "tools/path_probe.hpp"
#include "tools/scope.hpp"
#include "types/json_fields.hpp"
#include "util/io.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tools::skills {

namespace {

// lstat looks at the name itself, so a dangling link still counts as existing. classify relies on
// this to tell the hop that is missing from a link that merely leads to it.
bool exists_no_follow(const Path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// These are the two states for which classify hands make_ref a resolved path; refs in the other
// states have none.
bool healthy(const SkillRef& r) {
    return r.health.state == HealthState::real_dir || r.health.state == HealthState::linked;
}

// `resolved` and `resolved_path` are set together or not at all: later code tests one and
// dereferences the other. `reached_by` starts as the store's own agents and is widened by
// fill_reached_by.
SkillRef make_ref(RefHealth health, const Path& entry, const StoreIdentity& store,
                  std::vector<LinkHop> hops, std::optional<Path> resolved) {
    SkillRef r;
    r.path = path_text(entry);
    r.store = path_text(store.path);
    r.agents = store.agents;
    r.reached_by = store.agents;
    r.health = std::move(health);
    r.hops = std::move(hops);
    if (resolved) r.resolved = path_text(*resolved);
    r.entry = entry;
    r.resolved_path = std::move(resolved);
    return r;
}

// Adds a source, or merges it into the one already listed for the same directory. The first path
// and scope stay, agents gather without repeats, and origin can change to own but not back. A
// directory listed as an agent's own and then again as shared stays own, so scan_store does not
// offer it as a main store.
void add_source(std::vector<StoreIdentity>& list, const Path& path, ConfigScope scope,
                ConfigOrigin origin, std::optional<std::string_view> agent) {
    for (StoreIdentity& s : list) {
        if (!util::same_components(s.path.native(), path.native())) continue;
        if (agent && std::find(s.agents.begin(), s.agents.end(), *agent) == s.agents.end())
            s.agents.emplace_back(*agent);
        if (origin == ConfigOrigin::own) s.origin = ConfigOrigin::own;
        return;
    }
    StoreIdentity s;
    s.path = path;
    s.scope = scope;
    s.origin = origin;
    if (agent) s.agents.emplace_back(*agent);
    list.push_back(std::move(s));
}

// The risk of the files a walk lists, when it scans them as it goes.
struct WalkRisk {
    risk::RiskLevel level = risk::RiskLevel::none;
    // One skipped file is enough; build_body then reports the body as truncated, because its risk
    // level does not cover everything.
    bool skipped = false;
};

// Lists below an open directory; `prefix` is the relative path of that directory with a
// trailing "/" (empty at the root). Directories are opened relative to their parent and
// never through a link, so nothing swapped in during the walk leads it elsewhere. With
// `scan`, every listed file is scanned too, opened relative to the directory it was
// found in rather than by its whole path again.
void walk_at(util::UniqueFd dir, const std::string& prefix, int depth,
             std::vector<SkillFile>& files, bool& truncated, WalkRisk* scan) {
    // fdopendir takes over the descriptor only on success. On failure `dir` still closes it; on
    // success the release leaves that to closedir, otherwise it would be closed twice.
    DIR* d = ::fdopendir(dir.get());
    if (d == nullptr) {
        truncated = true;
        return;
    }
    dir.release();
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        // Tested before the kind of the entry is known: once 400 files are listed, one more name
        // of any kind marks the list truncated. A walk that meets no further name after its 400th
        // file stays complete.
        if (files.size() > walk_file_limit - 1) {
            truncated = true;
            break;
        }
        struct stat st {};
        // An entry that can no longer be queried, for instance because it was just deleted, is
        // passed over without marking the list truncated.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            if (name == ".git") continue;
            // The top has depth 0, so a directory at depth 8 is still read, while one at depth 9
            // is left out and marks the list truncated.
            if (depth + 1 > walk_depth_limit || files.size() >= walk_file_limit) {
                truncated = true;
                continue;
            }
            util::UniqueFd sub(
                ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                truncated = true;
                continue;
            }
            walk_at(std::move(sub), prefix + std::string(name) + "/", depth + 1, files, truncated,
                    scan);
            continue;
        }
        // A file really named `a\b.md` gets the text `a/b.md`, which could also be a file b.md in
        // a directory a. The flag records that text and disk name differ, and `native` remains the
        // name to open.
        std::string native = prefix + std::string(name);
        std::string text = util::utf8_lossy(native);
        std::replace(text.begin(), text.end(), '\\', '/');
        const bool lossy = text != native;
        if (scan != nullptr) {
            const risk::FileScan s = risk::scan_at(text, ::dirfd(d), e->d_name);
            // std::max relies on the risk levels being ordered from mildest to gravest.
            scan->level = std::max(scan->level, risk::highest(s.findings));
            scan->skipped = scan->skipped || s.skipped;
        }
        files.push_back(SkillFile{.path = std::move(text),
                                  .bytes = static_cast<std::uint64_t>(st.st_size),
                                  .native = std::move(native),
                                  .mtime_ms = util::mtime_millis(st.st_mtim),
                                  .lossy_path = lossy});
    }
    ::closedir(d);
}

// walk() from the top of `body`, optionally scanning; the list sorted.
std::pair<std::vector<SkillFile>, bool> walk_body(const Path& body, WalkRisk* scan) {
    std::vector<SkillFile> files;
    bool truncated = false;
    // Unlike the directories below it, the top is opened without O_NOFOLLOW, so a link given here
    // is followed. A top that cannot be opened gives an empty list marked truncated, which sets it
    // apart from an empty directory.
    util::UniqueFd fd(::open(body.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        walk_at(std::move(fd), {}, 0, files, truncated, scan);
    else
        truncated = true;
    // readdir promises no order, so the list is sorted by text. The sort is stable because two
    // different lossy names can end up with the same text.
    std::stable_sort(files.begin(), files.end(),
                     [](const SkillFile& a, const SkillFile& b) { return a.path < b.path; });
    return {std::move(files), truncated};
}

}  // namespace

// ---- Names and JSON ----

std::string_view name_of(HealthState s) {
    // Indexed by the enumerator's value: the names must keep the order in which HealthState
    // declares its states, and a new state needs its name at the same position.
    constexpr std::string_view names[] = {"realDir", "linked", "broken", "cyclic", "notADirectory"};
    return names[static_cast<int>(s)];
}

// Follows the declaration order of SkillBadge in the same way.
std::string_view name_of(SkillBadge b) {
    constexpr std::string_view names[] = {"duplicate", "twoHop", "cyclic", "broken"};
    return names[static_cast<int>(b)];
}

void write_json(util::json::Writer& w, const StoreCandidate& c) {
    using namespace types::fields;
    w.begin_object();
    member(w, "path", c.path);
    member(w, "agents", c.agents);
    member(w, "scope", name_of(c.scope));
    member(w, "origin", name_of(c.origin));
    member(w, "exists", c.exists);
    member(w, "total", c.total);
    member(w, "links", c.links);
    member(w, "realDirs", c.real_dirs);
    member(w, "broken", c.broken);
    member(w, "canBeMain", c.can_be_main);
    w.end_object();
}

void write_json(util::json::Writer& w, const LinkHop& h) {
    using namespace types::fields;
    w.begin_object();
    member(w, "from", h.from);
    member(w, "to", h.to);
    member(w, "exists", h.exists);
    w.end_object();
}

void write_json(util::json::Writer& w, const SkillRef& r) {
    using namespace types::fields;
    w.begin_object();
    member(w, "path", r.path);
    member(w, "store", r.store);
    member(w, "agents", r.agents);
    member(w, "reachedBy", r.reached_by);
    w.key("health");
    w.begin_object();
    member(w, "state", name_of(r.health.state));
    // For the other states the key is left out rather than written as an empty string.
    if (r.health.state == HealthState::broken || r.health.state == HealthState::not_a_directory)
        member(w, "detail", r.health.detail);
    w.end_object();
    list(w, "hops", r.hops);
    or_null(w, "resolved", r.resolved);
    w.end_object();
}

void write_json(util::json::Writer& w, const SkillFile& f) {
    using namespace types::fields;
    w.begin_object();
    member(w, "path", f.path);
    member(w, "bytes", f.bytes);
    if (f.lossy_path) member(w, "lossyPath", true);
    w.end_object();
}

void write_json(util::json::Writer& w, const SkillBody& b) {
    using namespace types::fields;
    w.begin_object();
    member(w, "path", b.path);
    or_null(w, "store", b.store);
    member(w, "files", b.files);
    member(w, "bytes", b.bytes);
    or_null(w, "modified", b.modified);
    member(w, "risk", risk::name_of(b.risk));
    member(w, "truncated", b.truncated);
    w.end_object();
}

void write_json(util::json::Writer& w, const SkillEntry& e) {
    using namespace types::fields;
    w.begin_object();
    member(w, "name", e.name);
    list(w, "refs", e.refs);
    list(w, "bodies", e.bodies);
    w.key("badges");
    w.begin_array();
    for (SkillBadge b : e.badges) w.string(name_of(b));
    w.end_array();
    member(w, "risk", risk::name_of(e.risk));
    member(w, "truncated", e.truncated);
    or_null(w, "description", e.description);
    w.key("git");
    w.null();
    w.end_object();
}

void write_json(util::json::Writer& w, const SkillSummary& s) {
    using namespace types::fields;
    w.begin_object();
    member(w, "total", s.total);
    member(w, "broken", s.broken);
    member(w, "twoHop", s.two_hop);
    member(w, "duplicate", s.duplicate);
    member(w, "cyclic", s.cyclic);
    member(w, "copyStale", std::uint64_t{0});
    member(w, "fromGit", std::uint64_t{0});
    w.end_object();
}

void write_json(util::json::Writer& w, const SkillScan& s) {
    using namespace types::fields;
    w.begin_object();
    member(w, "home", s.home);
    member(w, "defaultMain", s.default_main);
    list(w, "stores", s.stores);
    member(w, "suggestedMain", s.suggested_main);
    list(w, "skills", s.skills);
    member(w, "summary", s.summary);
    w.end_object();
}

void write_json(util::json::Writer& w, const SkillDetail& d) {
    using namespace types::fields;
    w.begin_object();
    member(w, "name", d.name);
    list(w, "refs", d.refs);
    list(w, "bodies", d.bodies);
    or_null(w, "primary", d.primary);
    member(w, "frontmatter", d.frontmatter);
    list(w, "files", d.files);
    list(w, "findings", d.findings);
    member(w, "risk", risk::name_of(d.risk));
    member(w, "truncated", d.truncated);
    w.key("git");
    w.null();
    w.end_object();
}

// ---- Paths ----

Path identity_path(const Path& p) {
    // With a null buffer realpath allocates the result, hence the free. A path that cannot be
    // resolved, such as one that does not exist, comes back as given, so callers get no error to
    // handle.
    char* real = ::realpath(p.c_str(), nullptr);
    if (real == nullptr) return p;
    Path out(real);
    std::free(real);
    return out;
}

std::string identity(const Path& p) {
    return path_text(identity_path(p));
}

// This text is the key group sorts skills under and the one a detail request is matched against. A
// path without a last component falls back to its whole text.
std::string leaf_name(const Path& p) {
    const auto last = util::last_name(p.native());
    return util::utf8_lossy(last ? *last : std::string_view(p.native()));
}

Path default_main_store() {
    return history::home_dir() / ".agents" / "skills";
}

// Identifies the entry itself rather than what it points to: the parent is resolved, the last name
// is kept. If /h/a is a link to /h/b, then /h/a/foo becomes /h/b/foo, even when foo is a link in
// turn. Without a parent or a last name the path stays as it is.
std::string self_identity(const Path& p) {
    const auto parent = util::parent_text(p.native());
    const auto last = util::last_name(p.native());
    if (!parent || parent->empty() || !last) return path_text(p);
    return path_text(identity_path(Path(std::string(*parent))) / std::string(*last));
}

// Appends to `files` without sorting, and the limits count what the caller has already put there.
// A `dir` that cannot be opened only sets `truncated`.
void walk(const Path& root, const Path& dir, int depth, std::vector<SkillFile>& files,
          bool& truncated) {
    if (depth > walk_depth_limit || files.size() >= walk_file_limit) {
        truncated = true;
        return;
    }
    util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        truncated = true;
        return;
    }
    std::string prefix;
    const std::string& d = dir.native();
    const std::string& r = root.native();
    // The character after the root must be a separator, or /a/bc would pass as lying below /a/b.
    // With root /a/b, the directory /a/b/c gives the prefix "c/" and the root itself an empty one;
    // a directory outside the root keeps its full path as prefix.
    if (d.starts_with(r) && (d.size() == r.size() || d[r.size()] == '/' || r.ends_with('/'))) {
        prefix = d.substr(r.size());
        while (prefix.starts_with('/')) prefix.erase(0, 1);
    } else {
        prefix = d;
    }
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
    walk_at(std::move(fd), prefix, depth, files, truncated, nullptr);
}

std::pair<std::vector<SkillFile>, bool> list_files(const Path& body) {
    return walk_body(body, nullptr);
}

// ---- The store scan ----

std::vector<StoreIdentity> store_paths(const std::optional<Path>& workspace) {
    // Agent sources go in before the shared directories, so a shared directory that an agent also
    // reads is merged into the agent's entry. One that no agent lists stays without agents.
    std::vector<StoreIdentity> list;
    for (std::string_view agent : {"claude", "codex"})
        for (const SkillSource& s : surface_of(agent)->skills_sources(workspace))
            add_source(list, s.path, s.scope, s.origin, agent);
    const Path home = history::home_dir();
    for (const char* shared : {".agents", ".skills-manager", ".cc-switch"})
        add_source(list, home / shared / "skills", ConfigScope::user, ConfigOrigin::shared,
                   std::nullopt);
    return list;
}

// No value means the entry is not a skill candidate and is counted nowhere: a hidden name, a path
// the scope check refuses, or a plain entry that is no acceptable body. A link that passes the
// entry check always yields a ref, if only a broken or cyclic one.
std::optional<SkillRef> classify(const Path& entry, const StoreIdentity& store,
                                 const std::vector<Path>& roots) {
    const std::string leaf = leaf_name(entry);
    if (!leaf.empty() && leaf.front() == '.') return std::nullopt;
    if (!scope::entry(entry, roots, true)) return std::nullopt;
    if (!is_link(entry)) {
        if (!scope::body(entry, roots)) return std::nullopt;
        return make_ref({HealthState::real_dir, {}}, entry, store, {}, identity_path(entry));
    }

    std::vector<Path> targets;
    std::optional<Path> final_target;
    Path current = entry;
    // Follows the chain one link at a time, so that each hop can be checked and reported. The loop
    // ends early at the first path that is not a link, or at a link whose target link_target does
    // not give. Only an existing end sets `final_target`.
    for (std::size_t i = 0; i < chain_limit; ++i) {
        if (!is_link(current)) {
            struct stat st {};
            if (::stat(current.c_str(), &st) == 0) final_target = current;
            break;
        }
        auto target = scope::link_target(current, roots);
        if (!target) break;
        targets.push_back(*target);
        current = std::move(*target);
    }

    std::vector<LinkHop> hops;
    // Each hop starts where the previous one ended, the first at the entry. For a chain a to b to
    // c, the hops are a→b and b→c.
    for (std::size_t i = 0; i < targets.size(); ++i)
        hops.push_back(LinkHop{.from = path_text(i == 0 ? entry : targets[i - 1]),
                               .to = path_text(targets[i]),
                               .exists = exists_no_follow(targets[i]),
                               .to_path = targets[i]});

    // All sixteen passes found a link, so the end was not reached. A true loop always lands here,
    // and so does a straight chain of sixteen links; with fifteen, the last pass still finds the
    // end.
    if (targets.size() == chain_limit)
        return make_ref({HealthState::cyclic, {}}, entry, store, std::move(hops), std::nullopt);
    if (!final_target) {
        // The detail names the first hop that is missing. If a leads to b and b to an absent c, b
        // exists as a link and the detail is c. When no hop is missing, for example because the
        // first target was refused, the entry itself is named.
        std::string detail = path_text(entry);
        for (const LinkHop& h : hops)
            if (!h.exists) {
                detail = h.to;
                break;
            }
        return make_ref({HealthState::broken, std::move(detail)}, entry, store, std::move(hops),
                        std::nullopt);
    }
    // The chain ends at something that exists but is no directory; the detail tells its real path.
    if (!is_dir_following(*final_target))
        return make_ref({HealthState::not_a_directory, identity(*final_target)}, entry, store,
                        std::move(hops), std::nullopt);
    if (scope::body(*final_target, roots))
        return make_ref({HealthState::linked, {}}, entry, store, std::move(hops),
                        identity_path(*final_target));
    // A directory that exists but fails the body check counts as broken. It gets no resolved path,
    // so group does not measure it.
    return make_ref({HealthState::broken, identity(*final_target)}, entry, store, std::move(hops),
                    std::nullopt);
}

// No value when the scope check refuses the store. A store that is accepted but absent is still
// returned, with `exists` false and zero counts, because a failed opendir just leaves the list of
// names empty.
std::optional<std::pair<StoreCandidate, std::vector<SkillRef>>> scan_store(
    const StoreIdentity& store, const std::vector<Path>& roots) {
    if (!scope::store(store.path, roots)) return std::nullopt;
    StoreCandidate c;
    c.path = path_text(store.path);
    c.agents = store.agents;
    c.scope = store.scope;
    c.origin = store.origin;
    c.exists = is_dir_following(store.path);
    c.can_be_main = store.scope == ConfigScope::user && store.origin == ConfigOrigin::shared;
    std::vector<SkillRef> refs;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(store.path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string_view n(e->d_name);
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
    }
    // Entries are classified on the pool (each one's checks are system calls of its own)
    // and counted in listing order.
    std::vector<std::optional<SkillRef>> classified(names.size());
    // Each task writes only the slot of its own index, and the names are no longer changed at this
    // point.
    tbb::parallel_for(std::size_t{0}, names.size(), [&](std::size_t i) {
        classified[i] = classify(store.path / names[i], store, roots);
    });
    for (std::optional<SkillRef>& ref : classified) {
        if (!ref) continue;
        ++c.total;
        switch (ref->health.state) {
            case HealthState::real_dir:
                ++c.real_dirs;
                break;
            case HealthState::linked:
                ++c.links;
                break;
            case HealthState::broken:
            case HealthState::cyclic:
            case HealthState::not_a_directory:
                // Faulty refs are all links, since classify drops a faulty plain entry, so total
                // equals links plus real_dirs and broken is a part of links. Three directories,
                // two good links and one dangling link give total 6, real_dirs 3, links 3, broken
                // 1.
                ++c.links;
                ++c.broken;
                break;
        }
        refs.push_back(std::move(*ref));
    }
    std::stable_sort(refs.begin(), refs.end(),
                     [](const SkillRef& a, const SkillRef& b) { return a.path < b.path; });
    return std::make_pair(std::move(c), std::move(refs));
}

// Refs come in the order of the stores and within each store by path. Refused stores leave neither
// a candidate nor refs.
std::pair<std::vector<StoreCandidate>, std::vector<SkillRef>> collect(
    const std::optional<Path>& workspace) {
    const std::vector<StoreIdentity> list = store_paths(workspace);
    const std::vector<Path> roots = scope::stores(workspace);
    std::vector<StoreCandidate> candidates;
    std::vector<SkillRef> refs;
    for (const StoreIdentity& s : list) {
        auto one = scan_store(s, roots);
        if (!one) continue;
        candidates.push_back(std::move(one->first));
        for (SkillRef& r : one->second) refs.push_back(std::move(r));
    }
    return {std::move(candidates), std::move(refs)};
}

// ---- Grouping ----

std::vector<std::string> body_paths(const std::vector<SkillRef>& refs) {
    // Distinct bodies only: a directory and a link to it resolve to the same text and give one
    // path. The directory test is repeated because the body may have disappeared since it was
    // classified.
    std::vector<std::string> out;
    for (const SkillRef& r : refs)
        if (healthy(r) && r.resolved_path && is_dir_following(*r.resolved_path))
            out.push_back(*r.resolved);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

SkillBody build_body(const Path& body, const std::vector<std::string>& store_paths) {
    SkillBody b;
    b.path = path_text(body);
    b.body_path = body;
    WalkRisk scanned;
    // Listing and risk scan share one walk, so each file's directory is visited once. A file the
    // scanner skipped makes the body truncated even if the list is complete.
    auto [files, truncated] = walk_body(body, &scanned);
    b.truncated = truncated || scanned.skipped;
    b.risk = scanned.level;
    b.files = files.size();
    std::uint64_t newest = 0;
    for (const SkillFile& f : files) {
        b.bytes += f.bytes;
        newest = std::max(newest, f.mtime_ms);
    }
    // Stays unset for a body without files, so the reply says null rather than the epoch.
    if (newest > 0) b.modified = newest;
    // The parent is compared as text with the store paths as they are listed; a body lying
    // directly in none of them has no store.
    if (const auto parent = util::parent_text(b.path))
        for (const std::string& s : store_paths)
            if (s == *parent) {
                b.store = s;
                break;
            }
    return b;
}

// Credits a ref with the agents of every healthy ref whose chain passes through it or ends at it.
// If claude's store links foo to a real foo in a shared store without agents, the shared ref
// starts with none and gains claude. Broken and cyclic refs lend their agents to nobody.
void fill_reached_by(std::vector<SkillRef>& refs) {
    std::vector<std::string> self;
    for (const SkillRef& r : refs) self.push_back(self_identity(r.entry));
    std::vector<std::vector<std::string>> reach(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (!healthy(refs[i])) continue;
        // Hops are written as self identities too, so a link in the middle of a chain matches its
        // own ref and not only the directory at the end.
        for (const LinkHop& h : refs[i].hops) reach[i].push_back(self_identity(h.to_path));
        if (refs[i].resolved) reach[i].push_back(*refs[i].resolved);
    }
    for (std::size_t r = 0; r < refs.size(); ++r) {
        std::vector<std::string> by = refs[r].agents;
        for (std::size_t l = 0; l < refs.size(); ++l) {
            if (!healthy(refs[l])) continue;
            if (std::find(reach[l].begin(), reach[l].end(), self[r]) == reach[l].end()) continue;
            for (const std::string& a : refs[l].agents)
                if (std::find(by.begin(), by.end(), a) == by.end()) by.push_back(a);
        }
        refs[r].reached_by = std::move(by);
    }
}

std::optional<std::string> primary_body(const std::vector<SkillRef>& refs,
                                        const std::vector<SkillBody>& bodies) {
    // The body most refs resolve to wins, then the one with more files, then the smaller path,
    // which makes the choice independent of the order of `bodies`. Two refs with 3 files beat one
    // ref with 50. No bodies, no primary.
    const SkillBody* best = nullptr;
    std::size_t best_count = 0;
    for (const SkillBody& b : bodies) {
        std::size_t count = 0;
        for (const SkillRef& r : refs)
            if (r.resolved && *r.resolved == b.path) ++count;
        const bool better = best == nullptr || count > best_count ||
                            (count == best_count && b.files > best->files) ||
                            (count == best_count && b.files == best->files && b.path < best->path);
        if (better) {
            best = &b;
            best_count = count;
        }
    }
    if (best == nullptr) return std::nullopt;
    return best->path;
}

std::vector<SkillEntry> group(const std::vector<SkillRef>& refs,
                              const std::vector<std::string>& store_paths) {
    std::map<std::string, std::vector<SkillRef>> by_name;
    for (const SkillRef& r : refs) by_name[leaf_name(r.entry)].push_back(r);

    // Every distinct body once, measured in parallel; the map is filled afterwards in
    // path order, so the answer does not depend on which measurement finished first.
    std::map<std::string, Path> wanted;
    for (const SkillRef& r : refs)
        if (healthy(r) && r.resolved_path) wanted.emplace(*r.resolved, *r.resolved_path);
    std::vector<std::pair<std::string, Path>> todo;
    for (const auto& [text, path] : wanted)
        if (is_dir_following(path)) todo.emplace_back(text, path);
    // Sized once and not resized afterwards, because `bodies` keeps pointers to its elements.
    std::vector<SkillBody> measured(todo.size());
    tbb::parallel_for(std::size_t{0}, todo.size(), [&](std::size_t i) {
        measured[i] = build_body(todo[i].second, store_paths);
    });
    std::map<std::string, const SkillBody*> bodies;
    for (std::size_t i = 0; i < todo.size(); ++i) bodies.emplace(todo[i].first, &measured[i]);

    // Each name's entry on the pool, into its own slot in name order.
    std::vector<std::pair<const std::string*, std::vector<SkillRef>*>> names;
    names.reserve(by_name.size());
    for (auto& [name, list] : by_name) names.emplace_back(&name, &list);
    std::vector<SkillEntry> out(names.size());
    // Each task empties the ref list of its own name and fills its own slot; `bodies` is only read
    // here, so tasks can share it.
    tbb::parallel_for(std::size_t{0}, names.size(), [&](std::size_t i) {
        SkillEntry& e = out[i];
        e.name = *names[i].first;
        e.refs = std::move(*names[i].second);
        // Only refs of this name are compared, so a link foo to a directory bar does not credit
        // bar's refs.
        fill_reached_by(e.refs);
        for (const std::string& p : body_paths(e.refs))
            if (auto it = bodies.find(p); it != bodies.end()) e.bodies.push_back(*it->second);
        bool two_hop = false, cyclic = false, broken = false;
        for (const SkillRef& r : e.refs) {
            // Counts any chain of two or more hops. A cyclic ref holds sixteen, so its skill gets
            // this badge as well.
            two_hop = two_hop || r.hops.size() > 1;
            cyclic = cyclic || r.health.state == HealthState::cyclic;
            // not_a_directory raises no badge, although scan_store counts it among the store's
            // broken refs.
            broken = broken || r.health.state == HealthState::broken;
        }
        // Two separate copies make a duplicate; one directory linked from several stores is a
        // single body and does not.
        if (e.bodies.size() >= 2) e.badges.push_back(SkillBadge::duplicate);
        if (two_hop) e.badges.push_back(SkillBadge::two_hop);
        if (cyclic) e.badges.push_back(SkillBadge::cyclic);
        if (broken) e.badges.push_back(SkillBadge::broken);
        for (const SkillBody& b : e.bodies) {
            e.risk = std::max(e.risk, b.risk);
            e.truncated = e.truncated || b.truncated;
        }
        if (const auto primary = primary_body(e.refs, e.bodies)) {
            for (const SkillBody& b : e.bodies)
                if (b.path == *primary) {
                    if (auto fm = read_frontmatter(b.body_path)) e.description = fm->description;
                    break;
                }
        }
    });
    return out;
}

// ---- The scan report ----

std::expected<void, std::string> validate_extra(const std::optional<Path>& workspace,
                                                const std::vector<std::string>& extra) {
    // Stops at the first path that fails and returns its error. Accepted are absolute paths and
    // those starting with "~/", after trimming; a lone "~" or a relative path is refused before
    // the scope check.
    if (extra.empty()) return {};
    const std::vector<Path> roots = scope::stores(workspace);
    for (const std::string& raw : extra) {
        const std::string_view t = util::trim(raw);
        if (t.empty()) return std::unexpected(std::string("Invalid Skill store"));
        Path p;
        if (t.starts_with("~/"))
            p = history::home_dir() / std::string(t.substr(2));
        else if (util::is_absolute_path(t))
            p = Path(std::string(t));
        else
            return std::unexpected(std::string("Invalid Skill store"));
        if (auto ok = scope::store(p, roots); !ok) return ok;
    }
    return {};
}

SkillScan scan(const std::optional<Path>& workspace) {
    SkillScan s;
    s.home = path_text(history::home_dir());
    s.default_main = path_text(default_main_store());
    auto [candidates, refs] = collect(workspace);
    std::vector<std::string> store_texts;
    for (const StoreCandidate& c : candidates) store_texts.push_back(c.path);
    s.skills = group(refs, store_texts);
    s.summary.total = s.skills.size();
    // A skill counts once under each of its badges, so these numbers can add up to more than the
    // total, which counts names.
    for (const SkillEntry& e : s.skills)
        for (SkillBadge b : e.badges) switch (b) {
                case SkillBadge::duplicate:
                    ++s.summary.duplicate;
                    break;
                case SkillBadge::two_hop:
                    ++s.summary.two_hop;
                    break;
                case SkillBadge::cyclic:
                    ++s.summary.cyclic;
                    break;
                case SkillBadge::broken:
                    ++s.summary.broken;
                    break;
            }
    const StoreCandidate* best = nullptr;
    for (const StoreCandidate& c : candidates) {
        // Only an existing shared user store with at least one real directory can be suggested.
        // The most real directories win, and a tie goes to the smaller path.
        if (!c.exists || !c.can_be_main || c.real_dirs == 0) continue;
        if (best == nullptr || c.real_dirs > best->real_dirs ||
            (c.real_dirs == best->real_dirs && c.path < best->path))
            best = &c;
    }
    // The fallback is not checked for existence. `best` points into `candidates`, so its path is
    // copied before the vector is moved.
    s.suggested_main = best != nullptr ? best->path : s.default_main;
    s.stores = std::move(candidates);
    return s;
}

std::expected<SkillScan, std::string> tools_scan_skills(const std::optional<std::string>& cwd,
                                                        const std::vector<std::string>& extra) {
    auto workspace = scope::project(cwd);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (auto ok = validate_extra(*workspace, extra); !ok) return std::unexpected(ok.error());
    return scan(*workspace);
}

// ---- One skill ----

std::expected<SkillDetail, std::string> tools_skill_detail(const std::string& name,
                                                           const std::optional<std::string>& cwd,
                                                           const std::vector<std::string>& extra) {
    // The name is checked before anything is read from disk.
    if (auto ok = scope::name(name); !ok) return std::unexpected(ok.error());
    auto workspace = scope::project(cwd);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (auto ok = validate_extra(*workspace, extra); !ok) return std::unexpected(ok.error());
    auto [candidates, refs] = collect(*workspace);
    std::vector<SkillRef> kept;
    // Filters by the same key group uses, so the grouping below yields exactly one entry.
    for (SkillRef& r : refs)
        if (leaf_name(r.entry) == name) kept.push_back(std::move(r));
    const auto missing = [&] { return std::unexpected(fmt::format("No skill named {}", name)); };
    if (kept.empty()) return missing();
    std::vector<std::string> store_texts;
    for (const StoreCandidate& c : candidates) store_texts.push_back(c.path);
    std::vector<SkillEntry> entries = group(kept, store_texts);
    if (entries.empty()) return missing();
    SkillEntry& e = entries.front();

    SkillDetail d;
    d.name = e.name;
    d.primary = primary_body(e.refs, e.bodies);
    if (d.primary) {
        // Ends up set, because primary_body returns the path of one of these same bodies.
        const SkillBody* body = nullptr;
        for (const SkillBody& b : e.bodies)
            if (b.path == *d.primary) body = &b;
        auto [files, truncated] = list_files(body->body_path);
        d.truncated = truncated;
        for (const SkillFile& f : files) {
            // The text path labels the file, while the native one locates it on disk; for a lossy
            // name the text could lead to another file.
            risk::FileScan s = risk::scan_file(f.path, body->body_path / f.native);
            if (s.skipped) d.truncated = true;
            for (risk::RiskFinding& finding : s.findings) d.findings.push_back(std::move(finding));
        }
        d.files = std::move(files);
        // Covers the primary body only, whereas the risk of a scan entry is the highest of all its
        // bodies.
        d.risk = risk::highest(d.findings);
        d.frontmatter = read_frontmatter(body->body_path);
    }
    // Moved last: the primary choice and the `body` pointer above read from these lists. A skill
    // with only broken refs still gets a reply, with its refs but no primary, files or findings.
    d.refs = std::move(e.refs);
    d.bodies = std::move(e.bodies);
    return d;
}

}  // namespace tools::skills
