#pragma once

// The messages a rollout line builds from its record alone: replies, reasoning, prompts
// with their attachments, tool calls and outputs, completed items. Built on the pool
// right after the line is parsed (prebuild), or by the reading state from the JSON value
// when a line could not be prebuilt.

#include "agents/codex/rollout_line.hpp"

namespace agents::codex::rollout {

types::Msg message(std::string_view role, std::vector<types::Block> blocks);
// A call named `name` with `input` as its shown input, answered by the result that carries `id`.
types::Block tool_use(std::string name, std::string input, std::optional<std::string> id);

std::optional<std::string> owned(std::optional<std::string_view> text);

types::Msg build_reasoning(const Json* summary, std::optional<std::string_view> id);

// The same from the summary's texts already joined, built in `msg`.
void build_reasoning(std::optional<std::string> summary, std::optional<std::string_view> id,
                     types::Msg& msg);

types::Msg build_reasoning(const Json& payload);

std::optional<types::Msg> build_feedback(const Json& payload);

// A "web_search_call" (or the app's "webSearch" item): a "tool_use" named "web_search" whose
// input is web_search_input of its "action", without tool id.
types::Msg build_web_search(const Json& payload);

// Into `out`, left empty when the reply shows nothing.
void build_reply(std::optional<std::string_view> text, std::optional<std::string_view> phase,
                 std::optional<types::Msg>& out);

std::optional<types::Msg> build_reply(std::optional<std::string_view> text,
                                      std::optional<std::string_view> phase);

std::optional<types::Msg> build_reply(const Json& payload);

// A reply event's message, with the hash of its text.
void prebuild_reply(std::optional<std::string_view> text, std::optional<std::string_view> phase,
                    Prebuilt& pre);

// An assistant's message in the response items: its phase, which the reply event that
// repeats its text may lack. Nothing when it has no phase or no text.
void prebuild_answer(std::optional<std::string> text, std::optional<std::string_view> phase,
                     Prebuilt& pre);

// The message of such an item, without timestamp, model, turn and locator.
std::optional<types::Msg> build_item(const Json& item, std::string_view type);

// `input` is the call's formatted "arguments" (else "input").
void build_model_call(std::string input, std::optional<std::string_view> call_id,
                      std::optional<std::string_view> name_text, std::optional<std::string_view> ns,
                      Prebuilt& pre);

void build_model_call(const Json& payload, Prebuilt& pre);

// A call output's blocks as if its result had not been given yet. `text` is the output when
// it is a text (then `output` is unused), else `output` is the member (nullptr: missing).
// Of an array only the first json::kMaxParts elements count; `cut` says that the reader left
// elements out already. A cut output ends with a result block holding json::kCutMarker.
void build_call_output(std::optional<std::string_view> call_id, const Json* output,
                       std::optional<std::string> text, Prebuilt& pre, bool cut = false);

// The large output text is moved out of the payload, not copied.
void build_call_output(Json& payload, Prebuilt& pre);

void build_completed_tool(const Json& payload, Prebuilt& pre);

bool is_completed_tool(std::string_view type);

ItemKind item_kind(const Json& payload);

// The files a prompt lists, and its request without them.
std::pair<std::vector<types::Block>, std::string> prompt_files(std::string_view source);

// A prompt's blocks: the pending images, its attachments (pasted-file placeholders bound
// when no images are pending), then its text unless blank.
std::vector<types::Block> prompt_blocks(std::vector<types::Block> images,
                                        std::vector<types::Block> attachments, std::string request);

// The message of a prompt when no images are pending, the common case. The files are kept
// as they were for the state, which builds the message itself when images are pending.
void prebuild_prompt(Prebuilt& pre);

// An applied patch: the call id and the payload's changes.
void prebuild_patch(std::optional<std::string_view> call_id, const Json& payload, Prebuilt& pre);

// A completed item, from the payload's "item".
void prebuild_item(const Json& payload, Prebuilt& pre);

// --- Records of the newer Codex CLI ------------------------------------------------------
// Each takes a record's payload: a rollout line's "payload", or an item of the history
// database with the same members (where the app spells a member or an action's type in
// lowerCamelCase, both spellings are read). The messages come without timestamp, model, turn
// and locator; a call's tool id is its call id, which pairs it with its output.

// What a web search's action (null: none) shows as the call's input: its "query" whenever it
// has one (else a search's "queries", one a line); the "url" of a page opened; the "url" and
// "pattern" of a search in a page, and the members of any other action but its "type", as
// indented JSON; the empty text when the action shows nothing.
std::string web_search_input(const Json* action);

// A "local_shell_call" as the "shell" call a model makes through a function: a "tool_use"
// named "shell" whose input is the indented JSON of its action's "command" (as written),
// "working_directory" (as "workdir") and "timeout_ms", those it has; the call id is "call_id",
// else "id". The action's "env" and "user" are not shown: an environment may hold secrets.
void build_local_shell_call(const Json& payload, Prebuilt& pre);

// A "tool_search_call": a "tool_use" named "tool_search" whose input is its formatted
// "arguments", with its "call_id".
void build_tool_search_call(const Json& payload, Prebuilt& pre);

// A "tool_search_output": its call's result, found_tools_text of its "tools".
void build_tool_search_output(const Json& payload, Prebuilt& pre);

// The same three as messages of their own, for a reader without the rollout's call tables
// (the history database): the call's assistant message, and the output's user message (none
// when it shows nothing).
types::Msg local_shell_call_message(const Json& payload);
types::Msg tool_search_call_message(const Json& payload);
std::optional<types::Msg> tool_search_output_message(const Json& payload);

// The tools a tool search found, one a line: the "name" of each (with its "namespace" and a
// dot before it when it has one), else the tool's compact JSON. Of a list only the first
// json::kMaxParts count. The empty text when it found none.
std::string found_tools_text(const Json* tools);

// The image source of a generated image's "result": a data URL as it is, else base64 data
// given the type its first bytes name (PNG, JPEG, GIF or WebP; PNG when they name none).
// None when blank.
std::optional<std::string> generated_image_src(std::string_view result);

// The id of an image generation: "id", else "call_id".
std::optional<std::string_view> image_generation_id(const Json& payload);

// An image generation (an "image_generation_call" response item, an "image_generation_end"
// event, the app's "imageGeneration" item): an assistant's "tool_use" named
// "image_generation" whose input is the "revised_prompt" (the empty text without one), then,
// with the image of its "result", a user's message holding that "image" block; without an
// image, the call's "status" when it is not "completed", as a "tool_result" that is an error
// when it says "failed". Both carry image_generation_id as their tool id.
std::vector<types::Msg> build_image_generation(const Json& payload);

// The kinds of the notes of a review (types::Note), which the page words in its own language.
inline constexpr std::string_view kReviewStartedNote = "reviewStarted";
inline constexpr std::string_view kReviewFinishedNote = "reviewFinished";

// A review started ("entered_review_mode", whose payload is the review request): an
// assistant's note of kind kReviewStartedNote. A "target" of uncommitted changes, a base
// branch or a commit is told by the note's values ("target": "uncommitted", "branch" with
// "branch", "commit" with "sha" and "title"); else what is reviewed, as recorded (its
// "user_facing_hint", else a custom target's "instructions", else its "prompt", else the app's
// "review" text), is its text block; else it has neither.
types::Msg build_review_started(const Json& payload);

// A review finished ("exited_review_mode"): an assistant's note of kind kReviewFinishedNote,
// with review_verdict of its "review_output" and a text block of review_output_text (none
// when blank), else with the app's "review" text as it is. None when the review ended
// without output (it was interrupted).
std::optional<types::Msg> build_review_finished(const Json& payload);

// A review's verdict as a note's values: its "overall_confidence_score" as the file writes
// it ("confidence") and its "overall_correctness" as written ("verdict"), those it has.
std::vector<types::NoteValue> review_verdict(const Json& output);

// What a review's model wrote, in Markdown: its "overall_explanation", then each finding as
// an item of a list (priority, title, file and lines, then its body). Of the findings only
// the first json::kMaxParts count. The empty text when it wrote nothing.
std::string review_output_text(const Json& output);

// What a hook put before the model as the user's words ("fragments", the app's "hookPrompt"
// item and a rollout's "HookPrompt" item alike): a user's message marked as a note, the
// non-blank "text" of each fragment separated by an empty line. None when none says anything.
std::optional<types::Msg> build_hook_prompt(const Json& item);

// The same of a user's message (a response item's "content") whose every text part is a
// hook's prompt as the CLI writes it, <hook_prompt hook_run_id="…">text</hook_prompt> with
// the text's XML entities decoded; none for any other message.
std::optional<types::Msg> build_hook_prompt_message(const Json* content);

// The words a voice session heard or said (a "realtime_item" whose payload is a
// "transcript_segment"): a message of its "role", user or assistant, holding its "text".
// None for any other payload, another role or a blank text.
std::optional<types::Msg> build_spoken(const Json& payload);

// A completed item of type "Extension" that is a web search ("kind" "web_search.search",
// with its "query" and "action"): the same message as the "web_search_call" it stands for.
// None for any other extension.
std::optional<types::Msg> build_extension(const Json& item);

// The child thread a "spawn_agent" call's output names: its "agent_id" when the output text
// is a JSON object with a valid thread id there.
std::optional<std::string> spawned_agent_id(std::string_view output);

// Builds what the line's handler would build from the line alone; the dispatch below takes
// the same branches.
void prebuild(ParsedLine& line);

}  // namespace agents::codex::rollout
