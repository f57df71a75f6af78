#include "agents/claude/slash_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "history/roots.hpp"
#include "util/json_value.hpp"
#include "util/path_text.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace fs = std::filesystem;

namespace {

// Command and skill files are a few kilobytes; anything past this is not one.
constexpr std::size_t kMaxMarkdownBytes = std::size_t{4} << 20;
// The plugin list and the settings are small documents too.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;
constexpr std::size_t kDescChars = 200;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view skip_boms(std::string_view text) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

// Splits at LF; a CR before the LF is dropped; a last line without LF counts.
class Lines {
  public:
    explicit Lines(std::string_view text) : rest_(text) {}
    bool next(std::string_view& line) {
        if (done_) return false;
        const std::size_t lf = rest_.find('\n');
        if (lf == std::string_view::npos) {
            line = rest_;
            done_ = true;
            if (line.empty()) return false;
        } else {
            line = rest_.substr(0, lf);
            rest_.remove_prefix(lf + 1);
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        return true;
    }

  private:
    std::string_view rest_;
    bool done_ = false;
};

std::string fold_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const util::Utf8Char ch = util::decode_utf8(text, pos);
        const std::size_t len = ch.len == 0 ? 1 : ch.len;
        if (ch.valid && util::is_white_space(ch.cp)) {
            if (!in_run) out.push_back(' ');
            in_run = true;
        } else {
            out.append(text.substr(pos, len));
            in_run = false;
        }
        pos += len;
    }
    return out;
}

