#pragma once

// App-server items whose kind a rollout also records under a record of its own: a web
// search, a viewed or generated image, a call of the multi-agent tools, a function's
// output, a hook's prompt and the review mode. Each item is rewritten as the rollout's
// record of that kind and built by the rollout's own builder wherever one exists, so a
// thread looks the same whichever store it is read from. Pure functions; none fails.

#include <optional>
#include <string_view>
#include <vector>

#include "agents/codex/format.hpp"
#include "types/transcript.hpp"

namespace agents::codex::app_items {

// Whether items of this "type" are built here.
bool handles(std::string_view type);

// The messages of such an item, none when it shows nothing: one, the user's for a hook's
// prompt and the assistant's for every other, but for a generated image, which is the
// assistant's call followed by the user's message holding the image (or the call's failure),
// as in a rollout. Callers add identity, time and origin.
std::vector<types::Msg> item_msgs(const Json& item, std::string_view type);

// The rollout's "web_search_call" payload of a "webSearch" item: its action with the
// action's type in the rollout's spelling ("open_page", "find_in_page"), or a search for
// the item's query when it names no action.
Json web_search_payload(const Json& item);

// The rollout's "image_generation_call" payload of an "imageGeneration" item.
Json image_generation_payload(const Json& item);

// A call of the multi-agent tools (the app's "collabAgentToolCall", a rollout's
// "CollabAgentToolCall" item, members in either spelling): what it asked, and the agents it
// reached with their last known state; the result names the agents as child threads, which
// the reader keeps only where they are children of this thread that it can open.
std::optional<types::Msg> collab_msg(const Json& item);

// A multi-agent tool's name as the model calls it ("spawnAgent" -> "spawn_agent").
std::string collab_tool_name(std::string_view tool);

}  // namespace agents::codex::app_items
