#pragma once

// The shapes of a rollout line as the reader sees them ahead of its state: the record and
// payload types that decide how a line is read (Shape, Route), what a line builds on its own
// on the pool (Prebuilt), and the line parsed (ParsedLine). Shared by the message builders,
// the direct path, the reading state and parse_rollout; nothing here outside the reader.

#include <simdjson.h>

#include <atomic>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/codex/apply_patch.hpp"
#include "agents/codex/attachments.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_transcript.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/tool_records.hpp"
#include "engine/tuning.hpp"
#include "transcript/msg_builders.hpp"
#include "util/flat_string_map.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex::rollout {

namespace od = simdjson::ondemand;

// --- Parsing a line ahead of the state ---------------------------------------------------

// Nesting deeper than any agent writes; the lossy parser refuses the same lines.
inline constexpr int kMaxDepth = 512;

// What the line's record and payload types make of its members when it is converted: the
// reader reads only a few members of some lines, and the large ones it never reads
// (encrypted reasoning, instructions) are not copied into the JSON value. Lines of the other
// shapes than the first two are not converted at all: their few members are read straight
// from the parser (see read_direct), and only the members their builders take as JSON (a
// completed item, an applied patch's changes) become JSON values.
enum class Shape : std::uint8_t {
    whole,
    session_meta,
    turn_context,
    // Events of which only the text (a prompt), the call and its changes (an applied patch),
    // or nothing beyond the turn (a turn's start or end) is read:
    prompt_event,
    patch_applied,
    turn_marker,
    // A completed item, of which only the item is read.
    item,
    // A message in the response items, of which only a user's images are read, or only the
    // text and phase of an assistant's answer.
    images,
    answer,
    reasoning,
    call,
    output,
    reply
};

inline std::atomic<bool> g_read_directly{true};

inline std::atomic<bool> g_publish_every_line{false};

// How much text the reader may read past the messages the taker has handed on.
inline constexpr std::uint64_t kTextAheadOfTaker = std::uint64_t{16} << 20;

inline std::atomic<std::uint64_t> g_text_ahead_of_taker{kTextAheadOfTaker};

// A member's key. Nearly every key holds no escape and is taken as it stands in the line,
// without the copy into the parser's buffer; one that does is unescaped.
simdjson::error_code member_key(simdjson::simdjson_result<od::field>& field, std::string_view& key);

// One value as nlohmann JSON, numbers typed the way nlohmann's own parser types them, within
// part_bound(); `built` carries the count of values built from one call to the next, for the
// parts of one list converted one by one.
simdjson::error_code to_json(od::value value, Json& out, int depth, std::size_t* built = nullptr);

// Walks a value the way the conversion would, without building anything: a member left out
// fails the line exactly where converting it would have failed it.
simdjson::error_code check_value(od::value value, int depth);

bool json_space(char c);

// The line's one value, read from its start, when nothing but white space is behind it.
simdjson::error_code whole_line_value(od::document& doc, std::string_view line, od::value& top);

// The line's one value, read again from its start.
simdjson::error_code line_value(od::document& doc, od::value& top);

// The whole line as JSON; the line was walked to its end.
simdjson::error_code convert(od::document& doc, Shape shape, Json& out);

// A parser that grew for one huge line gives its memory back rather than keep it for the
// life of the pool's thread.
inline constexpr std::size_t kKeptParserCapacity = engine::tuning::kKeptParserBytes;

// --- Small helpers ------------------------------------------------------------------------
bool has_kind(const std::vector<types::Block>& blocks, std::string_view kind);

// The position after the White_Space that starts at `pos`.
std::size_t skip_white_space(std::string_view text, std::size_t pos);

// --- What a line builds on its own ----------------------------------------------------------

