/*
 * Switches skill links on and off, deletes skills or single bodies, and unlinks or repairs entries
 * in the managed stores. Each public operation finds the project and its stores, checks its
 * arguments against them, writes a request text, and passes run_sequence a callback that makes the
 * plan. The callbacks look at the disk when they are called and return a list of steps, or an
 * error that drops the whole list. Links and managed copies may be removed as entries, while real
 * content goes only through an explicit deletion step, placed after the steps that remove links to
 * it.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include "tools/path_probe.hpp"
#include "tools/record_fields.hpp"
#include "tools/scope.hpp"
#include "tools/skills.hpp"
#include "tools/skills_write.hpp"
#include "types/json_fields.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"

namespace tools::skills_write {

namespace {

using json = nlohmann::json;
using link::LinkExpectation;

// What an entry stands for: the end of its link chain, or the original of a managed copy.
// No value: a chain without end, or content that is no managed copy.
std::optional<Path> leads_to(const Path& entry) {
    // The link test comes first because the two cases are answered differently: a link by
    // following its chain, and anything else by asking for the original it was copied from.
    if (is_link(entry)) return link::resolve_chain(entry).resolved;
    return link::copy_original(entry);
}

// The removal of a link (live or dead) or managed copy at `entry`; no value when it is
// neither.
std::optional<Op> unlink_of(const Path& entry) {
    // The expectation names the end of the chain, not the next hop: for a -> b -> c the removal of
    // a expects c. A chain without an end is expected to be dead. Callers read an empty result as
    // real content and decide for themselves whether that is an error.
    if (is_link(entry)) {
        const auto chain = link::resolve_chain(entry);
        return Op::unlink(entry, chain.resolved ? LinkExpectation::pointing_at(*chain.resolved)
                                                : LinkExpectation::dead());
    }
    if (auto original = link::copy_original(entry))
        return Op::unlink(entry, LinkExpectation::pointing_at(*original));
    return std::nullopt;
}

// Wraps what fill writes in one JSON array. Switching off skill "x" in store "/s" without a body
// gives ["toggle","x","/s",null,false]. The inner block ends the writer before the text is
// returned.
std::string request_json(const std::function<void(util::json::Writer&)>& fill) {
    std::string out;
    {
        util::json::Writer w(out);
        w.begin_array();
        fill(w);
        w.end_array();
    }
    return out;
}

using record::field;

// Skills keyed by the scan of the managed stores.
std::expected<skills::SkillEntry, std::string> find_skill(const std::optional<Path>& workspace,
                                                          const std::string& name) {
    // The scan is made anew for each plan, so a skill that has gone since the request was made is
    // reported as missing. The match is moved out of the local scan result, which is discarded
    // anyway.
    skills::SkillScan scan = skills::scan(workspace);
    for (auto& s : scan.skills)
        if (s.name == name) return std::move(s);
    return std::unexpected(fmt::format("No such skill: {}", name));
}

// A body whose directory is named otherwise belongs to another skill that this name is an
// alias of (a link "x" to skill "y"): deleting "x" must never delete "y".
bool named_like(const Path& body, const std::string& name) {
    // The comparison is exact, including case, and a path without a last component matches no
    // name.
    const auto last = util::last_name(body.native());
    return last && *last == name;
}

}  // namespace

// ---- Toggling ----

std::expected<WriteReport, std::string> tools_toggle_skill(
    const std::string& name, const std::string& store, const std::optional<std::string>& body,
    bool on, bool dry_run, const std::optional<std::string>& cwd,
    const std::optional<std::string>& ticket) {
    auto project = scope::project(cwd);
    if (!project) return std::unexpected(std::move(project.error()));
    const auto stores = scope::stores(*project);
    if (auto ok = scope::name(name); !ok) return std::unexpected(ok.error());
    const Path store_path(store);
    if (auto ok = scope::store(store_path, stores); !ok) return std::unexpected(ok.error());
    // A body is needed just for switching on. When switching off, what the entry leads to is found
    // on disk, and a body that was passed has no part in the plan.
    if (on) {
        if (!body) return std::unexpected(std::string("Select an installed Skill"));
        if (auto ok = scope::body(Path(*body), stores); !ok) return std::unexpected(ok.error());
    }
    // The text carries the arguments that define the change. Leaving out dry_run and ticket gives
    // a dry run and its real run the same text.
    const std::string request = request_json([&](util::json::Writer& w) {
        w.string("toggle");
        w.string(name);
        w.string(store);
        body ? w.string(*body) : w.null();
        w.boolean(on);
    });
    const Path entry = store_path / name;
    return run_sequence(
        *project, stores, request,
        [&]() -> std::expected<PreparedPlan, std::string> {
            std::vector<Op> ops;
            // Both questions are needed to recognise a dead link: it reaches nothing but still
            // occupies the name. Neither being true means that the name is free.
            const bool reaches = exists_following(entry);
            const bool linked = is_link(entry);
            if (!on) {
                // An entry that is already gone gives an empty plan, so switching off twice is not
                // an error.
                if (!reaches && !linked) return PreparedPlan::make({}, {});
                // This covers live links, dead links and managed copies. What is left is a real
                // directory or file, which is refused.
                if (auto op = unlink_of(entry)) {
                    ops.push_back(std::move(*op));
                    return PreparedPlan::make(std::move(ops), {});
                }
                return std::unexpected(fmt::format(
                    "{} is real content, not a link — disabling must never delete content",
                    path_text(entry)));
            }
            // The body was found to be present before run_sequence was called, so it can be
            // dereferenced here. Its content is validated at planning time, before a link to it is
            // planned.
            const Path b(*body);
            if (auto ok = validate_body(b); !ok) return std::unexpected(ok.error());
            if (!reaches && !linked) {
                // The store directory may not exist yet, and the link cannot be created without
                // it, so this step goes before the link.
                if (!exists_following(store_path)) ops.push_back(Op::ensure_dir(store_path));
                ops.push_back(Op::link(entry, b));
                return PreparedPlan::make(std::move(ops), {});
            }
            // An entry that already ends at the wanted body needs no step. One that leads
            // elsewhere, or a dead link, is an error rather than being replaced;
            // tools_repair_links is the operation that redirects links.
            const auto chain = link::resolve_chain(entry);
            if (chain.resolved && link::same_path(*chain.resolved, b))
                return PreparedPlan::make({}, {});
            return std::unexpected(
                fmt::format("{} already exists and points somewhere else", path_text(entry)));
        },
        dry_run, ticket);
}

// ---- Deleting ----

std::expected<bool, std::string> decode_delete_options(const json& v) {
    if (auto form = record::check_form(v, "struct DeleteOptions", 1, 1, "1 element"); !form)
        return std::unexpected(std::move(form.error()));
    auto keep = field(v, 0, "keepBodies");
    if (!keep) return std::unexpected(keep.error());
    if (*keep == nullptr) return std::unexpected(std::string("missing field `keepBodies`"));
    if (!(*keep)->is_boolean())
        return std::unexpected(std::string("invalid type for `keepBodies`, expected a boolean"));
    return (*keep)->get<bool>();
}

// Removes the entries of a skill and, unless keep_bodies is set, the bodies that carry its name.
// If one entry is neither a link, a managed copy nor a known body, nothing is planned at all.
std::expected<WriteReport, std::string> tools_delete_skill(
    const std::string& name, bool keep_bodies, const std::optional<std::string>& cwd,
    const std::vector<std::string>& extra, bool dry_run, const std::optional<std::string>& ticket) {
    auto project = scope::project(cwd);
    if (!project) return std::unexpected(std::move(project.error()));
    const auto stores = scope::stores(*project);
    if (auto ok = skills::validate_extra(*project, extra); !ok) return std::unexpected(ok.error());
    if (auto ok = scope::name(name); !ok) return std::unexpected(ok.error());
    const std::string request = request_json([&](util::json::Writer& w) {
        w.string("delete");
        w.string(name);
        w.boolean(keep_bodies);
    });
    const auto workspace = *project;
    return run_sequence(
        *project, stores, request,
        [&]() -> std::expected<PreparedPlan, std::string> {
            auto skill = find_skill(workspace, name);
            if (!skill) return std::unexpected(skill.error());
            std::vector<Op> ops;
            // Links and copies are unlinked before any body is deleted, so the steps do not leave
            // a link pointing at a directory that has just gone.
            for (const auto& ref : skill->refs) {
                if (auto op = unlink_of(ref.entry)) {
                    ops.push_back(std::move(*op));
                    continue;
                }
                // An entry that is no link may be one of the skill's own bodies lying directly in
                // a store. It gets no step here, because whether it goes is decided by keep_bodies
                // below.
                bool content = false;
                for (const auto& b : skill->bodies)
                    if (link::same_path(ref.entry, b.body_path)) content = true;
                if (!content)
                    return std::unexpected(fmt::format(
                        "{} is neither a link nor known content — refusing to touch it", ref.path));
            }
            // The plan can consist of unlinks alone, either because the bodies are to be kept or
            // because they belong to a skill with another name.
            if (!keep_bodies)
                for (const auto& b : skill->bodies)
                    if (named_like(b.body_path, name)) ops.push_back(Op::delete_dir(b.body_path));
            return PreparedPlan::make(std::move(ops), {});
        },
        dry_run, ticket);
}

// Deletes one body of a skill together with the entries that lead to it; other bodies and their
// links remain.
std::expected<WriteReport, std::string> tools_delete_body(
    const std::string& name, const std::string& body, const std::optional<std::string>& cwd,
    const std::vector<std::string>& extra, bool dry_run, const std::optional<std::string>& ticket) {
    auto project = scope::project(cwd);
    if (!project) return std::unexpected(std::move(project.error()));
    const auto stores = scope::stores(*project);
    if (auto ok = skills::validate_extra(*project, extra); !ok) return std::unexpected(ok.error());
    if (auto ok = scope::name(name); !ok) return std::unexpected(ok.error());
    const Path b(body);
    if (auto ok = scope::body(b, stores); !ok) return std::unexpected(ok.error());
    const std::string request = request_json([&](util::json::Writer& w) {
        w.string("deleteBody");
        w.string(name);
        w.string(body);
    });
    const auto workspace = *project;
    return run_sequence(
        *project, stores, request,
        [&]() -> std::expected<PreparedPlan, std::string> {
            auto skill = find_skill(workspace, name);
            if (!skill) return std::unexpected(skill.error());
            // Two conditions must hold: the scan lists the body under this skill, and its
            // directory carries the skill's name. The first alone would let an alias delete the
            // content of the skill it points to.
            bool found = false;
            for (const auto& known : skill->bodies)
                if (link::same_path(known.body_path, b)) found = true;
            if (!found || !named_like(b, name))
                return std::unexpected(fmt::format(
                    "{} is not content of {} — refusing to delete it", path_text(b), name));
            std::vector<Op> ops;
            for (const auto& ref : skill->refs) {
                // Entries that end at another body are skipped, as are those that lead nowhere.
                // The body's own entry in a store is no link or copy, so it is skipped too and is
                // covered by the deletion below.
                const auto end = leads_to(ref.entry);
                if (!end || !link::same_path(*end, b)) continue;
                ops.push_back(Op::unlink(ref.entry, LinkExpectation::pointing_at(*end)));
            }
            // The deletion comes last so that the links are removed while their target still
            // exists, which is what their expectation states.
            ops.push_back(Op::delete_dir(b));
            return PreparedPlan::make(std::move(ops), {});
        },
        dry_run, ticket);
}

// ---- Unlinking and repairing ----

std::expected<RepairRequest, std::string> decode_repair_request(const json& v) {
    if (auto form = record::check_form(v, "struct RepairRequest", 2, 2, "2 elements"); !form)
        return std::unexpected(std::move(form.error()));
    RepairRequest r;
    auto path = field(v, 0, "path");
    if (!path) return std::unexpected(path.error());
    if (*path == nullptr) return std::unexpected(std::string("missing field `path`"));
    if (!(*path)->is_string())
        return std::unexpected(std::string("invalid type for `path`, expected a string"));
    r.path = (*path)->get<std::string>();
    auto action = field(v, 1, "action");
    if (!action) return std::unexpected(action.error());
    if (*action == nullptr) return std::unexpected(std::string("missing field `action`"));
    const json& a = **action;
    if (auto form = record::check_form(a, "enum RepairAction", 1, 2, "1 or 2 elements"); !form)
        return std::unexpected(std::move(form.error()));
    auto kind = field(a, 0, "kind");
    if (!kind) return std::unexpected(kind.error());
    if (*kind == nullptr) return std::unexpected(std::string("missing field `kind`"));
    if (!(*kind)->is_string())
        return std::unexpected(std::string("invalid type for `kind`, expected a string"));
    auto value = field(a, 1, "value");
    if (!value) return std::unexpected(value.error());
    // This is a reference into the caller's JSON, which outlives the function, so the kind is
    // compared without a copy.
    const auto& k = (*kind)->get_ref<const std::string&>();
    if (k == "relink") {
        if (*value == nullptr || !(*value)->is_string())
            return std::unexpected(
                std::string("invalid type for `value`, expected a string for relink"));
        // Only relink sets these members; for unlink the defaults of the request stand.
        r.relink = true;
        r.value = (*value)->get<std::string>();
    } else if (k == "unlink") {
        if (*value != nullptr && !(*value)->is_null())
            return std::unexpected(
                std::string("invalid type for `value`, expected null for unlink"));
    } else {
        return std::unexpected(fmt::format("unknown variant `{}`, expected `relink` or `unlink`",
                                           util::utf8_lossy(k)));
    }
    return r;
}

// Removes a single entry whether its link is live or dead, unlike the unlink action of
// tools_repair_links, which accepts dead links only. A managed copy may also be removed here, but
// other content is refused.
std::expected<WriteReport, std::string> tools_unlink_ref(const std::string& path, bool dry_run,
                                                         const std::optional<std::string>& cwd,
                                                         const std::optional<std::string>& ticket) {
    auto project = scope::project(cwd);
    if (!project) return std::unexpected(std::move(project.error()));
    const auto stores = scope::stores(*project);
    const Path p(path);
    // The path comes straight from the caller rather than being built from a store and a name, so
    // the whole path is checked here.
    if (auto ok = scope::entry(p, stores, true); !ok) return std::unexpected(ok.error());
    const std::string request = request_json([&](util::json::Writer& w) {
        w.string("unlink");
        w.string(path);
    });
    return run_sequence(
        *project, stores, request,
        [&]() -> std::expected<PreparedPlan, std::string> {
            if (auto op = unlink_of(p)) return PreparedPlan::make({std::move(*op)}, {});
            return std::unexpected(
                fmt::format("{} is not a link — refusing to remove real content", path_text(p)));
        },
        dry_run, ticket);
}

std::expected<WriteReport, std::string> tools_repair_links(
    const std::vector<RepairRequest>& items, bool dry_run, const std::optional<std::string>& cwd,
    const std::optional<std::string>& ticket) {
    auto project = scope::project(cwd);
    if (!project) return std::unexpected(std::move(project.error()));
    const auto stores = scope::stores(*project);
    // The batch is checked completely before planning starts. The value is looked at for relink
    // alone, because the unlink action does not use it.
    for (const RepairRequest& item : items) {
        if (auto ok = scope::entry(Path(item.path), stores, true); !ok)
            return std::unexpected(ok.error());
        if (item.relink)
            if (auto ok = scope::body(Path(item.value), stores); !ok)
                return std::unexpected(ok.error());
    }
    // The value is written just for relink, which matches what decode_repair_request accepts: an
    // unlink action has none.
    const std::string request = request_json([&](util::json::Writer& w) {
        using namespace types::fields;
        w.string("repair");
        w.begin_array();
        for (const RepairRequest& item : items) {
            w.begin_object();
            member(w, "path", item.path);
            w.key("action");
            w.begin_object();
            member(w, "kind", std::string_view(item.relink ? "relink" : "unlink"));
            if (item.relink) member(w, "value", item.value);
            w.end_object();
            w.end_object();
        }
        w.end_array();
    });
    return run_sequence(
        *project, stores, request,
        [&]() -> std::expected<PreparedPlan, std::string> {
            std::vector<Op> ops;
            for (const RepairRequest& item : items) {
                const Path p(item.path);
                // An entry must be either a link or a managed copy. Anything else fails the batch,
                // including the steps already collected for earlier items.
                const bool linked = is_link(p);
                std::optional<Path> original;
                if (!linked) original = link::copy_original(p);
                if (!linked && !original)
                    return std::unexpected(
                        fmt::format("{} is not a link — repair only touches links", path_text(p)));
                link::LinkChain chain;
                if (linked) {
                    chain = link::resolve_chain(p);
                } else {
                    // A copy counts as resolving to itself, with no hops. Thus the unlink action
                    // refuses it as still resolving, and relinking it to its own original is not
                    // taken for a finished state: a copy at /s/x of /m/x is replaced by a link to
                    // /m/x.
                    chain.resolved = p;
                }
                if (!item.relink) {
                    // A link that still works is refused here, so this action clears away dead
                    // links and nothing else.
                    if (chain.resolved)
                        return std::unexpected(fmt::format(
                            "{} still resolves to something — use relink instead of deleting it",
                            path_text(p)));
                    ops.push_back(Op::unlink(p, LinkExpectation::dead()));
                    continue;
                }
                const Path target(item.value);
                if (auto ok = validate_body(target); !ok) return std::unexpected(ok.error());
                // A link that reaches the target directly is left alone. A chain of two or more
                // hops that ends at the same target is still rebuilt, which makes it a direct
                // link.
                if (chain.hops.size() < 2 && chain.resolved &&
                    link::same_path(*chain.resolved, target))
                    continue;
                // The expectation describes what is there now, not the new target. For a copy it
                // must be the original, since the chain set up above names the copy itself; for a
                // link it is the end of its chain, or dead if there is none.
                LinkExpectation expect = LinkExpectation::dead();
                if (original)
                    expect = LinkExpectation::pointing_at(*original);
                else if (chain.resolved)
                    expect = LinkExpectation::pointing_at(*chain.resolved);
                // The old entry must go first, because the new link takes the same path.
                ops.push_back(Op::unlink(p, std::move(expect)));
                ops.push_back(Op::link(p, target));
            }
            return PreparedPlan::make(std::move(ops), {});
        },
        dry_run, ticket);
}

}  // namespace tools::skills_write
