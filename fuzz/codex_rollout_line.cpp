// One rollout line (or one paginated-history item) through every reader of this layer:
// the lossy JSON parse, the user-text and title rules, the item converters, the app-server
// item conversion, the prompt attachments, and the builders of the records the newer CLI
// writes (calls, searches, images, reviews, hooks' prompts, spoken words, extension items,
// calls of the multi-agent tools), which the history database shares.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/caches.hpp"
#include "agents/codex/agent_chat.hpp"
#include "agents/codex/app_items.hpp"
#include "agents/codex/attachments.hpp"
#include "agents/codex/format.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_builders.hpp"
#include "agents/codex/usage.hpp"
#include "agents/codex/user_text.hpp"

using namespace agents::codex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)last_user_text_line(text);
    const auto line = parse_json_lossy(text);
    if (!line) return 0;
    if (auto user = codex_user_text(*line)) {
        (void)clean_codex_title(*user);
        (void)codex_subtitle_body(*user);
        (void)is_codex_internal_user_text(*user);
    }
    const Json* payload = member(*line, "payload");
    const Json& item = payload != nullptr ? *payload : *line;
    (void)reader::reasoning(item);
    (void)reader::feedback(item);
    (void)reader::activity(item);
    (void)reader::explicit_turn_id(*line, item);
    (void)reader::normalized_phase(text_member(item, "phase"));
    (void)agents::codex::usage::parent_thread(item);
    (void)content_text(member(item, "content"));
    (void)output_text(member(item, "output"));
    (void)codex_input_images(member(item, "content"));
    if (auto msg = agent_chat::codex_item_to_msg(item)) {
        std::vector<types::Msg> messages{*msg};
        hydrate_codex_image_attachment(messages, "/p/a.png", "data:");
        (void)agents::user_text_of(messages.front());
    }
    if (const Json* inner = member(item, "item")) (void)agent_chat::codex_item_to_msg(*inner);
    (void)rollout::web_search_input(member(item, "action"));
    (void)rollout::build_image_generation(item);
    (void)rollout::build_review_started(item);
    (void)rollout::build_review_finished(item);
    (void)rollout::found_tools_text(member(item, "tools"));
    rollout::Prebuilt shell, search, found;
    rollout::build_local_shell_call(item, shell);
    rollout::build_tool_search_call(item, search);
    rollout::build_tool_search_output(item, found);
    (void)rollout::build_hook_prompt(item);
    (void)rollout::build_hook_prompt_message(member(item, "content"));
    (void)rollout::build_spoken(item);
    (void)rollout::build_extension(item);
    (void)rollout::spawned_agent_id(output_text(member(item, "output")));
    if (const Json* inner = member(item, "item")) {
        if (auto type = text_member(*inner, "type")) (void)rollout::build_item(*inner, *type);
        (void)app_items::collab_msg(*inner);
    }
    return 0;
}