// The part of a line's messages that depends on the line alone. It is built on the pool right
// after the line is parsed, so that the reading state only stamps turn and model on it and
// links it to the tool tables, in line order. Every builder here is what the matching
// handler used to compute inline; the handlers fall back to calling it themselves.
struct Prebuilt {
    enum class Kind : std::uint8_t {
        none,
        message,
        model_call,
        call_output,
        completed_tool,
        prompt,
        images,
        answer,
        patch,
        model
    };
    Kind kind = Kind::none;
    // Kind::message, Kind::model_call: the message, none when the line adds nothing;
    // Kind::completed_tool: the item's message, without its code-mode parent;
    // Kind::call_output: the message its blocks go into, without them; Kind::prompt: the
    // message as it is when no images are pending (none when it would be empty).
    std::optional<types::Msg> msg;
    // `msg` has the timestamp, identity and origin the line gives it (see prestamp).
    bool stamped = false;
    // Kind::model_call and Kind::call_output.
    std::optional<std::string> call_id;
    // Kind::model_call: the path the formatted input names, the name the call is opened
    // under (before an "exec" becomes "apply_patch"), and whether it became one.
    std::optional<std::string> input_path;
    std::string open_name;
    bool converted = false;
    // Kind::model_call, Kind::call_output, Kind::patch: the hash of `call_id`;
    // Kind::completed_tool: of the tool's id (see prestamp).
    std::uint64_t key_hash = 0;
    bool hashed = false;
    // Kind::call_output: whether the output reports a failure, its blocks, and which of
    // them are the texts left out when the call's result was already given.
    bool flag = false;
    std::vector<types::Block> blocks;
    std::vector<bool> text_result;
    // Kind::completed_tool.
    std::optional<tool_records::CompletedTool> tool;
    // Kind::completed_tool: the ids that may name the exec call it ran inside.
    std::vector<std::string> wrapper_ids;
    // Kind::prompt: the files the prompt lists and the request without them.
    std::pair<std::vector<types::Block>, std::string> files;
    // Kind::prompt: the "id" of the event or item; Kind::images (a user message's images,
    // in `blocks`): of the message; Kind::model: the turn's model, when not empty.
    std::optional<std::string> id;
    // Kind::patch: the applied changes, in the line's JSON (the call id is in `call_id`),
    // and the sections they rebuild.
    const Json* changes = nullptr;
    PatchSections patch_sections;
    // Kind::answer (an assistant's message with its phase, normalized, in `id`) and the
    // message of a reply event: the hash and length of the text said, by which a reply
    // finds the answer it repeats.
    std::uint64_t said_hash = 0;
    std::size_t said_size = 0;
};

// What a completed item is to the reader (the line's "/payload/item/type").
enum class ItemKind : std::uint8_t {
    ignored,  // no item, no type, or a type the reader skips
    tool,
    message,
    plan,
    user,
    collab,  // a call of the multi-agent tools, which its call and output show already
    patch    // what a patch changed
};

// Which handler a line goes to, from its record and payload types.
enum class Route : std::uint8_t {
    ignored,
    session_meta,
    turn_context,
    message,
    reasoning,
    feedback,
    model_call,
    web_search,
    call_output,
    turn_started,
    turn_ended,
    prompt,
    reply,
    item_completed,
    patch_applied,
    rename,
    image_generation,
    review_started,
    review_finished,
    spoken,
    activity
};

Route route_of(std::optional<std::string_view> type, std::optional<std::string_view> ptype);

// A line the reader handles: its JSON and what it builds on its own.
// What the reading state takes from a line read directly (see Shape), which has no JSON.
// What the reading state takes from every line that has a payload, worked out on the pool.
// The texts point into the line's JSON, or are type constants for a line read directly.
struct Head {
    std::optional<std::string_view> type;
    std::optional<std::string_view> ptype;
    Route route = Route::ignored;
    ItemKind item = ItemKind::ignored;  // Route::item_completed
    Json* payload = nullptr;            // none for a line read directly
    std::optional<std::string> timestamp;
    std::optional<std::string> explicit_turn;
    // The identity the defaults step gives: the text of "/payload/item/id" when the item
    // has an "id", else of "/payload/id".
    std::optional<std::string> uuid;
};

struct ParsedLine {
    Json json;  // null for a line read directly
    Prebuilt pre;
    std::optional<Head> head;  // none: the line has no payload and is ignored
};

// The line parsed, with what it builds on its own, when it can add a message or move the
// turn; nothing for a blank, malformed or uninteresting line. `line` has simdjson's
// padding readable behind it.
// Built in the line's slot, which what it held before is dropped from first.
void parse_line(std::string_view line, std::optional<ParsedLine>& out);

types::TranscriptLocator line_locator(const std::string& path, bool compressed,
                                      std::uint64_t number);

// Gives a line's prebuilt message, on the pool, what the state would give it from the line
// alone: the line's timestamp, and the identity and origin of the defaults step (an item
// message other than a plan skips that step and always names its line). The state adds
// model and turn.
void prestamp(ParsedLine& line, const std::string& path, bool compressed, std::uint64_t number);

}  // namespace agents::codex::rollout
