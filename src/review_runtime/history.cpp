/*
 * Builds the history route, maps report replies to JSON or a code, tests prompt versions, and
 * labels stored reviews with titles and project names from the local agent listings. The labelling
 * first filters the requested paths, then walks the projects of the agent's source and removes
 * each path from the wanted set as it is found. That set decides which sessions are reported and
 * when the walk can stop. The functions here keep no state between calls.
 */
#include "review_runtime/history.hpp"

#include <limits>
#include <set>
#include <unordered_set>

#include "agents/source.hpp"
#include "history/sandbox.hpp"
#include "review_runtime/transport.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"

namespace review_runtime::reports {

namespace {

// application/x-www-form-urlencoded, byte by byte.
void form_encode(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : text) {
        // Where char is signed, a byte above 127 would be negative and c >> 4 would index outside
        // the digits. As unsigned, the byte 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// The name of a project as the reports screen shows it.
std::string project_name(const types::ProjectInfo& project, const std::set<std::string>& keys) {
    // The worktree name is used only if the parent directory is itself a listed project; otherwise
    // the last component of the display path serves as the name.
    if (project.parent_dir_name && keys.contains(*project.parent_dir_name) && project.worktree_name)
        return *project.worktree_name;
    std::string_view display = project.display_path;
    std::string_view last;
    std::size_t start = 0;
    // The loop takes one step past the end so that the last component is closed like the others.
    // Empty pieces are skipped, so "/home/me/app/" still gives "app".
    for (std::size_t i = 0; i <= display.size(); ++i) {
        if (i == display.size() || display[i] == '/' || display[i] == '\\') {
            if (i > start) last = display.substr(start, i - start);
            start = i + 1;
        }
    }
    // A path made of separators alone, such as "/", has no component and is shown whole.
    return std::string(last.empty() ? display : last);
}

}  // namespace

std::string history_path(std::optional<std::pair<std::string_view, std::string_view>> scope,
                         std::optional<std::uint32_t> offset, std::optional<std::uint32_t> limit) {
    std::string out = "/api/reviews";
    char sep = '?';
    // The separator changes after the first pair, whichever that is: offset 20 and limit 10
    // without a scope give "/api/reviews?offset=20&limit=10".
    const auto pair = [&](std::string_view name, std::string_view value) {
        out += sep;
        sep = '&';
        form_encode(out, name);
        out += '=';
        form_encode(out, value);
    };
    if (scope) {
        pair("agent", scope->first);
        pair("sessionPath", scope->second);
    }
    if (offset) pair("offset", std::to_string(*offset));
    if (limit) pair("limit", std::to_string(*limit));
    return out;
}

std::expected<nlohmann::json, std::string> report_reply(std::uint16_t status,
                                                        std::string_view body) {
    // Bounded in depth like every value from outside: the answer is written out again.
    auto value = service_reply<nlohmann::json>(
        status, body, [](std::string_view text) { return util::json::parse_value_exact(text); });
    // A 404 that carries another code keeps that code; just the general one is replaced.
    if (!value && status == 404 && value.error() == runtime_unavailable)
        return std::unexpected(std::string(upgrade_required));
    return value;
}

bool is_execution_review(const nlohmann::json& review) {
    if (!review.is_object()) return false;
    const auto it = review.find("promptVersion");
    // The type test must come before get_ref, which throws when the value is not a string.
    return it != review.end() && it->is_string() &&
           it->get_ref<const std::string&>().starts_with("execution-");
}

// "execution-2-a" and "execution-+3-a" pass. "execution-1-a" is too low, and "execution-2" fails
// because the dash after the number is required.
bool supports_task_review(std::string_view version) {
    constexpr std::string_view prefix = "execution-";
    if (!version.starts_with(prefix)) return false;
    std::string_view rest = version.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view number = rest.substr(0, dash);
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) return false;
    std::uint64_t value = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps value below 2^32, so the next multiplication by ten
        // cannot overflow 64 bits. A larger number is rejected, not wrapped.
        if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    }
    return value >= 2;
}

std::string to_json(const std::vector<ReviewSessionMetadata>& items) {
    std::string out;
    {
        util::json::Writer w(out);
        w.begin_array();
        for (const auto& item : items) {
            w.begin_object();
            w.key("path");
            w.string(item.path);
            w.key("title");
            w.string(item.title);
            w.key("project");
            w.string(item.project);
            w.key("projectPath");
            w.string(item.project_path);
            w.end_object();
        }
        w.end_array();
    }
    return out;
}

std::expected<std::vector<ReviewSessionMetadata>, std::string> review_history_metadata(
    std::string_view agent, std::span<const std::string> paths) {
    if (paths.size() > 60) return std::unexpected(std::string("INVALID_REQUEST"));
    if (agent != "claude" && agent != "codex")
        return std::unexpected("Unknown agent: " + std::string(agent));
    auto source = agents::source(agent);
    if (!source) return std::unexpected(source.error());

    std::unordered_set<std::string> wanted;
    // Paths that fail validation are dropped without an error, and duplicates collapse in the set.
    for (const auto& path : paths)
        if (history::validate_history_path(agent, path)) wanted.insert(path);
    std::vector<ReviewSessionMetadata> out;
    // With nothing left to look for, the listings are not touched and the empty result is a
    // success.
    if (wanted.empty()) return out;

    auto projects = (*source)->list_projects(true, true);
    if (!projects) return std::unexpected(projects.error());
    std::set<std::string> keys;
    // The key set must be complete before the first name is made, since a project may be listed
    // ahead of its parent.
    for (const auto& p : *projects) keys.insert(p.dir_name);
    for (const auto& project : *projects) {
        const std::string name = project_name(project, keys);
        auto page = (*source)->list_sessions(project.dir_name, 0,
                                             std::numeric_limits<std::uint64_t>::max(), true, true);
        // A project whose sessions cannot be listed is passed over and its paths stay out of the
        // result, whereas a failed project listing above fails the whole call.
        if (!page) continue;
        for (const auto& session : page->sessions) {
            // erase returns 0 for a session that was not asked for or was already reported, so a
            // path listed under two projects appears once, with the label of the first.
            if (wanted.erase(session.path) == 0) continue;
            out.push_back({session.path, session.title, name, project.display_path});
        }
        if (wanted.empty()) break;
    }
    return out;
}

}  // namespace review_runtime::reports