std::string_view strip_quotes(std::string_view value) {
    while (!value.empty() && (value.front() == '\'' || value.front() == '"'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    return util::trim(value);
}

std::optional<std::string> read_utf8(const fs::path& file) {
    auto bytes = util::read_small_file(file, kMaxMarkdownBytes);
    if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

nlohmann::json read_config(const fs::path& file) {
    auto bytes = util::read_small_file(file, kMaxConfigBytes);
    if (!bytes) return nlohmann::json::object();
    auto value = util::json::parse_value(*bytes);
    return value ? std::move(*value) : nlohmann::json::object();
}

struct DirEntry {
    std::string name;
    fs::path path;
};

// The entries of a directory in name order (so that which of two equal names wins does not
// depend on the file system's order); nothing when it cannot be listed.
std::vector<DirEntry> list_dir(const fs::path& dir) {
    std::vector<DirEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back({it->path().filename().native(), it->path()});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

// stat(2), links followed.
std::optional<struct stat> stat_followed(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

void scan_commands(const fs::path& dir, const fs::path& root, std::string_view source,
                   const std::optional<std::string>& group,
                   const std::optional<std::string>& plugin, std::vector<types::SlashCommand>& out,
                   std::set<std::string>& seen, Visited& visited) {
    // A directory reached again through a link (a cycle, or two links to one place) is
    // scanned once.
    const auto self = stat_followed(dir);
    if (!self || !S_ISDIR(self->st_mode)) return;
    if (!visited.emplace(self->st_dev, self->st_ino).second) return;

    for (const DirEntry& entry : list_dir(dir)) {
        const auto st = stat_followed(entry.path);
        if (st && S_ISDIR(st->st_mode)) {
            scan_commands(entry.path, root, source, group, plugin, out, seen, visited);
            continue;
        }
        const auto ext = util::extension_of(entry.path.native());
        if (!ext || *ext != "md") continue;
        std::string relative = entry.path.lexically_relative(root).native();
        if (relative.size() >= 3) relative.resize(relative.size() - 3);  // ".md"
        relative = util::utf8_lossy(relative);
        std::replace(relative.begin(), relative.end(), '/', ':');
        if (relative.empty()) continue;
        std::string name = plugin ? *plugin + ":" + relative : relative;
        if (!seen.insert(name).second) continue;

        const Frontmatter front = read_frontmatter(entry.path);
        std::optional<std::string> hint;
        if (const auto it = front.find("argument-hint"); it != front.end() && !it->second.empty()) {
            hint = cap_desc(it->second);
        }
        types::SlashCommand command;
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

int source_rank(std::string_view source) {
    if (source == "project") return 0;
    if (source == "user") return 1;
    return 2;
}

struct Plugin {
    std::string name;
    std::string install_path;
};

std::vector<Plugin> installed_plugins(std::string_view workspace, const fs::path& home) {
    const nlohmann::json installed =
        read_config(home / ".claude" / "plugins" / "installed_plugins.json");
    const nlohmann::json settings = read_config(home / ".claude" / "settings.json");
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
                if (project != install.end() && project->is_string() &&
                    project->get_ref<const std::string&>() == workspace) {
                    chosen = &install;
                    break;
                }
            }
        }
        if (is_enabled && chosen == nullptr && !installs.empty()) chosen = &installs.front();
        if (chosen == nullptr || !chosen->is_object()) continue;
        const auto path = chosen->find("installPath");
        if (path == chosen->end() || !path->is_string()) continue;
        const std::string& id = it.key();
        plugins.push_back({id.substr(0, id.find('@')), path->get<std::string>()});
    }
    return plugins;
}

}  // namespace

Frontmatter parse_frontmatter(std::string_view text) {
    Frontmatter map;
    text = skip_boms(text);
    if (text.size() < 3 || !text.starts_with("---")) return map;
    const std::size_t first_lf = text.find('\n');
    if (first_lf == std::string_view::npos) return map;

    std::vector<std::string_view> lines;
    {
        Lines reader(text.substr(first_lf + 1));
        std::string_view line;
        while (reader.next(line)) {
            if (util::trim(line) == "---") break;
            lines.push_back(line);
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = util::trim(line.substr(0, colon));
        if (key.empty() || key.starts_with('#')) continue;
        const std::string_view value = util::trim(line.substr(colon + 1));
        if (value.starts_with('|') || value.starts_with('>')) {
            std::string joined;
            bool first = true;
            while (i + 1 < lines.size()) {
                const std::string_view next = lines[i + 1];
                if (!next.empty() && next.front() != ' ' && next.front() != '\t') break;
                ++i;
                if (!first) joined.push_back(' ');
                joined.append(util::trim(next));
                first = false;
            }
            map.insert_or_assign(std::string(key), fold_white_space(joined));
            continue;
        }
        map.insert_or_assign(std::string(key), std::string(strip_quotes(value)));
    }
    return map;
}

Frontmatter read_frontmatter(const fs::path& file) {
    const auto text = read_utf8(file);
    return text ? parse_frontmatter(*text) : Frontmatter{};
}

std::optional<std::string> md_description(const fs::path& file) {
    const auto text = read_utf8(file);
    if (!text) return std::nullopt;
    const Frontmatter front = parse_frontmatter(*text);
    if (auto it = front.find("description"); it != front.end() && !it->second.empty()) {
        return cap_desc(it->second);
    }
    std::string_view body = skip_boms(*text);
    if (body.starts_with("---")) {
        const std::size_t first_lf = body.find('\n');
        if (first_lf == std::string_view::npos) {
            body = {};
        } else {
            std::string_view rest = body.substr(first_lf + 1);
            // Without a closing line the body is the whole text, opening line included.
            std::size_t offset = 0;
            while (offset <= rest.size()) {
                const std::size_t lf = rest.find('\n', offset);
                const std::size_t end = lf == std::string_view::npos ? rest.size() : lf;
                std::string_view line = rest.substr(offset, end - offset);
                if (line.ends_with('\r')) line.remove_suffix(1);
                if (util::trim(line) == "---") {
                    body = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
                    break;
                }
                if (lf == std::string_view::npos) break;
                offset = lf + 1;
            }
        }
    }
    Lines reader(body);
    std::string_view line;
    while (reader.next(line)) {
        const std::string_view trimmed = util::trim(line);
        if (trimmed.empty() || trimmed.starts_with('#')) continue;
        return cap_desc(trimmed);
    }
    return std::nullopt;
}

std::string cap_desc(std::string_view text) {
    const std::string_view trimmed = util::trim(text);
    if (util::char_count(trimmed) <= kDescChars) return std::string(trimmed);
    std::string out(util::take_chars(trimmed, kDescChars));
    out += "…";
    return out;
}

std::string prettify_name(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '-' && text[i] != '_' && text[i] != ' ') continue;
        const std::string_view piece = text.substr(start, i - start);
        start = i + 1;
        if (piece.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        const util::Utf8Char first = util::decode_utf8(piece, 0);
        const std::size_t len = first.len == 0 ? 1 : first.len;
        out +=
            first.valid ? util::to_upper(piece.substr(0, len)) : std::string(piece.substr(0, len));
        out.append(piece.substr(len));
    }
    return out;
}

std::optional<std::string> project_basename(std::string_view path) {
    const auto name = util::last_name(path);
    if (!name || name->empty()) return std::nullopt;
    return util::utf8_lossy(*name);
}

void scan_commands_dir(const fs::path& dir, const fs::path& root, std::string_view source,
                       const std::optional<std::string>& group,
                       const std::optional<std::string>& plugin,
                       std::vector<types::SlashCommand>& out, std::set<std::string>& seen) {
    Visited visited;
    scan_commands(dir, root, source, group, plugin, out, seen, visited);
}

void scan_skills_dir(const fs::path& dir, std::string_view source,
                     const std::optional<std::string>& group,
                     const std::optional<std::string>& plugin,
                     std::vector<types::SlashCommand>& out, std::set<std::string>& seen) {
    for (const DirEntry& entry : list_dir(dir)) {
        const auto st = stat_followed(entry.path);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        const fs::path skill_file = entry.path / "SKILL.md";
        const auto file_st = stat_followed(skill_file);
        if (!file_st || !S_ISREG(file_st->st_mode)) continue;

        const Frontmatter front = read_frontmatter(skill_file);
        std::string skill_name;
        if (auto it = front.find("name"); it != front.end() && !it->second.empty()) {
            skill_name = it->second;
        } else {
            skill_name = util::utf8_lossy(entry.name);
        }
        if (skill_name.empty()) continue;
        std::string name = plugin ? *plugin + ":" + skill_name : skill_name;
        if (!seen.insert(name).second) continue;

        std::string description;
        if (auto it = front.find("description"); it != front.end() && !it->second.empty()) {
            description = cap_desc(it->second);
        } else {
            description = md_description(skill_file).value_or("");
        }
        types::SlashCommand skill;
        skill.name = std::move(name);
        skill.label = prettify_name(skill_name);
        skill.description = std::move(description);
        skill.kind = "skill";
        skill.source = std::string(source);
        skill.group = group;
        out.push_back(std::move(skill));
    }
}

std::vector<types::SlashCommand> chat_slash_commands(std::string_view workspace) {
    std::vector<types::SlashCommand> list;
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
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        const bool a_cmd = a.entry.kind == "command";
        const bool b_cmd = b.entry.kind == "command";
        if (a_cmd != b_cmd) return a_cmd;
        const int ra = source_rank(a.entry.source);
        const int rb = source_rank(b.entry.source);
        if (ra != rb) return ra < rb;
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
