#pragma once

// Three refinements of the calls read from Codex trace bundles: the request's content
// items that the rollout marks as retrieved documents, memories or selected skill
// instructions (confirmed contexts); the MCP tool declarations a code cell printed when
// it listed all tools (discovered tools); and, per call, the call whose tool definitions
// apply, following the chain of previous responses.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "llm_trace/model.hpp"

namespace llm_trace::native::codex {

// A content item of a rollout message marked as a known kind of context.
struct Context {
    std::string text;
    std::string kind;  // "rag", "memory" or "skill"
    std::size_t index = 0;
};

using Contexts = std::map<std::string, std::vector<Context>>;  // message id -> its items

// Whether a code cell's source holds the token "ALL_TOOLS".
bool lists_all_tools(std::string_view source);

void add_confirmed_contexts(Trace& trace, Call& call, Json body, const Contexts& contexts);
void add_discovered_tools(Trace& trace, Call& call, Json body,
                          const std::set<std::string>& call_ids);
void link_tool_definitions(Trace& trace);

}  // namespace llm_trace::native::codex
