#include "agents/claude/subagents.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "history/roots.hpp"
#include "history/sandbox.hpp"
#include "util/io.hpp"
#include "util/json_members.hpp"
#include "util/line_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace agents::claude {

namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
}

std::optional<std::string> real_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::vector<std::string_view> split_components(std::string_view rest) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at <= rest.size()) {
        const std::size_t slash = rest.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
        out.push_back(rest.substr(at, end - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return out;
}

// Where the parent's children live, and the session they must name.
struct ChildPlace {
    std::string dir;
    std::string session_id;
};

std::optional<ChildPlace> child_place(const std::string& root, const std::string& parent) {
    if (parent.size() <= root.size() + 1 || parent.compare(0, root.size(), root) != 0 ||
        (root != "/" && parent[root.size()] != '/')) {
        return std::nullopt;
    }
    const std::string_view rest =
        std::string_view(parent).substr(root == "/" ? 1 : root.size() + 1);
    const auto parts = split_components(rest);
    const std::string base = root == "/" ? std::string() : root;
    if (parts.size() == 2) {
        const std::string stem = fs::path(std::string(parts[1])).stem().native();
        if (!util::is_valid_utf8(stem)) return std::nullopt;
        return ChildPlace{base + "/" + std::string(parts[0]) + "/" + stem + "/subagents", stem};
    }
    if (parts.size() == 4 && parts[2] == "subagents" && parts[3].starts_with("agent-")) {
        if (!util::is_valid_utf8(parts[1])) return std::nullopt;
        return ChildPlace{
            base + "/" + std::string(parts[0]) + "/" + std::string(parts[1]) + "/subagents",
            std::string(parts[1])};
    }
    return std::nullopt;
}

bool carries(const nlohmann::json& record, const char* key, const std::string& value) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The first user or assistant record must name the session and the agent, as
// a sidechain. Lines that are not JSON are skipped; a line that cannot be read
// ends the search. Only the four members looked at are built from a line.
bool first_record_matches(int fd, const std::string& session_id, const std::string& agent_id) {
    static const util::json::MemberFilter kMembers{"type", "isSidechain", "sessionId", "agentId"};
    util::LineReader lines(fd, 64 * 1024);
    while (const auto raw = lines.next()) {
        // A damaged line is read as the transcript reads it: repaired, not refused.
        const auto repaired = util::repair_json_text(*raw);
        const auto record = kMembers.parse(repaired ? std::string_view(*repaired) : *raw);
        if (!record || !record->is_object()) continue;
        const auto type = record->find("type");
        if (type != record->end() && type->is_string() &&
            (*type == "user" || *type == "assistant")) {
            const auto side = record->find("isSidechain");
            return carries(*record, "sessionId", session_id) &&
                   carries(*record, "agentId", agent_id) && side != record->end() &&
                   side->is_boolean() && side->get<bool>();
        }
    }
    return false;
}

// Every file-system check that confirms the child; the child's path on success.
std::optional<std::string> verified_child(std::string_view parent_path, std::string_view agent_id) {
    const auto root = history::source_root("claude");
    if (!root) return std::nullopt;
    if (!is_agent_identity(agent_id)) return std::nullopt;
    const auto canonical_root = real_path(root->native());
    const auto canonical_parent = real_path(std::string(parent_path));
    if (!canonical_root || !canonical_parent) return std::nullopt;
    const auto place = child_place(*canonical_root, *canonical_parent);
    if (!place) return std::nullopt;

    const std::string child = place->dir + "/agent-" + std::string(agent_id) + ".jsonl";
    if (child == *canonical_parent) return std::nullopt;
    if (real_path(child) != child) return std::nullopt;
    // Opened without following any link, and only as a regular file.
    auto fd = history::open_approved(fs::path(child));
    if (!fd) return std::nullopt;
    if (!first_record_matches(fd->get(), place->session_id, std::string(agent_id))) {
        return std::nullopt;
    }
    return child;
}

bool links_child(const std::vector<types::Msg>& messages, std::string_view agent_id) {
    for (const types::Msg& m : messages) {
        for (const types::Block& b : m.blocks) {
            for (const std::string& id : b.child_thread_ids) {
                if (id == agent_id) return true;
            }
        }
    }
    return false;
}

}  // namespace

bool is_agent_identity(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<types::SessionTranscript> read_child_session(const SessionSource& source,
                                                    std::string_view parent_path,
                                                    std::string_view agent_id) {
    auto parent = source.read_session(parent_path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!links_child(*parent, agent_id)) return fail(kChildNotLinked);

    const auto child = verified_child(parent_path, agent_id);
    if (!child) return fail(kChildNotVerified);
    if (!util::is_valid_utf8(*child)) return fail(kChildPathInvalid);

    auto messages = source.read_session(*child);
    if (!messages) return std::unexpected(std::move(messages.error()));
    types::SessionTranscript out;
    out.schema_version = 1;
    out.agent = "claude";
    out.path = *child;
    out.messages = std::move(*messages);
    return out;
}

}  // namespace agents::claude
