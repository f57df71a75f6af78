#include "agents/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "agents/claude/source.hpp"
#include "agents/codex/source.hpp"
#include "agents/text_scan.hpp"
#include "history/sandbox.hpp"
#include "util/io.hpp"
#include "util/line_reader.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents {

namespace {

constexpr std::size_t kReadChunk = 1 << 20;

bool find_in(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// Keeps the last needle-1 bytes of what was searched so a match across two chunks is found.
void keep_tail(std::string& window, std::size_t needle_size) {
    const std::size_t keep = std::min(window.size(), needle_size - 1);
    window.erase(0, window.size() - keep);
}

// ASCII needle: bytes compare directly, ASCII letters without regard to case.
bool contains_ascii(int fd, std::string_view needle) {
    return text_scan::fd_contains_folded(fd, util::ascii_lower(needle));
}

// Needle with non-ASCII characters: the text is lower-cased (full mapping) when the needle
// holds a character that case mapping changes ("привет" must find "Привет"), else searched
// as it is. Ill-formed bytes are read as U+FFFD, as the transcript reads them, and \u
// escapes as the characters they stand for, so that text a writer kept ASCII is found
// too. Lines are handled one batch at a time: a line feed ends every case-mapping context
// (and no escape goes on past one), so mapping the batches one by one gives the same text
// as mapping the whole file. A line over util::kMaxLineBytes is passed over, as every
// reader passes it over.
bool contains_unicode(int fd, std::string_view needle) {
    const bool lower = util::to_lower(needle) != needle || util::to_upper(needle) != needle;
    std::string buf(kReadChunk, '\0');
    std::string pending;  // bytes read but not yet handled (an unfinished line)
    std::string window;   // handled text (mapped), tail kept across batches
    std::string unescaped;
    bool skipping = false;  // inside a line over the bound
    bool found = false;
    const auto handle = [&](std::string_view batch) {
        if (found) return;
        std::string repaired;
        if (!util::is_valid_utf8(batch)) {
            repaired = util::utf8_lossy(batch);
            batch = repaired;
        }
        if (text_scan::unescape_unicode(batch, unescaped)) batch = unescaped;
        if (lower) {
            window += util::to_lower(batch);
        } else {
            window.append(batch);
        }
        found = find_in(window, needle);
        keep_tail(window, needle.size());
    };
    while (!found) {
        const ssize_t n = util::read_some(fd, buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        if (skipping) {
            const std::size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos) continue;
            chunk.remove_prefix(lf + 1);
            skipping = false;
        }
        // A line past a few MiB may run to the bound: its memory goes there at once rather
        // than through a chain of ever larger copies.
        if (pending.size() + chunk.size() > pending.capacity() &&
            pending.size() + chunk.size() > kReadChunk * 8)
            pending.reserve(util::kMaxLineBytes + kReadChunk);
        const std::size_t before = pending.size();
        pending.append(chunk);
        // Only the new bytes can hold the last line feed.
        const std::size_t feed = chunk.rfind('\n');
        const std::size_t cut = feed == std::string_view::npos ? std::string::npos : before + feed;
        if (cut == std::string::npos) {
            if (pending.size() > util::kMaxLineBytes) {
                pending.clear();
                skipping = true;
            }
            continue;
        }
        handle(std::string_view(pending).substr(0, cut + 1));
        pending.erase(0, cut + 1);
    }
    if (!skipping) handle(pending);
    return found;
}

// The needle as a JSON string writes it: quote, backslash and control characters escaped
// (the short forms where JSON has one, else \u00xx).
std::string json_escaped(std::string_view needle) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(needle.size());
    for (const char c : needle) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string os_text(const std::error_code& ec) {
    return ec.message();
}

}  // namespace

Result<TailedRead> SessionSource::read_session_tailed(std::string_view path) const {
    auto messages = read_session(path);
    if (!messages) return std::unexpected(std::move(messages.error()));
    return TailedRead{std::move(*messages), nullptr};
}

Result<std::vector<types::Msg>> SessionSource::read_session_at(
    std::string_view path, std::optional<std::string_view> /*leaf_id*/) const {
    return read_session(path);
}

Result<std::vector<types::Msg>> SessionSource::read_session_early(
    std::string_view path, std::optional<std::string_view> leaf_id, EarlyMessages&) const {
    return read_session_at(path, leaf_id);
}

Result<std::vector<types::Msg>> SessionSource::read_session_texts(std::string_view path) const {
    return read_session(path);
}

std::optional<bool> SessionSource::stream_user_texts(std::string_view, const UserTextTake&) const {
    return std::nullopt;
}

Result<std::vector<PiTreeNode>> SessionSource::session_tree(std::string_view) const {
    return std::unexpected(std::string("此 agent 不支持会话树"));
}

Result<std::string> SessionSource::session_export_json(std::string_view) const {
    return std::unexpected(std::string("此 agent 不支持原始会话导出"));
}

Result<std::string> SessionActions::fork_session(std::string_view, std::string_view,
                                                 std::string_view) const {
    return std::unexpected(std::string("此 agent 不支持 fork 会话"));
}

Result<std::string> SessionActions::fork_session_before_user_turn(std::string_view,
                                                                  std::string_view,
                                                                  std::string_view,
                                                                  std::uint64_t) const {
    return std::unexpected(std::string("此 agent 不支持按用户轮次 fork 会话"));
}

Status SessionActions::validate_resume(std::string_view, std::string_view) const {
    return {};
}

std::optional<AgentCommand> SessionActions::chat_command(std::optional<std::string_view>,
                                                         std::string_view,
                                                         std::optional<std::string_view>,
                                                         std::optional<std::string_view>,
                                                         bool) const {
    return std::nullopt;
}

std::uint8_t SessionActions::chat_process_model() const {
    return 0;
}

std::string SessionActions::chat_encode_input(std::string_view text,
                                              std::span<const ChatImageInput> images) const {
    using nlohmann::json;
    const auto text_item = [](std::string_view t) {
        return json{{"type", "text"}, {"text", std::string(t)}};
    };
    const auto image_item = [](const ChatImageInput& image) {
        return json{{"type", "image"},
                    {"source",
                     {{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data}}}};
    };

    struct Placed {
        std::size_t pos;
        const ChatImageInput* image;
    };
    std::vector<Placed> placed;
    json content = json::array();
    for (const ChatImageInput& image : images) {
        if (!image.placeholder) {
            content.push_back(image_item(image));
            continue;
        }
        const std::size_t pos = text.find(*image.placeholder);
        if (pos != std::string_view::npos) placed.push_back({pos, &image});
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.pos < b.pos; });

