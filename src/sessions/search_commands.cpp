/*
 * Answers the page's search, cancel, usage and last-prompt requests, each as JSON text or an error
 * message. A search goes through a check that touches no shared state, then through a handler that
 * puts its request id into one process-wide counter and hands that counter to the search, which
 * gives up once the value is no longer its own. Cancelling just moves the counter on. The two
 * per-session commands share a helper that approves the path before it opens the agent's source.
 */
#include "sessions/search_commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "agents/caches.hpp"
#include "agents/search.hpp"
#include "agents/source.hpp"
#include "history/roots.hpp"
#include "history/sandbox.hpp"
#include "types/json.hpp"
#include "util/text.hpp"

namespace sessions::search {

using commands::AbnormalEnd;
using commands::Args;
using commands::ArgSpec;
using commands::ArgType;
using commands::CommandSpec;
using commands::Context;
using commands::json_string;
using commands::null_answer;
using commands::Result;
using commands::Runs;

namespace {

// Counted with util::char_count rather than as the string's size in bytes; a query of exactly 4000
// still passes.
constexpr std::size_t kMaxQueryChars = 4000;

// An absent scope and an unknown word both mean all: an empty optional equals neither literal, so
// it falls through to the last return.
agents::SearchScope scope_of(const std::optional<std::string>& scope) {
    if (scope == "id") return agents::SearchScope::id;
    if (scope == "keyword") return agents::SearchScope::keyword;
    return agents::SearchScope::all;
}

}  // namespace

// The static lives inside the function, so it is initialised once, on first use, even when threads
// race to it. Callers share the one counter by reference.
std::atomic<std::uint64_t>& search_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

namespace {

// The checks made before any search work: the agent's history root, the project key and
// the length of the query. A refused search leaves a running one alone.
Result search_sessions_check(const Args& args, const Context&) {
    const std::string& agent = args.text("agent");
    // Just the failure matters here; the root itself is not used.
    if (auto root = history::source_root(agent); !root) return std::unexpected(root.error());
    if (const auto key = args.opt_text("projectKey")) {
        if (auto ok = history::validate_project(agent, *key); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (util::char_count(args.text("query")) > kMaxQueryChars) {
        return std::unexpected(std::string("Search query is too long"));
    }
    return null_answer();
}

Result search_sessions_command(const Args& args, const Context&) {
    const std::uint64_t request_id = args.number("requestId");
    // From here on an older search still running sees a different value and stops.
    search_generation().store(request_id);
    // Opened after the store above, so a request that fails here has already ended the older
    // search.
    auto source = agents::source(args.text("agent"));
    if (!source) return std::unexpected(source.error());
    const std::optional<std::string> key = args.opt_text("projectKey");
    // The search gets shared ownership of a source it can't modify. The key goes in as a view, so
    // the local string it points into has to stay alive until the call returns.
    auto hits = agents::search(std::shared_ptr<const agents::SessionSource>(std::move(*source)),
                               args.text("query"),
                               key ? std::optional<std::string_view>(*key) : std::nullopt,
                               scope_of(args.opt_text("scope")), search_generation(), request_id);
    if (!hits) return std::unexpected(hits.error());
    return types::to_json(*hits);
}

// With search 7 running, the counter goes from 7 to 8, and that search no longer finds its own id.
// The next search stores its own id over whatever value is left here.
Result cancel_search_command(const Args&, const Context&) {
    search_generation().fetch_add(1);
    return null_answer();
}

// The source of a persisted session the page named, once the path is approved.
agents::Result<std::unique_ptr<agents::SessionSource>> approved_source(const std::string& agent,
                                                                       const std::string& path) {
    // The path is approved first, so a refused one never leads to a source being opened.
    if (auto ok = history::validate_history_path(agent, path); !ok)
        return std::unexpected(ok.error());
    return agents::source(agent);
}

Result session_usage_command(const Args& args, const Context&) {
    const std::string& path = args.text("path");
    auto source = approved_source(args.text("agent"), path);
    if (!source) return std::unexpected(source.error());
    auto usage = agents::session_usage(**source, path);
    if (!usage) return std::unexpected(usage.error());
    return types::to_json(*usage);
}

Result session_last_prompt_command(const Args& args, const Context&) {
    const std::string& path = args.text("path");
    auto source = approved_source(args.text("agent"), path);
    if (!source) return std::unexpected(source.error());
    auto prompt = (*source)->last_prompt(path);
    if (!prompt) return std::unexpected(prompt.error());
    // Two layers: the outer result says whether the read worked, the inner one whether there is a
    // prompt. A session without one answers null, not an error.
    if (!*prompt) return null_answer();
    return json_string(**prompt);
}

constexpr ArgSpec session_usage_args[] = {
    {"agent", ArgType::text},
    {"path", ArgType::text},
};
constexpr ArgSpec session_last_prompt_args[] = {
    {"agent", ArgType::text},
    {"path", ArgType::text},
};
// A third value of true marks an argument that may be absent, and the handlers read those with the
// opt_ accessors. Keep the two in step when changing a row.
constexpr ArgSpec search_sessions_args[] = {
    {"agent", ArgType::text},       {"query", ArgType::text},
    {"requestId", ArgType::uint64}, {"projectKey", ArgType::text, true},
    {"scope", ArgType::text, true},
};

constexpr CommandSpec rows[] = {
    {.name = "session_usage", .args = session_usage_args, .handler = session_usage_command},
    {.name = "session_last_prompt",
     .args = session_last_prompt_args,
     .handler = session_last_prompt_command},
    // The search itself runs on the blocking pool.
    {.name = "search_sessions",
     .args = search_sessions_args,
     .runs = Runs::pool,
     .abnormal = AbnormalEnd::search_failed,
     .precheck = search_sessions_check,
     .handler = search_sessions_command},
    // Makes a running search give up; answers null at once.
    {.name = "cancel_search", .runs = Runs::main, .handler = cancel_search_command},
};

}  // namespace

// The span points at a constexpr array with static storage, so it stays valid for the whole run.
std::span<const commands::CommandSpec> command_rows() {
    return rows;
}

}  // namespace sessions::search
