/*
 * Gathers the commands and skills a chat in one workspace can offer and returns them as one sorted
 * list. Configuration under the home directory first yields the installed plugins that apply to
 * the workspace. Command directories are then walked in the order project, user, plugins, followed
 * by skill directories in the same order, all appending to one vector. A set of names shared by
 * the command scans lets the first finder of a name keep it, so the scan order decides precedence.
 * Sorting comes last and affects only presentation.
 */
#include "agents/claude/slash_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "agents/skill_files.hpp"
#include "history/roots.hpp"
#include "util/json_value.hpp"
#include "util/path_text.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace fs = std::filesystem;
using skill_files::cap_desc;
using skill_files::DirEntry;
using skill_files::Frontmatter;
using skill_files::list_dir;
using skill_files::md_description;
using skill_files::prettify_name;
using skill_files::project_basename;
using skill_files::read_frontmatter;
using skill_files::scan_skills_dir;
using skill_files::stat_followed;

namespace {

// The plugin list and the settings are small documents.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

// A failed read or parse gives an empty object, so later lookups simply find nothing. Valid JSON
// of another type, such as an array, is returned as it is, which is why callers test is_object()
// before find().
nlohmann::json read_config(const fs::path& file) {
    auto bytes = util::read_small_file(file, kMaxConfigBytes);
    if (!bytes) return nlohmann::json::object();
    auto value = util::json::parse_value(*bytes);
    return value ? std::move(*value) : nlohmann::json::object();
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

// Recurses with `root` unchanged, so a nested file's name carries its whole path below the root.
// `seen` and `visited` are shared by every level of the recursion.
void scan_commands(const fs::path& dir, const fs::path& root, std::string_view source,
                   const std::optional<std::string>& group,
                   const std::optional<std::string>& plugin, std::vector<types::SlashCommand>& out,
                   std::set<std::string>& seen, Visited& visited) {
    // A directory reached again through a link (a cycle, or two links to one place) is
    // scanned once.
    const auto self = stat_followed(dir);
    if (!self || !S_ISDIR(self->st_mode)) return;
    // Device and inode identify the directory itself, so two different paths to it count as one.
    // Marking it before the loop is what ends a link cycle: the inner visit finds the pair already
    // present and returns.
    if (!visited.emplace(self->st_dev, self->st_ino).second) return;

    for (const DirEntry& entry : list_dir(dir)) {
        const auto st = stat_followed(entry.path);
        if (st && S_ISDIR(st->st_mode)) {
            scan_commands(entry.path, root, source, group, plugin, out, seen, visited);
            continue;
        }
        const auto ext = util::extension_of(entry.path.native());
        if (!ext || *ext != "md") continue;
        // Purely textual, so a linked directory contributes the link's own name. With root
        // "commands", the file "commands/git/commit.md" becomes "git/commit.md", then
        // "git/commit", then "git:commit"; for a plugin "tools" the final name is
        // "tools:git:commit".
        std::string relative = entry.path.lexically_relative(root).native();
        if (relative.size() >= 3) relative.resize(relative.size() - 3);  // ".md"
        relative = util::utf8_lossy(relative);
        std::replace(relative.begin(), relative.end(), '/', ':');
        if (relative.empty()) continue;
        std::string name = plugin ? *plugin + ":" + relative : relative;
        // Checked before the file is opened, so a duplicate costs no read. A project file
        // "tools/x.md" and the file "x.md" of a plugin "tools" both give "tools:x"; the project is
        // scanned first and wins.
        if (!seen.insert(name).second) continue;

        const Frontmatter front = read_frontmatter(entry.path);
        std::optional<std::string> hint;
        if (const auto it = front.find("argument-hint"); it != front.end() && !it->second.empty()) {
            hint = cap_desc(it->second);
        }
        types::SlashCommand command;
        // The label must be built before the next line moves `name` away.
        command.label = "/" + name;
        command.name = std::move(name);
        command.description = md_description(entry.path).value_or("");
        command.kind = "command";
        command.source = std::string(source);
        command.group = group;
        command.argument_hint = std::move(hint);
        out.push_back(std::move(command));
    }
}

// Any source other than project and user, which here means plugin, sorts last.
int source_rank(std::string_view source) {
    if (source == "project") return 0;
    if (source == "user") return 1;
    return 2;
}

struct Plugin {
    std::string name;
    std::string install_path;
};

// Picks at most one install per plugin. A plugin enabled in the user's settings uses its
// user-scoped install, or failing that its first one; any other plugin counts only if one of its
// installs was made for this very workspace.
std::vector<Plugin> installed_plugins(std::string_view workspace, const fs::path& home) {
    const nlohmann::json installed =
        read_config(home / ".claude" / "plugins" / "installed_plugins.json");
    const nlohmann::json settings = read_config(home / ".claude" / "settings.json");
    // Points into `settings`, which therefore has to outlive the loop below.
    const nlohmann::json* enabled = nullptr;
    if (settings.is_object()) {
        if (auto it = settings.find("enabledPlugins"); it != settings.end() && it->is_object()) {
            enabled = &*it;
        }
    }
    std::vector<Plugin> plugins;
    if (!installed.is_object()) return plugins;
    const auto list = installed.find("plugins");
    if (list == installed.end() || !list->is_object()) return plugins;
    // The map keeps the identifiers in byte order.
    for (auto it = list->begin(); it != list->end(); ++it) {
        const nlohmann::json& installs = it.value();
        if (!installs.is_array()) continue;
        bool is_enabled = false;
        if (enabled != nullptr) {
            if (auto flag = enabled->find(it.key()); flag != enabled->end()) {
                // A flag that is absent, false or not a boolean leaves the plugin to the project
                // path match below.
                is_enabled = flag->is_boolean() && flag->get<bool>();
            }
        }
        const nlohmann::json* chosen = nullptr;
        for (const nlohmann::json& install : installs) {
            if (!install.is_object()) continue;
            if (is_enabled) {
                auto scope = install.find("scope");
                if (scope != install.end() && scope->is_string() && *scope == "user") {
                    chosen = &install;
                    break;
                }
            } else {
                auto project = install.find("projectPath");
                // The texts are compared exactly: "/work/app/" does not match the workspace
                // "/work/app".
                if (project != install.end() && project->is_string() &&
                    project->get_ref<const std::string&>() == workspace) {
                    chosen = &install;
                    break;
                }
            }
        }
        // The first install may be something other than an object, hence the type check that
        // follows.
        if (is_enabled && chosen == nullptr && !installs.empty()) chosen = &installs.front();
        if (chosen == nullptr || !chosen->is_object()) continue;
        const auto path = chosen->find("installPath");
        if (path == chosen->end() || !path->is_string()) continue;
        const std::string& id = it.key();
        // "fmt@market" gives "fmt"; without an '@', find() returns npos and substr() keeps the
        // whole identifier.
        plugins.push_back({id.substr(0, id.find('@')), path->get<std::string>()});
    }
    return plugins;
}

}  // namespace

void scan_commands_dir(const fs::path& dir, const fs::path& root, std::string_view source,
                       const std::optional<std::string>& group,
                       const std::optional<std::string>& plugin,
                       std::vector<types::SlashCommand>& out, std::set<std::string>& seen) {
    // Fresh for each call, while `seen` belongs to the caller: a directory reachable from two
    // scans is walked in both, and only the names prevent duplicates.
    Visited visited;
    scan_commands(dir, root, source, group, plugin, out, seen, visited);
}

std::vector<types::SlashCommand> chat_slash_commands(std::string_view workspace) {
    std::vector<types::SlashCommand> list;
    // Commands and skills have separate name sets, so a skill may share its name with a command
    // and both are listed.
    std::set<std::string> command_names;
    std::set<std::string> skill_names;
    const std::optional<std::string> project_group = project_basename(workspace);
    const fs::path home = history::home_dir();
    const fs::path ws{std::string(workspace)};
    const std::vector<Plugin> plugins = installed_plugins(workspace, home);
    const std::optional<std::string> none;

    const fs::path project_commands = ws / ".claude" / "commands";
    scan_commands_dir(project_commands, project_commands, "project", project_group, none, list,
                      command_names);
    const fs::path user_commands = home / ".claude" / "commands";
    scan_commands_dir(user_commands, user_commands, "user", none, none, list, command_names);
    for (const Plugin& plugin : plugins) {
        const fs::path dir = fs::path(plugin.install_path) / "commands";
        scan_commands_dir(dir, dir, "plugin", prettify_name(plugin.name), plugin.name, list,
                          command_names);
    }

    scan_skills_dir(ws / ".claude" / "skills", "project", project_group, none, list, skill_names);
    scan_skills_dir(ws / ".agents" / "skills", "project", project_group, none, list, skill_names);
    scan_skills_dir(home / ".claude" / "skills", "user", none, none, list, skill_names);
    scan_skills_dir(home / ".agents" / "skills", "user", none, none, list, skill_names);
    for (const Plugin& plugin : plugins) {
        scan_skills_dir(fs::path(plugin.install_path) / "skills", "plugin",
                        prettify_name(plugin.name), plugin.name, list, skill_names);
    }

    // Holds the lower-cased label beside its entry, so it is computed once and not in every
    // comparison.
    struct Keyed {
        types::SlashCommand entry;
        std::string lower_label;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(list.size());
    for (auto& entry : list) {
        std::string lower = util::to_lower(entry.label);
        keyed.push_back({std::move(entry), std::move(lower)});
    }
    // Stable, so entries that tie on every key, such as "/Fix" and "/fix" from one source and
    // group, stay in scan order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        const bool a_cmd = a.entry.kind == "command";
        const bool b_cmd = b.entry.kind == "command";
        if (a_cmd != b_cmd) return a_cmd;
        const int ra = source_rank(a.entry.source);
        const int rb = source_rank(b.entry.source);
        if (ra != rb) return ra < rb;
        // When just one of the two has a group, the one without it goes first; past this line both
        // have one or neither does.
        if (a.entry.group.has_value() != b.entry.group.has_value()) return !a.entry.group;
        if (a.entry.group && *a.entry.group != *b.entry.group)
            return *a.entry.group < *b.entry.group;
        return a.lower_label < b.lower_label;
    });
    std::vector<types::SlashCommand> sorted;
    sorted.reserve(keyed.size());
    for (auto& k : keyed) sorted.push_back(std::move(k.entry));
    return sorted;
}

}  // namespace agents::claude
