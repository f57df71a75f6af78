#include "llm_trace/agent_traces.hpp"

#include <system_error>
#include <utility>

#include "agents/codex/turns.hpp"
#include "engine/session_budget.hpp"
#include "history/sandbox.hpp"
#include "llm_trace/claude.hpp"
#include "llm_trace/codex.hpp"
#include "llm_trace/native/codex.hpp"
#include "llm_trace/native/native.hpp"

namespace llm_trace {

namespace fs = std::filesystem;

namespace {

// A Codex thread named "codex://{thread}" has no rollout to read: only its recordings.
std::expected<Trace, std::string> read_codex_thread(std::string_view thread, bool review) {
    auto root = native::recording_root("codex");
    if (!root) return std::unexpected(root.error());
    // What the recordings hold is held to the read's part of the process's budget.
    const engine::SessionBudget::Scope budget(0);
    if (auto recorded =
            native::codex::read_codex(*root, thread, std::nullopt, {}, review, &*budget))
        return std::move(*recorded);
    Trace empty;
    return empty;
}

// Set on the requests a fork repeats from the rollout it copied: its parent's, counted there.
constexpr std::string_view kInheritedGap = "这次请求由父会话在分叉之前发出，已计入父会话。";

// A fork that copied its parent's lines ahead of its own shows the parent's requests before
// its own: each is marked as the parent's.
void mark_inherited_calls(Trace& trace, const fs::path& approved) {
    const auto last = agents::codex::last_inherited_line(approved.native());
    if (!last) return;
    for (Call& call : trace.calls) {
        if (call.line <= *last) call.gaps.emplace_back(kInheritedGap);
    }
}

HistoryRead read_codex_history(HistoryReader& reader, const fs::path& approved, bool review,
                               std::uint64_t from_line) {
    HistoryRead out;
    // The history's parse, the recordings' scan of the rollout and the bundles hold what they
    // keep to one account (engine/session_budget.hpp); recordings cut short are partial.
    const engine::SessionBudget::Scope budget(reader.compressed() ? reader.size_hint() * 8
                                                                  : reader.size_hint());
    engine::SessionBudget::Read& account = *budget;
    // The recordings are read after the history's own parse, on a reader of their own, not
    // beside it: both charge the one account, and read side by side where that account ran
    // out would depend on how the two threads ran, so a trace cut short would end, and its
    // newest part begin, somewhere else on every open.
    out.history = codex::parse_mode(reader.lines(), review, from_line);
    if (out.history) mark_inherited_calls(*out.history, approved);
    struct Recorded {
        std::expected<void, std::string> status;
        std::optional<Trace> trace;
    };
    auto native_part = [&]() -> Recorded {
        Recorded part;
        auto root = native::recording_root("codex");
        if (!root) {
            part.status = std::unexpected(root.error());
            return part;
        }
        std::error_code dir_ec;
        if (!fs::is_directory(*root, dir_ec)) return part;
        auto again = history_reader(approved);
        if (!again) {
            part.status = std::unexpected(again.error());
            return part;
        }
        if (auto identity = native::codex::codex_identity(again->lines(), &account)) {
            part.trace =
                native::codex::read_codex(*root, identity->thread_id, identity->parent_thread_id,
                                          identity->contexts, review, &account);
            if (identity->cut) {
                if (!part.trace) part.trace.emplace();
                part.trace->partial = true;
            }
        }
        return part;
    }();
    if (!native_part.status) out.recorded_error = native_part.status.error();
    out.recorded = std::move(native_part.trace);
    return out;
}

HistoryRead read_claude_history(HistoryReader& reader, const fs::path&, bool review,
                                std::uint64_t from_line) {
    HistoryRead out;
    // One parse of the history serves its own trace and the recordings' checks.
    std::optional<fs::path> recordings;
    if (auto root = native::recording_root("claude"); !root) {
        out.recorded_error = root.error();
    } else if (std::error_code dir_ec; fs::is_directory(*root, dir_ec)) {
        recordings = std::move(*root);
    }
    auto both = claude::read_with_recordings(reader, recordings, review, from_line);
    out.history = std::move(both.history);
    out.recorded = std::move(both.recorded);
    return out;
}

constexpr AgentTrace kClaudeTrace{
    .id_prefix = {},
    .read_id = nullptr,
    .read_history = read_claude_history,
    .code_mode_mcp_calls = nullptr,
};

constexpr AgentTrace kCodexTrace{
    .id_prefix = "codex://",
    .read_id = read_codex_thread,
    .read_history = read_codex_history,
    .code_mode_mcp_calls = native::codex_mcp::code_mode_mcp_calls,
};

}  // namespace

const AgentTrace* agent_trace(std::string_view agent) {
    if (agent == "claude") return &kClaudeTrace;
    if (agent == "codex") return &kCodexTrace;
    return nullptr;
}

}  // namespace llm_trace