    std::size_t cursor = 0;
    for (const Placed& p : placed) {
        if (p.pos < cursor) continue;  // overlaps an earlier placement
        if (p.pos > cursor) content.push_back(text_item(text.substr(cursor, p.pos - cursor)));
        content.push_back(image_item(*p.image));
        const std::string& placeholder = *p.image->placeholder;
        if (!placeholder.empty()) content.push_back(text_item(placeholder));
        cursor = p.pos + placeholder.size();
    }
    if (cursor < text.size()) content.push_back(text_item(text.substr(cursor)));

    const json message{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
    // Object members come out in byte order of their names (the object keeps them sorted).
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<AgentCommand> SessionActions::chat_turn_command(const ChatTurnRequest&) const {
    return std::nullopt;
}

types::UsageSummary SessionActions::context_usage(std::string_view) const {
    return {};
}

Result<std::vector<types::SessionMeta>> SessionSource::discover_stats_sessions(
    std::string_view project_key) const {
    auto page =
        list_sessions(project_key, 0, std::numeric_limits<std::uint64_t>::max(), false, false);
    if (!page) return std::unexpected(std::move(page.error()));
    return std::move(page->sessions);
}

Result<StatsSessions> SessionSource::collect_stats_sessions(
    std::optional<std::uint64_t> lower, const std::function<bool()>& keep_going) const {
    auto projects = list_projects(false, false);
    if (!projects) return std::unexpected(projects.error());
    StatsSessions out;
    for (const auto& project : *projects) {
        if (!keep_going()) break;
        auto sessions = discover_stats_sessions(project.dir_name);
        if (!sessions) {
            ++out.failed_projects;
            continue;
        }
        for (auto& meta : *sessions) {
            if (lower && meta.modified < *lower) continue;
            StatsSession s;
            s.meta = std::move(meta);
            s.project_key = project.dir_name;
            s.project_label = project.display_path;
            out.sessions.push_back(std::move(s));
        }
    }
    return out;
}

Result<::usage::types::HistoryStatistics> SessionSource::read_stats(
    const StatsSession& session) const {
    auto approved = history::validate_history_path(name(), session.meta.path);
    if (!approved) return std::unexpected(approved.error());
    auto turns = read_turns(session.meta.path);
    if (!turns) return std::unexpected(turns.error());
    ::usage::types::HistoryStatistics out;
    out.turns = std::move(*turns);
    return out;
}

Result<std::vector<std::filesystem::path>> SessionSource::session_files(std::string_view) const {
    return std::vector<std::filesystem::path>{};
}

std::vector<types::SessionMeta> SessionSource::discover_session_companions(std::string_view) const {
    return {};
}

std::uint64_t SessionSource::source_mtime(std::string_view path) const {
    if (path.find('\0') != std::string_view::npos) return 0;
    return util::mtime_millis(std::filesystem::path(std::string(path)));
}

bool SessionSource::contains_text(std::string_view path, std::string_view needle) const {
    if (needle.empty()) return false;
    const auto contains = [path](std::string_view n) {
        const util::UniqueFd fd = util::open_regular(path);
        if (!fd) return false;
        if (util::is_ascii(n)) return contains_ascii(fd.get(), n);
        return contains_unicode(fd.get(), n);
    };
    const auto holds = [&](std::string_view n) {
        if (contains(n)) return true;
        // Inside the file the text stands in JSON strings, where a quote, a backslash or a
        // control character is escaped: such a needle is looked for in that form too.
        const std::string escaped = json_escaped(n);
        return escaped != n && contains(escaped);
    };
    // A slash-command prompt is searched as typed too, "/name args", which the file never
    // holds whole. A needle that runs from the name into the arguments has its first space
    // where they join (a name holds none), so the rest of it lies in the arguments, and
    // the file holds the command's tags; a needle without a space is in the file as it is.
    const std::size_t space = needle.find(' ');
    if (space == std::string_view::npos) return holds(needle);
    if (!holds(needle.substr(space + 1))) return false;
    return holds(needle) || holds("<command-name>");
}

std::filesystem::path SessionSource::watch_target(std::string_view path) const {
    return std::filesystem::path(std::string(path));
}

std::vector<std::filesystem::path> SessionSource::watch_targets(std::string_view path) const {
    return {std::filesystem::path(std::string(path))};
}

Status SessionActions::validate_session_path(std::string_view path) const {
    struct stat st {};
    const std::string text(path);
    if (path.find('\0') != std::string_view::npos || ::stat(text.c_str(), &st) != 0) {
        return std::unexpected(std::string("Session file does not exist"));
    }
    if (util::extension_of(path) != std::optional<std::string_view>("jsonl")) {
        return std::unexpected(std::string("Not a JSONL file"));
    }
    return {};
}

Result<SessionStorageUnit> SessionActions::session_storage_unit(std::string_view path) const {
    if (auto ok = validate_session_path(path); !ok) return std::unexpected(std::move(ok.error()));
    return SessionStorageUnit{std::string(path), std::string(), false};
}

Status SessionActions::validate_restore_target(std::string_view recorded_path,
                                               std::string_view target_path, bool is_dir) const {
    if (!util::is_absolute_path(recorded_path) || !util::is_absolute_path(target_path)) {
        return std::unexpected(std::string("Restore target must be an absolute path"));
    }
    if (is_dir || !util::same_components(recorded_path, target_path)) {
        return std::unexpected(std::string("Invalid file-backed session restore target"));
    }
    if (util::extension_of(recorded_path) != std::optional<std::string_view>("jsonl")) {
        return std::unexpected(std::string("Restore target is not a JSONL file"));
    }
    return {};
}

std::optional<nlohmann::json> SessionActions::trash_metadata() const {
    return std::nullopt;
}

Status SessionActions::before_soft_delete(std::string_view) const {
    return {};
}

Status SessionActions::after_soft_delete(std::string_view) const {
    return {};
}

Status SessionActions::after_restore(std::string_view) const {
    return {};
}

Status SessionActions::hard_delete_session(std::string_view path) const {
    auto unit = session_storage_unit(path);
    if (!unit) return std::unexpected(std::move(unit.error()));
    const std::filesystem::path target(unit->path);
    std::error_code ec;
    if (unit->is_dir) {
        std::filesystem::remove_all(target, ec);
        if (ec) return std::unexpected("Failed to delete session directory: " + os_text(ec));
        return {};
    }
    // unlink(2) and rmdir(2) directly: neither removes a directory where a file is meant,
    // nor a link where a directory is meant.
    if (::unlink(target.c_str()) != 0) {
        return std::unexpected("Failed to delete session: " + util::os_error_text(errno));
    }
    // An emptied parent directory goes too; if that fails, the session is still deleted.
    if (const auto parent = util::parent_text(unit->path); parent && !parent->empty()) {
        const std::filesystem::path dir{std::string(*parent)};
        std::error_code list_ec;
        if (std::filesystem::is_empty(dir, list_ec) && !list_ec) ::rmdir(dir.c_str());
    }
    return {};
}

std::optional<ListingStamp> SessionSource::listing_stamp() const {
    return std::nullopt;
}

namespace {

constexpr std::string_view kAgentNames[] = {"claude", "codex"};

}  // namespace

Result<std::unique_ptr<SessionSource>> source(std::string_view agent) {
    if (agent == "claude") return claude::make_source();
    if (agent == "codex") return codex::make_source();
    return std::unexpected("Unknown agent: " + std::string(agent));
}

std::span<const std::string_view> agent_names() {
    return kAgentNames;
}

bool is_agent(std::string_view name) {
    return std::find(std::begin(kAgentNames), std::end(kAgentNames), name) != std::end(kAgentNames);
}

std::vector<std::unique_ptr<SessionSource>> all_sources() {
    std::vector<std::unique_ptr<SessionSource>> out;
    for (const std::string_view agent : kAgentNames) out.push_back(std::move(*source(agent)));
    return out;
}

}  // namespace agents
