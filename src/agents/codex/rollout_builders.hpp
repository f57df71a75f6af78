#pragma once

// The messages a rollout line builds from its record alone: replies, reasoning, prompts
// with their attachments, tool calls and outputs, completed items. Built on the pool
// right after the line is parsed (prebuild), or by the reading state from the JSON value
// when a line could not be prebuilt.

#include "agents/codex/rollout_line.hpp"

namespace agents::codex::rollout {

types::Msg message(std::string_view role, std::vector<types::Block> blocks);

std::optional<std::string> owned(std::optional<std::string_view> text);

types::Msg build_reasoning(const Json* summary, std::optional<std::string_view> id);

// The same from the summary's texts already joined, built in `msg`.
void build_reasoning(std::optional<std::string> summary, std::optional<std::string_view> id,
                     types::Msg& msg);

types::Msg build_reasoning(const Json& payload);

std::optional<types::Msg> build_feedback(const Json& payload);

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

// Builds what the line's handler would build from the line alone; the dispatch below takes
// the same branches.
void prebuild(ParsedLine& line);

}  // namespace agents::codex::rollout
